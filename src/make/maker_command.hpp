// The files a run of the maker is given, as its command line names them:
// mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...].
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct MakerCommand {
  bool force = false;  // -f: any regular file at a patch name is replaced
  std::span<char* const> words;  // the pairs and the patch name, no options
  std::size_t versions = 0;

  std::string_view Original(std::size_t v) const { return words[2 * v + (v > 0 ? 1 : 0)]; }
  std::string_view Modified(std::size_t v) const { return words[1 + 2 * v + (v > 0 ? 1 : 0)]; }
  std::string_view PatchName() const { return words[2]; }
};
