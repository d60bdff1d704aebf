// The program `patch`: the command line's words as the host gives them,
// and the run's status as the exit status.

#include "cli/patch.hpp"
#include "platform/platform.hpp"

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunPatch(CommandLineWords(argc, argv));
}
