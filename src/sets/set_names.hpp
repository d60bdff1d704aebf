// The names of a set's patch files: "FIX.PAT" for one patch, "FIX1.PAT",
// "FIX2.PAT", ... for several, the number before the extension. The maker
// writes them and patchset and the checker find them by the same rule.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common/limits.hpp"

using Name = std::array<char, kNameBytes>;

struct PatchNames {
  std::string_view given;
  std::size_t count = 0;
};

// How much of a name is its folder, the separator included.
inline std::size_t FolderLength(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\:");
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// The name of patch `index` (from 0), into `name`; false when it is too long.
bool PatchName(const PatchNames& names, std::size_t index, Name& name);
