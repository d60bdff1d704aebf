// A map of where a version's two files first differ, block by block, for
// builds with the plan: while the plan lists the changes, the comparison
// reads ahead on every thread at once. Other builds compare block by block
// on one thread and have none of this file's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "apply/image.hpp"

// Where a version's two files first differ in each of a run of blocks,
// found on every thread at once: changes close together are then found
// without one thread reading all that lies between them. A block may be
// marked where a read fell short, which the comparison then reads again.
struct DifferenceMap {
  static constexpr std::int64_t kBlock = std::int64_t{1} << 14;
  static constexpr std::size_t kBlocks = 4096;
  static constexpr std::int32_t kNone = -1;
  std::int64_t from = 0;
  std::size_t blocks = 0;  // none: nothing mapped yet
  std::array<std::int32_t, kBlocks> first{};  // from the block's start, or kNone
};

// The first byte in [from, end) where the image's files differ, or where a
// read fell short, through the map, mapping further as it goes. A block
// whose first difference lies before `from` (an earlier change's) is read
// again from `from`.
std::optional<std::int64_t> MappedDifference(const Image& image, DifferenceMap& map,
                                             std::int64_t from, std::int64_t end,
                                             std::size_t threads);
