// mkpatch --check <patchname> [<target> ...]: how patch reads the patch
// file, what in it is likely a mistake, and what it would do to each target.
// Writes nothing; the findings are the checker's, the words here.

#include "cli/check_report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "apply/description.hpp"
#include "check/checker.hpp"
#include "cli/messages.hpp"
#include "cli/set_messages.hpp"
#include "platform/platform.hpp"
#include "sets/set_members.hpp"
#include "sets/set_names.hpp"

namespace {

void PrintBytes(std::span<const unsigned char> bytes, bool wildcards) {
  std::array<unsigned char, 3 * kTextBufferSize> text{};
  const std::size_t length = HexText(bytes, wildcards, text);
  Print({reinterpret_cast<const char*>(text.data()), length});
}

std::string_view LineName(Line line) {
  switch (line) {
    case Line::kPattern: return "pattern line";
    case Line::kOffset: return "offset line";
    case Line::kPatch: return "patch line";
  }
  return "";
}

std::string_view LineText(const PatchFileFindings& file, Line line) {
  const TextBuffer& text = line == Line::kPattern ? file.text.pattern
                           : line == Line::kOffset ? file.text.line
                                                   : file.text.patch;
  return TextOf(text);
}

std::string_view SuspectText(Suspect suspect) {
  switch (suspect) {
    case Suspect::kLeadingSpace: return "a space before the first digit is paired like a digit";
    case Suspect::kLowerCase: return "lower-case hex digits decode to other bytes";
    case Suspect::kNotHex: return "not hex digits (a comment?), yet decoded as bytes";
    case Suspect::kOddDigits: return "an odd number of digits shifts every later pair";
    case Suspect::kWildcardInPatch: return "\"xx\" in the patch line writes the byte 2E";
    case Suspect::kAnyByte: return "2E after the first byte matches any byte";
    case Suspect::kOverlong: return "the line runs past 299 characters, which patch refuses";
    case Suspect::kTooLong:
      return "the file runs on past 1 MiB before its lines end, which patch refuses";
    case Suspect::kOffsetText: return "ignored after the offset's digits";
    case Suspect::kOffsetUnusable: return "the offset is not a number of 32 bits, which patch refuses";
    case Suspect::kLineMissing: return "the line is missing or empty, which patch refuses";
    case Suspect::kNulByte: return "a NUL byte ends the line here for patch";
    case Suspect::kEndMark: return "a 1A byte (Ctrl-Z) ends the file here for patch";
    case Suspect::kByteOrderMark:
      return "a UTF-8 byte order mark, as an editor saves one, starts the file, and patch "
             "decodes it as hex digits; save the file as plain ASCII text";
    case Suspect::kUtf16:
      return "the file is UTF-16 text, as an editor saves it, and patch reads single bytes; "
             "save it as plain ASCII text";
    case Suspect::kShortPattern:
      return "the pattern is shorter than 2 bytes, which patch refuses on every file "
             "(\"Invalid pattern length passed to fpatmatch.\")";
  }
  return "";
}

// A finding where a byte cuts the line short: what the line is then.
bool CutsTheLine(Suspect suspect) {
  return suspect == Suspect::kNulByte || suspect == Suspect::kEndMark;
}

void PrintFinding(const PatchFileFindings& file, const Finding& f) {
  Print("Suspect: ");
  Print(LineName(f.line));
  if (CutsTheLine(f.suspect) && f.line != Line::kOffset) {
    Print(", column ");
    PrintNumber(static_cast<std::int64_t>(f.column + 1), 10);
  }
  if (f.length > 0) {
    // The offset line's text is what follows the number.
    if (f.line != Line::kOffset) {
      Print(", column ");
      PrintNumber(static_cast<std::int64_t>(f.column + 1), 10);
    }
    constexpr std::size_t kShown = 24;
    Print(", \"");
    Print(Part(LineText(file, f.line), f.column, std::min(f.length, kShown)));
    Print(f.length > kShown ? "...\"" : "\"");
  }
  Print(": ");
  Print(SuspectText(f.suspect));
  if (f.decodedCount > 0) {
    Print(f.suspect == Suspect::kAnyByte ? "" : "; read as ");
    if (f.suspect != Suspect::kAnyByte) PrintBytes(std::span(f.decoded).first(f.decodedCount), false);
  }
  if (f.suspect == Suspect::kOffsetText) {
    Print("; the offset is read as ");
    PrintNumber(file.read.offset, 10);
  }
  if (CutsTheLine(f.suspect)) {
    std::string_view text = Part(LineText(file, f.line), 0, f.column);
    if (text.ends_with('\n')) text.remove_suffix(1);
    Print("; the line is read as \"");
    Print(text);
    Print("\"");
  }
  Print(".\n");
}

void PrintCount(std::size_t count) {
  Print(" (");
  PrintNumber(static_cast<std::int64_t>(count), 10);
  Print(count == 1 ? " byte)\n" : " bytes)\n");
}

void PrintDecoded(const PatchFileFindings& file) {
  Print("  pattern: ");
  PrintBytes(std::span(file.pattern).first(file.patternLength), true);
  PrintCount(file.patternLength);
  Print("  offset:  ");
  PrintNumber(file.read.offset, 10);
  Print("\n  patch:   ");
  PrintBytes(std::span(file.patch).first(file.patchLength), false);
  PrintCount(file.patchLength);
}

void PrintOptionalWord(std::string_view label, std::optional<std::uint16_t> word) {
  Print(label);
  if (word) {
    PrintWord(*word);
  } else {
    Print("none");
  }
}

// The findings of one patch file on one target, each line after `indent`;
// gives whether patch would apply it and nothing in it is suspect.
bool PrintFindings(const TargetFindings& found, std::size_t patchLength, std::string_view in) {
  const auto line = [&](std::string_view text) {
    Print(in);
    Print(text);
  };
  if (!found.readable) {
    line("cannot be read.\n");
    return false;
  }
  if (found.badLength) {
    line("the pattern is shorter than 2 bytes or longer than 300: patch refuses it.\n");
    return false;
  }
  if (found.laidAt) {
    line("already has this patch: its pattern, with the patch's bytes laid over it, is found\n");
    line("at offset ");
    PrintNumber(*found.laidAt, 16);
    Print("; patch would find no pattern and refuse this file.\n");
    return false;
  }
  if (!found.first) {
    line("pattern not found: patch would refuse this file.\n");
    return false;
  }
  line("pattern first found at offset ");
  PrintNumber(*found.first, 16);
  Print("\n");
  if (found.second) {
    line("found again at offset ");
    PrintNumber(*found.second, 16);
    Print(found.secondOverwritten ? ", which the patch writes over.\n"
                                  : "; patch takes the first place.\n");
  } else {
    line("found once in this file.\n");
  }
  if (found.beforeStart) {
    line("the patch would go before the start of the file: patch would refuse it.\n");
    return false;
  }
  line("patch goes at offset ");
  PrintNumber(found.place, 16);
  Print(", replacing ");
  if (found.oldCount > 0) PrintBytes(std::span(found.old).first(found.oldCount), false);
  if (found.oldCount < patchLength) {
    Print(found.oldCount > 0 ? " and " : "");
    PrintNumber(static_cast<std::int64_t>(patchLength - found.oldCount), 10);
    Print(" bytes past the end");
  }
  Print("\n");
  constexpr std::int64_t kManyZeros = std::int64_t{1} << 20;
  if (found.zerosAdded > 0) {
    line(found.zerosAdded > kManyZeros ? "Suspect: the patch place lies " : "the patch place lies ");
    PrintNumber(found.zerosAdded, 10);
    Print(" bytes past the end: patch fills them with zeros");
    Print(found.zerosAdded > kManyZeros ? ", more than 1 MiB.\n" : ".\n");
  }
  if (found.tooShort) {
    line("the file is too short for the checksum word at offset 18: patch would refuse it.\n");
    return false;
  }
  if (found.alreadyApplied) {
    line("already has this patch: those bytes are the patch's; patch would write them again.\n");
  }
  if (found.executable) {
    Print(in);
    PrintOptionalWord("checksum word ", found.wordBefore);
    PrintOptionalWord(" before, ", found.wordAfter);
    Print(" after\n");
  } else {
    line("no DOS executable header: bytes 18 and 19 are left as they are\n");
  }
  return found.zerosAdded <= kManyZeros;
}

// A target that is not a file of bytes, or cannot be opened: said, and null.
// One that can be read but not written is checked all the same, since the
// user may be about to get the right; *writable says whether patch would
// open it.
FilePtr OpenChecked(std::string_view name, bool* writable) {
  PrintName(name);
  Print(":\n");
  FilePtr target = OpenTarget(name.data());
  *writable = target != nullptr;
  if (target) return target;
  const std::string_view why = SystemReason();
  target = OpenToRead(name.data());
  if (!target) {
    Print("  cannot be read.\n");
  } else if (!HoldsBytesAtPositions(target.get())) {
    Print("  a pipe or a device, not a file: patch would refuse it.\n");
    target.reset();
  } else {
    Print("  cannot be opened for writing");
    if (!why.empty()) {
      Print(" (");
      Print(why);
      Print(")");
    }
    Print(": patch would refuse it with \"Could not open file\".\n");
  }
  return target;
}

// How patch reads the patch file, and what in it is likely a mistake;
// gives whether patch would read it and nothing is suspect.
bool PrintPatchFile(std::string_view patchName, const PatchFileFindings& file) {
  PrintName(patchName);
  Print(", as patch reads it:\n");
  PrintDecoded(file);
  for (std::size_t i = 0; i < file.count; ++i) PrintFinding(file, file.findings[i]);
  if (file.more > 0) {
    Print("Suspect: ");
    PrintNumber(static_cast<std::int64_t>(file.more), 10);
    Print(" more.\n");
  }
  if (!file.usable) Print("patch would refuse this patch file.\n");
  return file.count == 0 && file.usable;
}

// A set and what it does to one target after another; large, and one check
// runs at a time in a process.
struct SetCheck {
  SetNames names;
  std::array<SetMember, kMostSetMembers> members;
  SetState state;
};

// The check's state, shared by a patch file and a set; large, and one
// check runs at a time in a process.
SetCheck& TheCheck() {
  constinit static SetCheck check;
  return check;
}

// Starts the search of the check's members in the target; false, said,
// when it cannot be read.
bool StartOn(SetCheck& check, std::FILE* target, std::size_t members) {
  const std::optional<std::int64_t> length = FileLength(target);
  check.state.threads = SearchThreads(target);
  if (length && StartSet(check.state, target, *length, std::span(check.members).first(members))) {
    return true;
  }
  Print("  cannot be read.\n");
  return false;
}

// What the patch would do to one target; gives whether it is clean.
bool PrintTarget(std::string_view name, const PatchFileFindings& file) {
  bool writable = false;
  const FilePtr target = OpenChecked(name, &writable);
  SetCheck& check = TheCheck();
  check.members[0] = MemberOf(file);
  if (!target || !StartOn(check, target.get(), 1)) return false;
  TargetFindings found;
  CheckMember(check.state, std::span(check.members).first(1), 0, found);
  return PrintFindings(found, file.patchLength, "  ") && writable;
}

void PrintCount(std::string_view before, std::size_t count, std::string_view after) {
  Print(before);
  PrintNumber(static_cast<std::int64_t>(count), 10);
  Print(after);
}

// The set on one target, each member on the file as the ones before leave
// it; gives whether patchset would apply it and nothing is suspect.
bool CheckSetOn(SetCheck& check, std::string_view name) {
  bool writable = false;
  const FilePtr target = OpenChecked(name, &writable);
  const std::size_t count = check.names.count;
  const auto members = std::span<const SetMember>(check.members).first(count);
  if (!target || !StartOn(check, target.get(), count)) return false;
  std::size_t already = 0;
  std::size_t applied = 0;
  bool clean = true;
  bool mixed = false;
  Name member{};
  TargetFindings found;
  for (std::size_t i = 0; i < count; ++i) {
    MemberName(check.names, i, member);
    Print("  ");
    PrintName(member.data());
    Print(":\n");
    CheckMember(check.state, members, i, found);
    const bool plain = PrintFindings(found, members[i].patchLength, "    ");
    if (found.laidAt || found.alreadyApplied) {
      mixed = mixed || applied > 0;
      ++already;
      continue;
    }
    if (!found.applies()) {
      Print("  the set stops here: patchset would write nothing to this file.\n");
      return false;
    }
    clean = clean && plain;
    ++applied;
  }
  if (mixed) {
    Print("  has some of the set's patch files but not the ones before them: patchset would\n"
          "  refuse it.\n");
  } else if (already == count) {
    PrintCount("  already has all ", count, " patch files of the set: patchset would write nothing.\n");
  } else if (already == 0) {
    PrintCount("  patchset would apply all ", count, " patch files.\n");
  } else {
    PrintCount("  patchset would apply the last ", applied, "; ");
    PrintCount("the first ", already, already == 1 ? " is already in this file.\n"
                                                   : " are already in this file.\n");
  }
  return clean && !mixed && writable;
}

// mkpatch --check on a set: how patch reads each of its files, then what
// the set does to each target.
int CheckSet(std::span<char* const> setWords, std::span<char* const> targets) {
  SetCheck& check = TheCheck();
  if (const SetFinding named = NameSet(check.names, setWords); named.problem != SetProblem::kNone) {
    return ReportSetProblem("mkpatch", check.names, named, "");
  }
  if (const SetFinding read = ReadMembers(check.names, check.members);
      read.problem != SetProblem::kNone) {
    return ReportSetProblem("mkpatch", check.names, read, "");
  }
  // Too large for a small stack.
  const auto findings = std::make_unique<PatchFileFindings>();
  bool clean = true;
  Name name{};
  for (std::size_t i = 0; i < check.names.count; ++i) {
    MemberName(check.names, i, name);
    const FilePtr file = OpenToRead(name.data());
    if (!file) return Refuse(name.data(), "cannot be read", SystemReason());
    ReadForCheck(file.get(), *findings);
    clean = PrintPatchFile(name.data(), *findings) && clean;
  }
  for (const char* target : targets) clean = CheckSetOn(check, target) && clean;
  Print(clean ? "Nothing suspect.\n" : "Suspect or refused: see above.\n");
  return clean ? 0 : 1;
}

}  // namespace

int RunCheck(std::span<char* const> words) {
  std::size_t setWords = 1;
  // The files of a set named one by one come before the targets.
  while (setWords < words.size() && IsPatchFile(words[setWords])) ++setWords;
  if (setWords > 1 || NamesNumberedSet(words[0])) {
    return CheckSet(words.first(setWords), words.subspan(setWords));
  }
  const std::string_view patchName = words[0];
  FilePtr patchFile = OpenToRead(patchName.data());
  if (!patchFile) return Refuse(patchName, "cannot be read", SystemReason());
  // Too large for a small stack.
  const auto findings = std::make_unique<PatchFileFindings>();
  PatchFileFindings& file = *findings;
  ReadForCheck(patchFile.get(), file);
  patchFile.reset();
  bool clean = PrintPatchFile(patchName, file);
  for (std::size_t t = 1; t < words.size() && file.usable; ++t) {
    clean = PrintTarget(words[t], file) && clean;
  }
  Print(clean ? "Nothing suspect.\n" : "Suspect or refused: see above.\n");
  return clean ? 0 : 1;
}
