// Reading a patch file from arbitrary bytes. No line, however long or short,
// and no mix of carriage returns, 1A bytes and missing line feeds may overrun
// a buffer or decode to more bytes than a line can hold. And since the file
// is seen through the DOS text conventions, the same bytes with every
// carriage return taken out and cut at the first 1A must read the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "apply/description.hpp"
#include "harness.hpp"

namespace {

struct Reading {
  std::string patternText, lineText, patchText;
  std::int32_t offset = 0;
  int ccode = 0;
  bool overlong = false;
  bool usable = false;
  std::vector<unsigned char> patternBytes, patchBytes;

  bool operator==(const Reading&) const = default;
};

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

std::string CheckedText(const TextBuffer& buffer) {
  const std::string_view text = TextOf(buffer);
  Require(text.size() <= kMaxLineChars, "a line longer than its buffer holds");
  return std::string(text);
}

std::vector<unsigned char> Decoded(TextBuffer& buffer) {
  const std::size_t chars = TextOf(buffer).size();
  std::int16_t length = -1;
  ParsePattern(buffer, &length);
  // Two characters per byte, a lone last one included.
  Require(length >= 0 && static_cast<std::size_t>(length) <= (chars + 1) / 2,
          "more bytes decoded than the line has pairs");
  return {buffer.begin(), buffer.begin() + length};
}

Reading ReadFrom(std::vector<unsigned char> bytes) {
  PatchLines lines;
  bytes.push_back(0);  // fmemopen needs a buffer even for an empty file
  std::FILE* file = fmemopen(bytes.data(), bytes.size() - 1, "rb");
  Require(file != nullptr, "fmemopen failed");
  const PatchFileRead read = ReadPatchFile(file, lines);
  std::fclose(file);

  Require(read.ccode >= -1 && read.ccode <= 1, "conversion result out of range");
  Require(read.ccode == 1 || read.offset == 0, "offset stored without a number");
  Reading reading;
  reading.patternText = CheckedText(lines.pattern);
  reading.lineText = CheckedText(lines.line);
  reading.patchText = CheckedText(lines.patch);
  reading.offset = read.offset;
  reading.ccode = read.ccode;
  reading.overlong = read.overlong;
  reading.usable = PatchFileUsable(read, lines);
  reading.patternBytes = Decoded(lines.pattern);
  reading.patchBytes = Decoded(lines.patch);
  return reading;
}

std::vector<unsigned char> AsDosText(std::span<const std::uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), 0x1A);
  std::vector<unsigned char> text;
  std::copy_if(bytes.begin(), end, std::back_inserter(text),
               [](unsigned char c) { return c != '\r'; });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const Reading raw = ReadFrom({input.begin(), input.end()});
  const Reading plain = ReadFrom(AsDosText(input));
  Require(raw == plain, "carriage returns or what follows a 1A changed the reading");
  return 0;
}
