// mkpatch --check, callable in-process as the rest of mkpatch's command
// line is: each call is a whole run, and gives the run's status.
#pragma once

#include <span>

// mkpatch --check <patchname or setname> [<patchfile> ...] [<target> ...], from
// the patch name on.
int RunCheck(std::span<char* const> words);
