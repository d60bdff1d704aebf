// The program `mkpatch`: the command line's words as the host gives them,
// and the run's status as the exit status.

#include "cli/mkpatch.hpp"
#include "platform/platform.hpp"

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunMaker(CommandLineWords(argc, argv));
}
