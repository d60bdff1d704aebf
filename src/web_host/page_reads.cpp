#include "web_host/page_reads.hpp"

#include <emscripten.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The page's files, which the worker holds in Module.inputs under the names
// the page gave them (positions are doubles there, exact to 2^53).
EM_JS(int, FindInput, (const char* name), {
  const wanted = UTF8ToString(name);
  return Module.inputs.findIndex(function(input) { return input.name === wanted; });
});

EM_JS(double, InputLength, (int input), { return Module.inputs[input].file.size; });

// Gives how many bytes arrived, or -1 when the browser cannot read the file
// (it was changed or removed since it was picked). The run pauses here
// until the page's readers have the bytes.
EM_ASYNC_JS(int, ReadInput, (int input, double position, unsigned char* into, int count), {
  const pieces = await Module.readInput(input, position, count);
  if (pieces === null) return -1;
  let length = 0;
  for (const piece of pieces) {
    HEAPU8.set(piece, into + length);
    length += piece.length;
  }
  if (Module.onRead) Module.onRead(input, position + length);
  return length;
});

std::size_t ReadInputFully(int input, std::int64_t position, std::span<unsigned char> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(bytes.size() - got, 1 << 24));
    const int arrived = ReadInput(input, static_cast<double>(position) + got,
                                  bytes.data() + got, count);
    if (arrived <= 0) break;
    got += static_cast<std::size_t>(arrived);
  }
  return got;
}

// The page's readers hold blocks of the files, but each call out to them
// pauses and resumes the whole program, so small reads are served from a
// window read ahead, one per file: the maker reads several files by turns.
// Larger ones go straight to the readers, saving a copy.
constexpr std::size_t kReadAhead = std::size_t{1} << 20;
constexpr std::size_t kDirectRead = std::size_t{64} << 10;
struct ReadAhead {
  std::int64_t at = 0;
  std::vector<unsigned char> bytes;
};
std::vector<ReadAhead> readAheads;

}  // namespace

std::size_t ReadPageFile(int input, std::int64_t position, std::span<unsigned char> bytes) {
  if (bytes.size() >= kDirectRead) return ReadInputFully(input, position, bytes);
  if (readAheads.size() <= static_cast<std::size_t>(input)) readAheads.resize(input + 1);
  ReadAhead& window = readAheads[input];
  const auto end = [&] { return window.at + static_cast<std::int64_t>(window.bytes.size()); };
  if (position < window.at || position + static_cast<std::int64_t>(bytes.size()) > end()) {
    window.bytes.resize(kReadAhead);
    window.at = position;
    window.bytes.resize(ReadInputFully(input, position, window.bytes));
  }
  const auto count = static_cast<std::size_t>(
      std::clamp<std::int64_t>(end() - position, 0, static_cast<std::int64_t>(bytes.size())));
  if (count > 0) std::memcpy(bytes.data(), window.bytes.data() + (position - window.at), count);
  return count;
}

int FindPageFile(const char* name) { return FindInput(name); }

std::int64_t PageFileLength(int input) { return static_cast<std::int64_t>(InputLength(input)); }
