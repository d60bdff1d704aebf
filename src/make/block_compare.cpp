/*
 * Reads the same stretch of both files into static blocks picked by thread index, then compares
 * them in memory. OriginalBlock and ModifiedBlock hand out those same blocks, so a later
 * DifferenceInBlock with that index overwrites what their spans show.
 */
#include "make/block_compare.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "common/limits.hpp"
#include "platform/platform.hpp"

namespace {

// Each thread's two blocks; one comparison runs at a time in a process.
std::array<std::array<unsigned char, kCompareBlock>, kMostReadThreads> originalBlocks;
std::array<std::array<unsigned char, kCompareBlock>, kMostReadThreads> modifiedBlocks;

}  // namespace

std::optional<std::int64_t> DifferenceInBlock(const Image& image, std::int64_t at,
                                              std::size_t want, std::size_t thread) {
  const Version& files = image.files;
  const auto a = std::span(originalBlocks[thread]).first(want);
  const auto b = std::span(modifiedBlocks[thread]).first(want);
  // A short read of either file gives `at` itself, not the byte where reading stopped.
  if (ReadAt(files.original, at, a) != want || ReadAt(files.modified, at, b) != want) return at;
  if (image.executable) {  // counted equal: the applier sets it itself
    // Clipped to this block, so a word lying across two blocks is evened out partly in each.
    const std::int64_t wordEnd = std::min(at + std::ssize(a), kChecksumEnd);
    for (std::int64_t p = std::max(at, kChecksumOffset); p < wordEnd; ++p) {
      b[static_cast<std::size_t>(p - at)] = a[static_cast<std::size_t>(p - at)];
    }
  }
  if (std::memcmp(a.data(), b.data(), want) == 0) return std::nullopt;
  // With `at` 4096 and the first unequal byte at index 5, this gives 4101.
  return at + (std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

std::span<unsigned char, kCompareBlock> OriginalBlock(std::size_t thread) {
  return originalBlocks[thread];
}

std::span<unsigned char, kCompareBlock> ModifiedBlock(std::size_t thread) {
  return modifiedBlocks[thread];
}
