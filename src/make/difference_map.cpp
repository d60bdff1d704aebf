/*
 * Answers "where is the next difference" from a table that several threads fill in one pass.
 * MappedDifference walks the table block by block and has MapDifferences fill it anew, starting at
 * the offset it has reached, whenever that offset lies outside. The map keeps its contents between
 * calls, so it has to stay with one image.
 */
#include "make/difference_map.hpp"

#include <algorithm>

#include "common/blocks.hpp"
#include "make/block_compare.hpp"

namespace {

// The map's blocks from `from` on, up to `end`, on every thread.
void MapDifferences(const Image& image, DifferenceMap& map, std::int64_t from, std::int64_t end,
                    std::size_t threads) {
  constexpr std::int64_t kBlock = DifferenceMap::kBlock;
  map.from = from;
  // Rounds up, so a short last block is mapped too: 40000 bytes take 3 blocks, the last of 7232
  // bytes.
  map.blocks = static_cast<std::size_t>(std::min<std::int64_t>(
      DifferenceMap::kBlocks, (end - from + kBlock - 1) / kBlock));
  FirstSettled(threads, kMostReadThreads, [&](std::size_t thread, std::uint64_t block) {
    if (block >= map.blocks) return BlockOutcome{true, std::nullopt};
    const std::int64_t at = from + static_cast<std::int64_t>(block) * kBlock;
    const auto want = static_cast<std::size_t>(std::min(kBlock, end - at));
    const std::optional<std::int64_t> found = DifferenceInBlock(image, at, want, thread);
    map.first[block] = found ? static_cast<std::int32_t>(*found - at) : DifferenceMap::kNone;
    // Left unsettled even when a difference was found, so that the later blocks are mapped as
    // well.
    return BlockOutcome{false, std::nullopt};
  });
}

bool Maps(const DifferenceMap& map, std::int64_t at) {
  return map.blocks > 0 && at >= map.from &&
         at < map.from + static_cast<std::int64_t>(map.blocks) * DifferenceMap::kBlock;
}

}  // namespace

std::optional<std::int64_t> MappedDifference(const Image& image, DifferenceMap& map,
                                             std::int64_t from, std::int64_t end,
                                             std::size_t threads) {
  while (from < end) {
    if (!Maps(map, from)) MapDifferences(image, map, from, end, threads);
    const std::int64_t block = (from - map.from) / DifferenceMap::kBlock;
    const std::int64_t start = map.from + block * DifferenceMap::kBlock;
    const std::int64_t blockEnd = std::min(start + DifferenceMap::kBlock, end);
    const std::int32_t first = map.first[static_cast<std::size_t>(block)];
    if (first != DifferenceMap::kNone) {
      // With map.from 1000 and `from` 20000, the block is 1 and starts at 17384. An entry of 500
      // means 17884, already passed, so 20000 up to 33768 is read again.
      if (start + first >= from) return start + first;
      const auto rest = static_cast<std::size_t>(blockEnd - from);
      if (const std::optional<std::int64_t> found = DifferenceInBlock(image, from, rest, 0)) {
        return found;
      }
    }
    from = blockEnd;
  }
  return std::nullopt;
}
