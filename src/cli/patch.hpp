// The whole run of `patch <filename> <patchname>`, as a function that any
// program can call as often as it likes: it prints the run's reports to
// standard output and gives the exit status, and ends nothing.
#pragma once

#include <span>

// `words` are the command line's, the program's name first.
int RunPatch(std::span<char* const> words);

// Print the usage text, or the support notice that closes every failure
// report, and give the status the run ends with.
int usage();
int error();
