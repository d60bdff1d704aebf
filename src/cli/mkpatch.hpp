// The patch maker's command line, callable in-process by the tests and the
// fuzz targets: each call is a whole run, and gives the run's status.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...],
// parsed once.
struct MakerCommand {
  bool force = false;  // -f: any regular file at a patch name is replaced
  std::span<char* const> words;  // the pairs and the patch name, no options
  std::size_t versions = 0;

  std::string_view Original(std::size_t v) const { return words[2 * v + (v > 0 ? 1 : 0)]; }
  std::string_view Modified(std::size_t v) const { return words[1 + 2 * v + (v > 0 ? 1 : 0)]; }
  std::string_view PatchName() const { return words[2]; }
};

// The usage text; gives `status`.
int MakerUsage(int status);
int RunMaker(std::span<char* const> words);
// mkpatch --check <patchname or setname> [<patchfile> ...] [<target> ...], from
// the patch name on.
int RunCheck(std::span<char* const> words);
