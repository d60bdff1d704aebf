// The set applier's command line, callable in-process by the tests: each
// call is a whole run, and gives the run's status.
#pragma once

#include <span>

// `words` are the command line's, the program's name first.
int RunPatchSet(std::span<char* const> words);
