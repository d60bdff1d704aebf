#include "target.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "description.hpp"
#include "platform.hpp"
#include "scan.hpp"

std::uint16_t OldTotal = 0;
std::uint16_t PatchTotal = 0;
std::int16_t OffsetOddFlag = 0;

namespace {

// The last pattern length - 1 bytes of one block are carried in front of
// the next, so no match that straddles two blocks is lost.
std::array<unsigned char, kSearchBlock + kTextBufferSize> searchWindow;
SearchPlan searchPlan;

// The checksum word of a DOS executable's header.
constexpr std::int64_t kChecksumOffset = 18;

bool PatchWriteFailed() {
  std::fputs(
      "Could not write patch to file.\n"
      "Check to see if you have rights sufficient to write to the file.\n"
      "Also, make sure it is flagged read/write if it is on a network drive.\n",
      stdout);
  return false;
}

bool ChecksumReadFailed() {
  std::fputs(
      "Could not read checksum data from file.\n"
      "Check to see if you have rights sufficient to read from the file.\n"
      "Also, make sure it is flagged read/write if it is on a network drive.\n",
      stdout);
  return false;
}

bool ChecksumWriteFailed() {
  std::fputs(
      "Could not write checksum data to file.\n"
      "Check to see if you have rights sufficient to write to the file.\n"
      "Also, make sure it is flagged read/write if it is on a network drive.\n",
      stdout);
  return false;
}

// Bytes only count as written once they have left the stream's buffer.
bool WriteThrough(std::FILE* file, std::span<const unsigned char> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
         std::fflush(file) == 0;
}

// Reads the bytes the patch replaces into `pattern`, whose decoded pattern
// is no longer needed. Bytes past the end of the file are not there to be
// replaced and count as 0, which keeps the word sum exact.
std::span<const unsigned char> ReadOldBytes(std::FILE* file, std::size_t count) {
  const std::size_t arrived = std::fread(pattern.data(), 1, count, file);
  std::fill(pattern.begin() + static_cast<std::ptrdiff_t>(arrived),
            pattern.begin() + static_cast<std::ptrdiff_t>(count), 0);
  return std::span(pattern).first(count);
}

// Adds OldTotal and takes PatchTotal from the checksum word, so that the
// file's word sum comes out as it was.
bool CorrectChecksum(std::FILE* file) {
  std::array<unsigned char, 2> word{};
  if (!SeekTo(file, kChecksumOffset) ||
      std::fread(word.data(), 1, word.size(), file) != word.size()) {
    return ChecksumReadFailed();
  }
  std::uint16_t checksum = static_cast<std::uint16_t>(word[0] | word[1] << 8);
  checksum = static_cast<std::uint16_t>(checksum + OldTotal - PatchTotal);
  word = {static_cast<unsigned char>(checksum & 0xFF),
          static_cast<unsigned char>(checksum >> 8)};
  if (!SeekTo(file, kChecksumOffset) || !WriteThrough(file, word)) {
    return ChecksumWriteFailed();
  }
  return true;
}

}  // namespace

std::int16_t StringMatch(std::span<const unsigned char> pattern,
                         std::span<const unsigned char> string) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != kWildcard && pattern[i] != string[i]) return 0;
  }
  return 1;
}

std::int16_t fpatmatch(std::FILE* file, std::span<const unsigned char> pattern,
                       std::int64_t* position, std::size_t blockSize) {
  const std::size_t length = pattern.size();
  if (length < 2 || length > kTextBufferSize) return 0;
  blockSize = std::clamp<std::size_t>(blockSize, 1, kSearchBlock);
  PlanSearch(pattern, searchPlan);
  std::int64_t base = std::max<std::int64_t>(CurrentPosition(file), 0);
  std::size_t have = 0;
  for (;;) {
    const std::size_t got = std::fread(searchWindow.data() + have, 1, blockSize, file);
    have += got;
    const auto start = FindFirst(searchPlan, std::span(searchWindow).first(have));
    if (start) {
      *position = base + static_cast<std::int64_t>(*start);
      return 1;
    }
    if (got < blockSize) return 0;  // end of file, or a read error
    const std::size_t keep = std::min(have, length - 1);
    std::memmove(searchWindow.data(), searchWindow.data() + have - keep, keep);
    base += static_cast<std::int64_t>(have - keep);
    have = keep;
  }
}

bool SearchStage(std::FILE* file, std::span<const unsigned char> pattern,
                 std::int64_t* position) {
  if (pattern.size() < 2 || pattern.size() > kTextBufferSize) {
    std::fputs(
        "Invalid pattern length passed to fpatmatch.\n"
        "Patch program cannot proceed.\n",
        stdout);
    return false;
  }
  if (fpatmatch(file, pattern, position) == 0) {
    std::fputs(
        "Patch cannot be performed on this file.  Missing pattern.\n"
        "Either the patch has already been performed on this file,\n"
        "you have a version of the file which does not need the patch,\n"
        "you specified the wrong file, or the file is corrupt.\n",
        stdout);
    return false;
  }
  std::printf("Pattern found at offset %" PRIx64 "\n", *position);
  return true;
}

std::uint16_t getTotal(std::span<const unsigned char> run) {
  // Byte i lies at T + i: it is the high byte of its word when T + i is odd.
  const std::size_t highParity = OffsetOddFlag != 0 ? 0 : 1;
  unsigned total = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    total += i % 2 == highParity ? run[i] * 256u : run[i];
  }
  return static_cast<std::uint16_t>(total);
}

bool WriteStage(std::FILE* file, std::int64_t position, std::int32_t offset) {
  const std::int64_t target = position + offset;
  if (target % 2 != 0) OffsetOddFlag = -1;
  std::int16_t plen = 0;
  ParsePattern(patch, &plen);
  const auto newBytes = std::span<const unsigned char>(patch).first(
      static_cast<std::size_t>(plen));

  // A place before the start of the file cannot be written; a failed seek
  // must not let the patch land anywhere else.
  if (target < 0 || !SeekTo(file, target)) return PatchWriteFailed();
  PatchTotal = getTotal(newBytes);
  OldTotal = getTotal(ReadOldBytes(file, newBytes.size()));
  if (!SeekTo(file, target) || !WriteThrough(file, newBytes)) {
    return PatchWriteFailed();
  }
  return CorrectChecksum(file);
}
