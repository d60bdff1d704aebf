// The program's beginning and end on DOS: the arguments from the PSP's
// command tail, static constructors, and the exit through INT 21h 4Ch.

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/dos/dos.hpp"

namespace {

// The tail holds at most 127 characters, so at most 64 words.
constexpr std::size_t kMaxArguments = 64;
std::array<char, 128> words;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

// Laid down by DOS at offset 80 of the PSP: a length byte, then the text the
// shell passed on (redirections already taken out), ended by a CR.
extern const unsigned char dos_command_tail[128];
char* dos_argv[kMaxArguments + 2];
using Constructor = void (*)();
extern const Constructor __init_array_start[];
extern const Constructor __init_array_end[];

// Called once from the start-up code, before main: runs the static
// constructors, splits the tail at spaces and tabs into dos_argv, as DOS
// programs take their arguments, and gives the count. DOS keeps no program
// name where a tiny program can reach it without a far pointer, so argv[0]
// is empty.
int StartRun() {
  for (const Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
  static char noName[] = "";
  int argc = 0;
  dos_argv[argc++] = noName;
  const std::size_t given = dos_command_tail[0] < 127 ? dos_command_tail[0] : 127;
  std::size_t length = 0;
  while (length < given && dos_command_tail[1 + length] != '\r') {
    words[length] = static_cast<char>(dos_command_tail[1 + length]);
    ++length;
  }
  std::size_t i = 0;
  while (i < length) {
    while (i < length && IsBlank(words[i])) words[i++] = '\0';
    if (i == length) break;
    dos_argv[argc++] = &words[i];
    while (i < length && !IsBlank(words[i])) ++i;
  }
  words[length] = '\0';
  dos_argv[argc] = nullptr;
  return argc;
}

void exit(int status) noexcept {
  std::fflush(nullptr);
  dos::Exit(static_cast<std::uint8_t>(status));
}

}  // extern "C"
