// The program `patchset`: the command line's words as the host gives them,
// and the run's status as the exit status.

#include "cli/patchset.hpp"
#include "platform/platform.hpp"

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunPatchSet(CommandLineWords(argc, argv));
}
