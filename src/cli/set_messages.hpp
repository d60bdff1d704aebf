// What is wrong with a set as named, in the words of the drivers that take
// sets (patchset, and the checker of mkpatch): "PROGRAM: NAME: what".
#pragma once

#include <string_view>

#include "sets/set_members.hpp"

// Prints the problem on standard error, `after` at its end; gives 1.
int ReportSetProblem(std::string_view program, const SetNames& names, const SetFinding& found,
                     std::string_view after);
