#include "apply/description.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/platform.hpp"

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

}  // namespace

unsigned char NibbleValue(unsigned char c) {
  return static_cast<unsigned char>(c < 0x41 ? c - 0x30 : c - 0x37);
}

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
  if (c == EOF) return kOffsetEnded;
  const bool negative = c == '-';
  if (c == '+' || c == '-') c = NextChar(text);
  if (!IsDigit(c)) {
    PushBack(text, c);
    return kNoOffset;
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
    return kNoOffset;
  }
  *offset = static_cast<std::int32_t>(value);
  return kOffsetConverted;
}

PatchFileRead ReadPatchFile(std::FILE* patchfile, PatchLines& lines) {
  PatchText text{patchfile};
  PatchFileRead read;

  const bool patternCut = ReadLine(text, lines.pattern);
  bool lineFeedFirst = false;
  read.ccode = ConvertOffset(text, &read.offset, &lineFeedFirst);
  // The conversion reads on from where a cut pattern line stopped: meeting
  // anything but whitespace before a line feed means the line ran on.
  if (patternCut && !lineFeedFirst && read.ccode != kOffsetEnded) read.overlong = true;
  DiscardRestOfLine(text, lines.line);

  if (ReadLine(text, lines.patch) && !RestOfLineIsBlank(text)) read.overlong = true;
  read.tooLong = text.read > kLongestPatchFile;
  read.cutByEndMark = text.endMark && !TextOf(lines.patch).ends_with('\n');
  return read;
}

bool PatchFileUsable(const PatchFileRead& read, const PatchLines& lines) {
  return read.ccode == kOffsetConverted && !read.overlong && !read.tooLong &&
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

std::span<const unsigned char> DecodedLine(TextBuffer& line) {
  std::int16_t count = 0;
  ParsePattern(line, &count);
  return std::span<const unsigned char>(line).first(static_cast<std::size_t>(count));
}

std::size_t HexText(std::span<const unsigned char> bytes, bool wildcards,
                    std::span<unsigned char> text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t room = i > 0 ? 3 : 2;
    if (text.size() - at < room) break;
    if (i > 0) text[at++] = ' ';
    const bool wildcard = wildcards && i > 0 && bytes[i] == kWildcard;
    text[at++] = wildcard ? 'x' : static_cast<unsigned char>(kDigits[bytes[i] >> 4]);
    text[at++] = wildcard ? 'x' : static_cast<unsigned char>(kDigits[bytes[i] & 0xF]);
  }
  return at;
}

std::string_view NumberText(std::int64_t value, unsigned base, NumberDigits& digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = digits.size();
  const bool negative = value < 0;
  auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    if (base == 16) {
      digits[--at] = kDigits[magnitude & 0xF];
      magnitude >>= 4;
    } else {
      const auto small = static_cast<std::uint32_t>(magnitude);
      digits[--at] = kDigits[small % 10];
      magnitude = small / 10;
    }
  } while (magnitude > 0);
  if (negative) digits[--at] = '-';
  return {digits.data() + at, digits.size() - at};
}

void HexLine(std::span<const unsigned char> bytes, bool wildcards, TextBuffer& line) {
  line[HexText(bytes, wildcards, std::span(line).first(kMaxLineChars))] = 0;
}

std::size_t PatchFileText(std::span<const unsigned char> pattern, std::int32_t offset,
                          std::span<const unsigned char> bytes, std::span<char> text) {
  PatchLines lines;
  HexLine(pattern, true, lines.pattern);
  HexLine(bytes, false, lines.patch);
  std::size_t at = 0;
  const auto put = [&](std::string_view part) {
    std::copy(part.begin(), part.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size();
  };
  put(TextOf(lines.pattern));
  put("\n");
  NumberDigits digits{};
  put(NumberText(offset, 10, digits));
  put("\n");
  put(TextOf(lines.patch));
  put("\n");
  return at;
}

std::size_t SetRecordText(const SetRecord& record, std::span<char> text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 21> id{"Set "};
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint32_t half = k < 8 ? record.id.high : record.id.low;
    id[4 + k] = kDigits[(half >> (28 - 4 * (k % 8))) & 0xF];
  }
  NumberDigits index{};
  NumberDigits count{};
  const std::string_view parts[] = {{id.data(), 20}, ", file ", NumberText(record.index, 10, index),
                                    " of ", NumberText(record.count, 10, count), ".\n"};
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    if (text.size() - at < part.size()) return 0;
    for (const char c : part) text[at++] = c;
  }
  return at;
}

namespace {

// Takes a decimal number of at most nine digits from the front of `text`.
std::optional<std::uint32_t> TakeNumber(std::string_view& text) {
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
  }
  if (digits == 0 || digits > 9) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool TakeText(std::string_view& text, std::string_view expected) {
  // Compared by hand: starts_with checks its bounds by a call that may throw.
  if (text.size() < expected.size() || !std::equal(expected.begin(), expected.end(), text.begin())) {
    return false;
  }
  text.remove_prefix(expected.size());
  return true;
}

}  // namespace

std::optional<SetRecord> ParseSetRecord(std::string_view line) {
  SetRecord record;
  if (!TakeText(line, "Set ") || line.size() < 16) return std::nullopt;
  for (std::size_t k = 0; k < 16; ++k) {
    const char c = line[k];
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'A' && c <= 'F')) return std::nullopt;
    std::uint32_t& half = k < 8 ? record.id.high : record.id.low;
    half = half << 4 | static_cast<std::uint32_t>(digit ? c - '0' : c - 'A' + 10);
  }
  line.remove_prefix(16);
  if (!TakeText(line, ", file ")) return std::nullopt;
  const std::optional<std::uint32_t> index = TakeNumber(line);
  if (!index || !TakeText(line, " of ")) return std::nullopt;
  const std::optional<std::uint32_t> count = TakeNumber(line);
  if (!count || !TakeText(line, ".")) return std::nullopt;
  TakeText(line, "\r");
  if (line != "\n" || *index == 0 || *index > *count) return std::nullopt;
  record.index = *index;
  record.count = *count;
  return record;
}

std::optional<SetRecord> ReadSetRecord(std::FILE* file) {
  std::array<char, kSetRecordBytes> line{};
  std::size_t length = 0;
  for (int c = 0; length < line.size() && (c = std::getc(file)) != EOF;) {
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return ParseSetRecord({line.data(), length});
}

SetId SetIdWith(SetId id, std::span<const char> text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    id.high = (id.high ^ byte) * 0x01000193u;
    id.low = (id.low ^ byte) * 0x5BD1E995u;
  }
  return id;
}

bool HoldsMadePatchFile(std::FILE* file) {
  std::array<char, kPatchFileTextBytes + kSetRecordBytes + 1> text{};
  const std::size_t length = std::fread(text.data(), 1, text.size(), file);
  if (length == 0 || length == text.size() || text[length - 1] != '\n') return false;
  // The three lines, then the set's record or nothing: its characters.
  constexpr std::string_view kMadeChars = "0123456789ABCDEFx -\r";
  constexpr std::string_view kRecordChars = "0123456789ABCDEFSetfilo ,.\r";
  std::size_t lines = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '\n') {
      if ((lines < 3 ? kMadeChars : kRecordChars).find(text[i]) == std::string_view::npos) {
        return false;
      }
    } else if (++lines == 3 && i + 1 < length &&
               (i + 1 > kPatchFileTextBytes || std::string_view(&text[i + 1], 4) != "Set ")) {
      return false;
    }
  }
  if (lines != 3 && lines != 4) return false;
  // A pattern patch refuses on every file is no patch file the maker wrote.
  PatchLines read;
  return SeekTo(file, 0) && PatchFileUsable(ReadPatchFile(file, read), read) &&
         DecodedLine(read.pattern).size() >= 2;
}

bool IsPatchFile(const char* name) {
  const FilePtr file = OpenToRead(name);
  return file && HoldsMadePatchFile(file.get());
}
