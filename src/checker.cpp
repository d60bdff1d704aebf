#include "checker.hpp"

#include <algorithm>

#include "image.hpp"
#include "platform.hpp"
#include "target.hpp"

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
void CheckHexLine(PatchFileFindings& out, Line line, std::string_view text,
                  std::span<const std::uint16_t> starts, std::span<const unsigned char> bytes) {
  if (const std::size_t feed = text.find('\n'); feed != std::string_view::npos) {
    text = text.substr(0, feed);
  }
  if (text.empty()) {
    Note(out, {Suspect::kLineMissing, line, 0, 0, {}, 0});
    return;
  }
  if (text[0] == ' ') {
    Finding f{Suspect::kLeadingSpace, line, 0, 1, {}, 0};
    DecodedFrom(f, starts, bytes);
    Note(out, f);
  }
  for (std::size_t at = 0; at < text.size();) {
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
    } else if (hex && !upper) {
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
  CheckHexLine(out, Line::kPattern, TextOf(out.text.pattern), patternStarts, patternBytes);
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

void CheckTarget(std::FILE* target, const PatchFileFindings& patch, TargetFindings& out) {
  out = TargetFindings{};
  const auto pattern = std::span<const unsigned char>(patch.pattern).first(patch.patternLength);
  const auto bytes = std::span<const unsigned char>(patch.patch).first(patch.patchLength);
  const std::optional<std::int64_t> length = FileLength(target);
  if (!length || !SeekTo(target, 0)) {
    out.readable = false;
    return;
  }
  out.length = *length;
  // The searches read through the stream; positional reads come after
  // them, since on some systems they move the stream's file position.
  std::int64_t position = 0;
  if (!fpatmatch(target, pattern, &position)) return;
  out.first = position;
  if (SeekTo(target, position + 1) && fpatmatch(target, pattern, &position)) {
    out.second = position;
  }
  out.place = *out.first + patch.read.offset;
  if (out.place < 0) {
    out.beforeStart = true;
    return;
  }

  // The write stage itself, on an image of the target: the bytes it
  // replaces (it keeps them in the pattern's buffer), whether the target is
  // an executable, whether it refuses one for want of its checksum word,
  // and the word it leaves.
  Image image = NewImage({target, target}, out.length);
  PatchLines lines;
  lines.patch = patch.text.patch;
  const WriteResult written = WriteStage(ImageAccess(image), *out.first, patch.read.offset, lines);
  // An image takes any patch line's bytes, so only a read can fail.
  if (written.failure == WriteFailure::kUnreadable ||
      written.failure == WriteFailure::kPatchWrite) {
    out.readable = false;
    return;
  }
  out.oldCount = static_cast<std::size_t>(std::clamp<std::int64_t>(
      out.length - out.place, 0, static_cast<std::int64_t>(bytes.size())));
  std::copy_n(lines.pattern.begin(), out.oldCount, out.old.begin());
  out.zerosAdded = std::max<std::int64_t>(0, out.place - out.length);
  out.alreadyApplied = out.oldCount == bytes.size() &&
                       std::equal(bytes.begin(), bytes.end(), out.old.begin());
  out.checksumWord = written.checksumWord;
  out.tooShort = written.failure == WriteFailure::kTooShort;
  if (!out.checksumWord) return;
  std::array<unsigned char, kChecksumBytes> word{};
  if (ReadAt(target, kChecksumOffset, word) == word.size()) out.wordBefore = WordOf(word);
  if (!written.failure && ImageReadAt(image, kChecksumOffset, word) == word.size()) {
    out.wordAfter = WordOf(word);
  }
}
