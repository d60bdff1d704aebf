/*
 * Ends the program through std::exit, which flushes open output streams first.
 */
#include <cstdlib>

#include "platform.hpp"

void EndRun(int status) { std::exit(status); }
