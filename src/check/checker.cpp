#include "check/checker.hpp"

#include <algorithm>

#include "apply/image.hpp"
#include "apply/target.hpp"
#include "platform/platform.hpp"

namespace {

bool IsUpperHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsLowerHex(unsigned char c) { return c >= 'a' && c <= 'f'; }

void Note(PatchFileFindings& out, const Finding& finding) {
  if (out.count == out.findings.size()) {
    ++out.more;
    return;
  }
  out.findings[out.count++] = finding;
}

// The bytes whose pairs begin in [column, column + length).
void DecodedFrom(Finding& finding, std::span<const std::uint16_t> starts,
                 std::span<const unsigned char> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (starts[i] < finding.column || starts[i] >= finding.column + finding.length) continue;
    if (finding.decodedCount < finding.decoded.size()) {
      finding.decoded[finding.decodedCount++] = bytes[i];
    }
  }
}

// Every word of a hex line that is not two upper-case digits (or "xx" in
// the pattern), with what the applier makes of it.
// Whether lower-case digits decode to the byte a person meant: a lower-case
// high digit does (a0 is A0), a lower-case low one does not (0a is 2A).
bool DecodesAsMeant(std::string_view word) {
  const auto meant = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return static_cast<unsigned>(IsLowerHex(u) ? u - 'a' + 10 : NibbleValue(u));
  };
  for (std::size_t i = 0; i + 1 < word.size(); i += 2) {
    const auto read = static_cast<unsigned char>(NibbleValue(static_cast<unsigned char>(word[i])) * 16 +
                                                 NibbleValue(static_cast<unsigned char>(word[i + 1])));
    if (read != meant(word[i]) * 16 + meant(word[i + 1])) return false;
  }
  return true;
}

void CheckHexLine(PatchFileFindings& out, Line line, std::string_view text,
                  std::span<const std::uint16_t> starts, std::span<const unsigned char> bytes,
                  std::size_t from = 0) {
  if (const std::size_t feed = text.find('\n'); feed != std::string_view::npos) {
    text = text.substr(0, feed);
  }
  if (text.empty()) {
    Note(out, {Suspect::kLineMissing, line, 0, 0, {}, 0});
    return;
  }
  if (text.size() > from && text[from] == ' ') {
    Finding f{Suspect::kLeadingSpace, line, from, 1, {}, 0};
    DecodedFrom(f, starts, bytes);
    Note(out, f);
  }
  for (std::size_t at = from; at < text.size();) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    bool upper = true;
    bool hex = true;
    for (const char c : word) {
      const auto u = static_cast<unsigned char>(c);
      upper = upper && IsUpperHex(u);
      hex = hex && (IsUpperHex(u) || IsLowerHex(u));
    }
    std::optional<Suspect> suspect;
    if (word == "xx") {
      if (line == Line::kPatch) suspect = Suspect::kWildcardInPatch;
    } else if (hex && word.size() % 2 != 0) {
      suspect = Suspect::kOddDigits;
    } else if (hex && !upper && !DecodesAsMeant(word)) {
      suspect = Suspect::kLowerCase;
    } else if (!hex) {
      suspect = Suspect::kNotHex;
    }
    if (suspect) {
      Finding f{*suspect, line, at, word.size(), {}, 0};
      DecodedFrom(f, starts, bytes);
      Note(out, f);
    }
    at = end;
  }
}

// A NUL byte in a hex line: the applier takes the line's text to end at
// it. The buffer is zero past what was read, so a NUL with more text after
// it is one read from the file.
void CheckNulByte(PatchFileFindings& out, Line line, const TextBuffer& buffer) {
  const std::size_t nul = TextOf(buffer).size();
  const auto rest = std::span(buffer).subspan(nul);
  if (std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c == 0; })) return;
  Note(out, {Suspect::kNulByte, line, nul, 0, {}, 0});
}

// Whether text the reader never sees follows a 1A byte: a 1A after the
// last line, with or without its line feed, is only a DOS text file's end.
bool TextAfterEndMark(std::FILE* file) {
  for (int i = 0, c = 0; i < 4096 && (c = std::getc(file)) != EOF; ++i) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0x1A) return true;
  }
  return false;
}

// The line a 1A byte cut: the last one the reader reached.
Line LineCutByEndMark(const PatchFileFindings& out) {
  if (!TextOf(out.text.patch).empty()) return Line::kPatch;
  return out.read.ccode == kOffsetEnded ? Line::kPattern : Line::kOffset;
}

// A hex line cut at its 299th character, with more after it.
bool Overlong(const TextBuffer& line) {
  const std::string_view text = TextOf(line);
  return text.size() == kMaxLineChars && text.back() != '\n';
}

}  // namespace

void ReadForCheck(std::FILE* patchFile, PatchFileFindings& out) {
  out = PatchFileFindings{};
  out.read = ReadPatchFile(patchFile, out.text);
  out.usable = PatchFileUsable(out.read, out.text);
  TextBuffer pattern = out.text.pattern;
  TextBuffer patch = out.text.patch;
  std::array<std::uint16_t, kTextBufferSize> patternStarts{};
  std::array<std::uint16_t, kTextBufferSize> patchStarts{};
  std::int16_t count = 0;
  ParsePattern(pattern, &count, patternStarts);
  out.patternLength = static_cast<std::size_t>(count);
  std::copy_n(pattern.begin(), out.patternLength, out.pattern.begin());
  ParsePattern(patch, &count, patchStarts);
  out.patchLength = static_cast<std::size_t>(count);
  std::copy_n(patch.begin(), out.patchLength, out.patch.begin());

  const auto patternBytes = std::span<const unsigned char>(out.pattern).first(out.patternLength);
  const auto patchBytes = std::span<const unsigned char>(out.patch).first(out.patchLength);
  // What an editor saved: UTF-16 makes every other byte a NUL, and every
  // other finding would only follow from that. An empty first line is a
  // line feed and the buffer's zero.
  const TextBuffer& first = out.text.pattern;
  if ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF) ||
      ((first[0] == 0) != (first[1] == 0) && first[0] != '\n')) {
    Note(out, {Suspect::kUtf16, Line::kPattern, 0, 0, {}, 0});
    return;
  }
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool mark = TextOf(first).starts_with(kByteOrderMark);
  if (mark) {
    Finding f{Suspect::kByteOrderMark, Line::kPattern, 0, kByteOrderMark.size(), {}, 0};
    DecodedFrom(f, patternStarts, patternBytes);
    Note(out, f);
  }
  CheckHexLine(out, Line::kPattern, TextOf(out.text.pattern), patternStarts, patternBytes,
               mark ? kByteOrderMark.size() : 0);
  if (out.patternLength < 2 && out.usable) {
    Note(out, {Suspect::kShortPattern, Line::kPattern, 0, 0, {}, 0});
  }
  for (std::size_t i = 1; i < out.patternLength; ++i) {
    const std::size_t column = patternStarts[i];
    const bool written = TextOf(out.text.pattern).substr(column, 2) == "xx";
    if (out.pattern[i] == kWildcard && !written) {
      Note(out, {Suspect::kAnyByte, Line::kPattern, column, 2, {kWildcard}, 1});
    }
  }
  if (out.read.ccode != kOffsetConverted) {
    Note(out, {Suspect::kOffsetUnusable, Line::kOffset, 0, 0, {}, 0});
  } else {
    const std::string_view rest = TextOf(out.text.line);
    const std::size_t text = rest.find_first_not_of(" \t\n");
    if (text != std::string_view::npos) {
      const std::size_t end = rest.find('\n');
      Note(out, {Suspect::kOffsetText, Line::kOffset, text,
                 std::min(end, rest.size()) - text, {}, 0});
    }
  }
  CheckHexLine(out, Line::kPatch, TextOf(out.text.patch), patchStarts, patchBytes);
  CheckNulByte(out, Line::kPattern, out.text.pattern);
  CheckNulByte(out, Line::kPatch, out.text.patch);
  if (out.read.cutByEndMark && TextAfterEndMark(patchFile)) {
    const Line line = LineCutByEndMark(out);
    const TextBuffer& text = line == Line::kPattern ? out.text.pattern
                             : line == Line::kPatch ? out.text.patch
                                                    : out.text.line;
    Note(out, {Suspect::kEndMark, line, TextOf(text).size(), 0, {}, 0});
  }
  if (out.read.tooLong) Note(out, {Suspect::kTooLong, Line::kOffset, 0, 0, {}, 0});
  if (out.read.overlong) {
    const Line line = Overlong(out.text.pattern) ? Line::kPattern : Line::kPatch;
    Note(out, {Suspect::kOverlong, line, kMaxLineChars, 0, {}, 0});
  }
}

SetMember MemberOf(const PatchFileFindings& patch) {
  SetMember member;
  member.usable = patch.usable;
  member.offset = patch.read.offset;
  member.patternLength = static_cast<std::uint16_t>(std::min(patch.patternLength, kMostLineBytes));
  member.patchLength = static_cast<std::uint16_t>(std::min(patch.patchLength, kMostLineBytes));
  std::copy_n(patch.pattern.begin(), member.patternLength, member.pattern.begin());
  std::copy_n(patch.patch.begin(), member.patchLength, member.patch.begin());
  return member;
}

namespace {

// The bytes at the patch place and, in an executable, the checksum word, as
// they are before the member is written.
bool ReadBefore(const PatchedFile& patched, std::size_t patchLength, TargetFindings& out) {
  out.oldCount = BytesWithin(out.length, out.place, patchLength);
  const auto old = std::span(out.old).first(out.oldCount);
  if (PatchedReadAt(patched, out.place, old) != old.size()) return false;
  out.zerosAdded = std::max<std::int64_t>(0, out.place - out.length);
  std::array<unsigned char, kChecksumEnd> header{};
  const std::size_t got = PatchedReadAt(patched, 0, header);
  out.executable = got >= kSignatureBytes &&
                     HasChecksumWord(std::span(header).first<kSignatureBytes>());
  if (out.executable && got == header.size()) {
    out.wordBefore = WordOf(std::span(header).subspan<kChecksumOffset, kChecksumBytes>());
  }
  return true;
}

}  // namespace

void CheckMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                 TargetFindings& out) {
  out = TargetFindings{};
  const SetMember& member = members[i];
  const PatchedFile& patched = state.patched;
  out.length = patched.length;
  MemberOutcome outcome = FindMember(state, members, i, true);
  out.badLength = outcome.verdict == MemberVerdict::kBadLength;
  if (outcome.laidOver) out.laidAt = outcome.found;
  if (outcome.verdict != MemberVerdict::kApplies &&
      (outcome.verdict != MemberVerdict::kAlreadyThere || outcome.laidOver)) {
    return;
  }
  out.first = outcome.found;
  out.second = outcome.again;
  out.place = outcome.place;
  out.secondOverwritten = out.second && *out.second < out.place + member.patchLength &&
                          *out.second + member.patternLength > out.place;
  if (out.place < 0) {
    out.beforeStart = true;
    return;
  }
  if (!ReadBefore(patched, member.patchLength, out)) {
    out.readable = false;
    return;
  }
  if (outcome.verdict == MemberVerdict::kAlreadyThere) {
    out.alreadyApplied = true;
    out.wordAfter = out.wordBefore;
    return;
  }
  // The write stage itself, on the patched file: whether it refuses an
  // executable for want of its checksum word, and the word it leaves.
  ApplyMember(state, member, outcome);
  const std::optional<WriteFailure> failure = outcome.written.failure;
  if (failure == WriteFailure::kUnreadable || failure == WriteFailure::kPatchWrite) {
    out.readable = false;
    return;
  }
  out.tooShort = failure == WriteFailure::kTooShort;
  std::array<unsigned char, kChecksumBytes> word{};
  if (!failure && out.executable &&
      PatchedReadAt(patched, kChecksumOffset, word) == word.size()) {
    out.wordAfter = WordOf(word);
  }
}

