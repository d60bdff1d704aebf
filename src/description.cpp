#include "description.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// What may stand past the 299th character of a hex line without harm.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool IsSpace(int c) { return IsBlank(c) || c == '\n' || c == '\r'; }

// The rest of a line after a cut read, up to its line feed or the end of the
// file: true when it is whitespace only.
bool RestOfLineIsBlank(PatchText& text) {
  for (int c = NextChar(text); c != EOF && c != '\n'; c = NextChar(text)) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

// The remainder of the offset line goes whole, up to the longest patch file,
// so that a long comment after the offset can never be taken for the patch
// line.
void DiscardRestOfLine(PatchText& text, TextBuffer& line) {
  if (!ReadLine(text, line)) return;
  int c = NextChar(text);
  while (c != EOF && c != '\n') c = NextChar(text);
}

// Digits 0-9 give 0-9 and A-F give 10-15; anything else gives what the same
// arithmetic makes of it (lower-case fc decodes to 1C), modulo 256.
unsigned char NibbleValue(unsigned char c) {
  return static_cast<unsigned char>(c < 0x41 ? c - 0x30 : c - 0x37);
}

}  // namespace

std::string_view TextOf(const TextBuffer& buffer) {
  const auto* chars = reinterpret_cast<const char*>(buffer.data());
  return {chars, strnlen(chars, buffer.size())};
}

int NextChar(PatchText& text) {
  if (text.pushedBack != -1) {
    return std::exchange(text.pushedBack, -1);
  }
  if (text.ended) return EOF;
  int c = 0;
  do {
    c = ++text.read > kLongestPatchFile ? EOF : std::getc(text.file);
  } while (c == '\r');
  if (c == EOF || c == 0x1A) {
    text.ended = true;
    text.endMark = c == 0x1A;
    return EOF;
  }
  return c;
}

void PushBack(PatchText& text, int c) {
  if (c != EOF) text.pushedBack = c;
}

bool ReadLine(PatchText& text, TextBuffer& buffer) {
  std::size_t taken = 0;
  while (taken < kMaxLineChars) {
    const int c = NextChar(text);
    if (c == EOF) break;
    buffer[taken++] = static_cast<unsigned char>(c);
    if (c == '\n') break;
  }
  if (taken == 0) return false;
  buffer[taken] = 0;
  return taken == kMaxLineChars && buffer[taken - 1] != '\n';
}

int ConvertOffset(PatchText& text, std::int32_t* offset, bool* lineFeedFirst) {
  *lineFeedFirst = false;
  int c = NextChar(text);
  for (; IsSpace(c); c = NextChar(text)) {
    if (c == '\n') *lineFeedFirst = true;
  }
  if (c == EOF) return -1;
  const bool negative = c == '-';
  if (c == '+' || c == '-') c = NextChar(text);
  if (!IsDigit(c)) {
    PushBack(text, c);
    return 0;
  }
  // Every digit is taken even once the value no longer fits, so the rest of
  // the line starts after the number as it would for any other.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; IsDigit(c); c = NextChar(text)) {
    magnitude = std::min(magnitude * 10 + (c - '0'), kLimit + 1);
  }
  PushBack(text, c);
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  *offset = static_cast<std::int32_t>(value);
  return 1;
}

PatchFileRead ReadPatchFile(std::FILE* patchfile, PatchLines& lines) {
  PatchText text{patchfile};
  PatchFileRead read;

  const bool patternCut = ReadLine(text, lines.pattern);
  bool lineFeedFirst = false;
  read.ccode = ConvertOffset(text, &read.offset, &lineFeedFirst);
  // The conversion reads on from where a cut pattern line stopped: meeting
  // anything but whitespace before a line feed means the line ran on.
  if (patternCut && !lineFeedFirst && read.ccode != -1) read.overlong = true;
  DiscardRestOfLine(text, lines.line);

  if (ReadLine(text, lines.patch) && !RestOfLineIsBlank(text)) read.overlong = true;
  read.tooLong = text.read > kLongestPatchFile;
  read.cutByEndMark = text.endMark && !TextOf(lines.patch).ends_with('\n');
  return read;
}

bool PatchFileUsable(const PatchFileRead& read, const PatchLines& lines) {
  return read.ccode == 1 && !read.overlong && !read.tooLong &&
         TextOf(lines.pattern).size() >= 2 && TextOf(lines.patch).size() >= 2;
}

void ParsePattern(TextBuffer& string, std::int16_t* slen, std::span<std::uint16_t> pairStarts) {
  std::array<unsigned char, kTextBufferSize> workstring{};
  const std::size_t end = TextOf(string).size();  // where the terminator is
  std::size_t in = 0;
  std::size_t out = 0;
  // The end of the text and the line feed are looked for only where a pair
  // begins, so a lone last digit pairs with the line feed or the terminator.
  while (in < end && string[in] != '\n') {
    if (out < pairStarts.size()) pairStarts[out] = static_cast<std::uint16_t>(in);
    const unsigned char hinib = string[in];
    const unsigned char lonib = string[in + 1];
    in += 2;
    if (hinib == 'x' && lonib == 'x') {
      workstring[out++] = kWildcard;
    } else {
      workstring[out++] = static_cast<unsigned char>(NibbleValue(hinib) * 16 +
                                                     NibbleValue(lonib));
    }
    if (in > end) break;  // that pair took the terminator: the text is done
    while (in < end && string[in] == ' ') ++in;
  }
  std::copy_n(workstring.begin(), out, string.begin());
  *slen = static_cast<std::int16_t>(out);
}
