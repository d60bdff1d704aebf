// Bytes moved: where, from some offset on, a modified file holds its
// original's bytes further on (bytes inserted) or further back (bytes
// taken out). A patch writes bytes in place, so such a pair is one change
// after another from there to the end; the maker says so rather than
// counting patch files.
#pragma once

#include <cstdint>
#include <optional>

#include "apply/image.hpp"

struct Moved {
  std::int64_t from = 0;  // in the original: its bytes from here on...
  std::int64_t by = 0;    // ...lie this many bytes further on in the modified file
};

// Whether the original's bytes from around `near` on lie moved in the
// modified file, and from where; reads a few blocks, and searches the
// modified file once for each of a few probes.
std::optional<Moved> FindMoved(const Version& files, std::int64_t near,
                               std::int64_t originalLength, std::int64_t modifiedLength,
                               std::size_t threads);
