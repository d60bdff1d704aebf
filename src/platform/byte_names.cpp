// The command line and names where a name is the bytes the user gave, in
// whatever encoding the system's file names use: POSIX, DOS (whose start-up
// code splits the words from the command tail) and the web, whose page turns
// the bytes into text for the report. Windows holds names as UTF-16 and has
// its own (windows.cpp).

#include "platform/platform.hpp"

std::span<char* const> CommandLineWords(int argc, char* argv[]) {
  return {argv, static_cast<std::size_t>(argc)};
}

void PrintName(std::string_view name, std::FILE* stream) {
  std::fwrite(name.data(), 1, name.size(), stream);
}
