// The patch maker's command line, callable in-process by the tests and the
// fuzz targets: each call is a whole run, and gives the run's status.
#pragma once

#include <span>

// The usage text; gives `status`.
int MakerUsage(int status);
int RunMaker(std::span<char* const> words);
