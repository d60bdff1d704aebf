// The first difference between an image's two files in one block of them,
// read into the calling thread's own pair of blocks: the step every
// comparison of the maker is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "apply/image.hpp"
#include "common/limits.hpp"

// The first difference in the `want` bytes from `at` (at most
// kCompareBlock), with thread `thread`'s blocks, or where a read fell
// short; an executable's checksum word is counted equal, since the
// applier sets it itself.
std::optional<std::int64_t> DifferenceInBlock(const Image& image, std::int64_t at,
                                              std::size_t want, std::size_t thread);

// Thread `thread`'s pair of blocks, for a comparison of its own.
std::span<unsigned char, kCompareBlock> OriginalBlock(std::size_t thread);
std::span<unsigned char, kCompareBlock> ModifiedBlock(std::size_t thread);
