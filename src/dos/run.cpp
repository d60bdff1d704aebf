// The program's beginning and end on DOS: the arguments from the PSP's
// command tail, static constructors, and the exit through INT 21h 4Ch.

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "dos.hpp"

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

// Called once from the start-up code, before main: splits the tail at
// spaces and tabs into dos_argv, as DOS programs take their arguments, and
// gives the count. DOS keeps no program name where a tiny program can
// reach it without a far pointer, so argv[0] is empty.
int StartRun() {
  for (const Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
  static char noName[] = "";
  int argc = 0;
  dos_argv[argc++] = noName;
  std::size_t length = dos_command_tail[0] < 127 ? dos_command_tail[0] : 127;
  for (std::size_t i = 0; i < length; ++i) {
    words[i] = static_cast<char>(dos_command_tail[1 + i]);
    if (words[i] == '\r') length = i;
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

// What a DOS program's run-time says when it cannot go on, with the status
// such programs end with.
void abort() noexcept {
  std::fflush(nullptr);
  const char text[] = "Abnormal program termination\r\n";
  dos::Write(2, text, sizeof text - 1);
  dos::Exit(3);
}

}  // extern "C"
