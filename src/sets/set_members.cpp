/*
 * Turns the words given into an ordered list of patch files, reads them as members and checks that
 * their records agree. NameSet comes first and fills SetNames: a single word is a file or the name
 * numbered files are built from, several words are sorted into set order. MemberName turns a place
 * in that order into a file name, and LoadMember reads and decodes that file. ReadMembers does so
 * for the whole set and keeps each record in SetNames, where JudgeRecords compares them. An empty
 * SetFinding means no problem; the first problem met ends the step.
 */
#include "sets/set_members.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace {

// A name's number before its extension, and what comes before the number:
// "FIX12.PAT" is "FIX" and 12.
struct NumberedName {
  // Holds the folder too, so files in different folders are not compared by number.
  std::string_view before;
  // Kept as text, so a number of any length is compared without overflow.
  std::string_view digits;  // without leading zeros
  bool numbered = false;
};

NumberedName NumberIn(std::string_view name) {
  const std::size_t folder = name.find_last_of("/\\:");
  const std::size_t base = folder == std::string_view::npos ? 0 : folder + 1;
  const std::size_t dot = name.rfind('.');
  // A dot in a folder's name, or one that opens the file's name, starts no extension. In
  // "A/FIX012.PAT" the base is 2 and the stem ends at 8, which gives "A/FIX" and "12".
  const std::size_t stemEnd = dot != std::string_view::npos && dot > base ? dot : name.size();
  std::size_t start = stemEnd;
  while (start > base && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == stemEnd) return {};
  // Not substr, which would throw, and a build without exceptions cannot.
  std::string_view digits(name.data() + start, stemEnd - start);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return {std::string_view(name.data(), start), digits, true};
}

// The order the page takes files in: by the number before the extension
// where the names differ only there, by name otherwise.
bool BeforeInSet(std::string_view a, std::string_view b) {
  const NumberedName x = NumberIn(a);
  const NumberedName y = NumberIn(b);
  if (x.numbered && y.numbered && x.before == y.before && x.digits != y.digits) {
    // Without leading zeros the longer number is the larger, so FIX9.PAT comes before FIX10.PAT,
    // where plain text order would put it after. FIX2 and FIX02 have equal digits and fall through
    // to the names.
    if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size();
    return x.digits < y.digits;
  }
  return a < b;
}

bool IsFile(const char* name) { return PatchFileAt(name) == NameHolds::kFile; }

// The record after the three lines just read, where patch would read them
// (`usable`, judged before they are decoded) and the file goes on past them.
std::optional<SetRecord> RecordAfterLines(std::FILE* file, const PatchFileRead& read,
                                          bool usable) {
  if (!usable || read.cutByEndMark) return std::nullopt;
  return ReadSetRecord(file);
}

// The record of a patch file, if it carries one.
bool ReadRecord(const char* name, SetRecord& record) {
  const FilePtr file = OpenToRead(name);
  if (!file) return false;
  PatchLines lines;
  const PatchFileRead read = ReadPatchFile(file.get(), lines);
  // ReadSetRecord goes on from where ReadPatchFile left the file, so the two must run in this
  // order on the same handle. `record` is left untouched when there is none.
  const std::optional<SetRecord> found =
      RecordAfterLines(file.get(), read, PatchFileUsable(read, lines));
  if (found) record = *found;
  return found.has_value();
}

// `given` must span a whole argument: its data is passed on as a C string, which a view of part of
// a longer one would not end correctly.
SetFinding NameFromSetName(SetNames& names, std::string_view given) {
  names.given = given;
  const PatchNames numbered{given, 2};
  Name first{};
  const bool firstFits = PatchName(numbered, 0, first);
  if (PatchFileAt(given.data()) == NameHolds::kOther) return {SetProblem::kNotAFile, 0, 0, {}, {}};
  if (IsFile(given.data())) {
    SetFinding found;
    // A file whose record tells of more members is one piece of a set and is refused by itself; a
    // record with a count of 1 is a whole set and passes.
    if (ReadRecord(given.data(), found.record) && found.record.count > 1) {
      found.problem = SetProblem::kMemberNamed;
      return found;
    }
    // With both the file and the first numbered name present, the word could mean either, so
    // neither is chosen. Anything at all under the numbered name counts here, not just a file.
    if (firstFits && WhatIsAt(first.data()) != NameHolds::kNothing) {
      found.problem = SetProblem::kBothForms;
      return found;
    }
    names.count = 1;
    return {};
  }
  if (!firstFits || !IsFile(first.data())) return {SetProblem::kNoSuchSet, 0, 0, {}, {}};
  names.numbered = true;
  Name name{};
  // Counting may go one past the limit, which is how a set that exactly fills it is told from one
  // too large. It stops at the first gap in the numbers.
  while (names.count <= kMostSetMembers && PatchName(numbered, names.count, name) &&
         IsFile(name.data())) {
    ++names.count;
  }
  if (names.count > kMostSetMembers) return {SetProblem::kTooMany, 0, 0, {}, {}};
  return {};
}

SetFinding NameFromWords(SetNames& names, std::span<char* const> words) {
  names.words = words;
  if (words.size() > kMostSetMembers) return {SetProblem::kTooMany, 0, 0, {}, {}};
  names.count = words.size();
  // The words stay where they are and only their indices are sorted: for FIX10 and FIX2, `order`
  // goes from 0, 1 to 1, 0.
  for (std::size_t i = 0; i < words.size(); ++i) names.order[i] = static_cast<std::uint16_t>(i);
  // By insertion: a few lines of code, and a set is named once.
  const auto order = std::span(names.order).first(names.count);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint16_t word = order[i];
    std::size_t j = i;
    for (; j > 0 && BeforeInSet(words[word], words[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = word;
  }
  for (std::size_t i = 0; i < names.count; ++i) {
    // Places in a finding count in set order, not in the order typed. A name with nothing there
    // passes this test and is reported when the member is read.
    if (PatchFileAt(words[order[i]]) == NameHolds::kOther) return {SetProblem::kNotAFile, i, 0, {}, {}};
  }
  for (std::size_t i = 1; i < names.count; ++i) {
    const char* a = words[order[i - 1]];
    const char* b = words[order[i]];
    if (std::string_view(a) == b || IsSameFile(a, b)) {
      return {SetProblem::kTwice, i, i - 1, {}, {}};
    }
  }
  return {};
}

// Reads a member as patch reads it.
bool ReadMember(const char* name, SetMember& member) {
  // ReadMembers may use one slot for file after file, so whatever the last one left must go. A
  // file that opens but that patch would not read still gives true, with `usable` false.
  member = SetMember{};
  const FilePtr file = OpenToRead(name);
  if (!file) return false;
  PatchLines lines;
  const PatchFileRead read = ReadPatchFile(file.get(), lines);
  member.usable = PatchFileUsable(read, lines);
  member.offset = read.offset;
  const auto pattern = DecodedLine(lines.pattern);
  const auto patch = DecodedLine(lines.patch);
  // Longer lines are cut to what the member's arrays hold, which keeps the two copies below within
  // bounds.
  member.patternLength = static_cast<std::uint16_t>(std::min(pattern.size(), kMostLineBytes));
  member.patchLength = static_cast<std::uint16_t>(std::min(patch.size(), kMostLineBytes));
  std::copy_n(pattern.begin(), member.patternLength, member.pattern.begin());
  std::copy_n(patch.begin(), member.patchLength, member.patch.begin());
  const std::optional<SetRecord> record = RecordAfterLines(file.get(), read, member.usable);
  member.recorded = record.has_value();
  if (record) member.record = *record;
  return true;
}

// What the records say of the set: every file one of the same set, at its
// own place in it, and every file of it there.
SetFinding JudgeRecords(const SetNames& names) {
  const auto recorded = std::span(names.recorded).first(names.count);
  // A set in which no file has a record is accepted as it is, and so is an empty one, which keeps
  // records[0] below from being read without a member. Once one file has a record, all need one.
  if (std::none_of(recorded.begin(), recorded.end(), [](bool r) { return r; })) return {};
  for (std::size_t i = 0; i < names.count; ++i) {
    if (!recorded[i]) return {SetProblem::kUnrecorded, i, 0, {}, {}};
  }
  const SetRecord& first = names.records[0];
  for (std::size_t i = 0; i < names.count; ++i) {
    const SetRecord& record = names.records[i];
    // Tested before the ids, so a numbered file past the set's own count is reported as stray
    // whatever its record says.
    if (names.numbered && i >= first.count) {
      return {SetProblem::kStray, i, 0, record, first};
    }
    if (record.id != first.id || record.count != first.count) {
      return {SetProblem::kOtherSet, i, 0, record, first};
    }
    // Records count from 1 and `i` from 0. Files with the numbers 1, 2, 4 fail at i = 2, where 4
    // is not 3, and 3 is given as missing.
    if (record.index != i + 1) {
      // Files in set order whose numbers skip one: that one is missing.
      return {SetProblem::kMissing, i, i + 1, record, first};
    }
  }
  // Files absent from the end leave no skip for the loop to notice: with 3 files of a set of 5,
  // the finding names the last one present, place 2, and number 4 as missing.
  if (names.count < first.count) {
    return {SetProblem::kMissing, names.count - 1, names.count + 1, first, first};
  }
  return {};
}

}  // namespace

// What WhatIsAt does not class as a file gets a second chance: if it opens and
// HoldsBytesAtPositions accepts it, it counts as one.
NameHolds PatchFileAt(const char* name) {
  const NameHolds at = WhatIsAt(name);
  if (at != NameHolds::kOther) return at;
  const FilePtr file = OpenToRead(name);
  return file && HoldsBytesAtPositions(file.get()) ? NameHolds::kFile : NameHolds::kOther;
}

bool NamesNumberedSet(std::string_view name) {
  Name first{};
  return WhatIsAt(name.data()) == NameHolds::kNothing && PatchName({name, 2}, 0, first) &&
         IsFile(first.data());
}

void MemberName(const SetNames& names, std::size_t i, Name& name) {
  std::string_view text = names.given;
  if (names.given.empty()) {
    text = names.words[names.order[i]];
  } else if (names.numbered) {
    // The result can be ignored for `i` below the count, as NameFromSetName has already built each
    // of these names with success.
    PatchName({names.given, 2}, i, name);
    return;
  }
  const std::size_t count = std::min(text.size(), name.size() - 1);
  std::copy_n(text.begin(), count, name.begin());
  name[count] = 0;
}

// Starting from a fresh SetNames matters, since the counting in NameFromSetName goes on from the
// count it finds. No words at all give a set of no members and no problem.
SetFinding NameSet(SetNames& names, std::span<char* const> words) {
  names = SetNames{};
  return words.size() == 1 ? NameFromSetName(names, words[0]) : NameFromWords(names, words);
}

bool LoadMember(const SetNames& names, std::size_t i, SetMember& member) {
  Name name{};
  MemberName(names, i, name);
  return ReadMember(name.data(), member);
}

SetFinding ReadMembers(SetNames& names, std::span<SetMember> members) {
  // With room for fewer than the whole set, every file is read into the first slot, so only the
  // last member remains there afterwards. The records are copied out on each turn, since
  // JudgeRecords needs them all.
  const bool all = members.size() >= names.count;
  for (std::size_t i = 0; i < names.count; ++i) {
    SetMember& member = members[all ? i : 0];
    if (!LoadMember(names, i, member)) return {SetProblem::kUnreadable, i, 0, {}, {}};
    names.recorded[i] = member.recorded;
    names.records[i] = member.record;
  }
  return JudgeRecords(names);
}
