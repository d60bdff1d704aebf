/*
 * Writes the command line's reports and refusals through one unformatted output call, so a text
 * needs no terminating NUL and may hold any byte. Numbers become digits in a caller's local buffer
 * first. A refusal is built in order on standard error: program and file name, what happened, then
 * an optional reason and the line's end, with status 1 handed back for the caller to return. The
 * progress line shares that stream, so it has to be ended before other text follows.
 */
#include "cli/messages.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "apply/description.hpp"
#include "common/limits.hpp"
#include "platform/platform.hpp"

void Print(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void PrintNumber(std::int64_t value, unsigned base, std::FILE* stream) {
  NumberDigits digits{};
  Print(NumberText(value, base, digits), stream);
}

void PrintWord(std::uint16_t word) {
  NumberDigits digits{};
  const std::string_view text = NumberText(word, 16, digits);
  // Pads with as many zeros as the digits fall short of four: 0x1A2 has three digits, so one zero
  // goes before them.
  Print(Part("0000", text.size()));
  Print(text);
}

void PrintByte(unsigned char byte) {
  std::array<unsigned char, 2> text{};
  HexText(std::span(&byte, 1), false, text);
  Print({reinterpret_cast<const char*>(text.data()), text.size()}, stderr);
}

void StartMessage(std::string_view name) { StartMessageOf("mkpatch", name); }

void StartMessageOf(std::string_view program, std::string_view name) {
  Print(program, stderr);
  Print(": ", stderr);
  PrintName(name, stderr);
  Print(": ", stderr);
}

int EndMessage(std::string_view why) {
  if (!why.empty()) {
    Print(": ", stderr);
    Print(why, stderr);
  }
  Print("\n", stderr);
  return 1;
}

int Refuse(std::string_view name, std::string_view reason, std::string_view why) {
  return RefuseOf("mkpatch", name, reason, why);
}

int RefuseOf(std::string_view program, std::string_view name, std::string_view reason,
             std::string_view why) {
  StartMessageOf(program, name);
  Print(reason, stderr);
  return EndMessage(why);
}

void PrintRole(std::size_t v, bool modified) {
  // Versions count from 0 but are named from 1, and the first has no number: v = 0 gives "the
  // original", v = 1 "original 2".
  Print(v == 0 ? "the " : "", stderr);
  Print(modified ? "modified file" : "original", stderr);
  if (v > 0) {
    Print(" ", stderr);
    PrintNumber(static_cast<std::int64_t>(v + 1), 10, stderr);
  }
}

void StartProgress(ProgressLine& line) {
  line = {kMakerHasProgressLine && IsTerminal(stderr), Milliseconds(), 0, 0};
}

void ShowProgress(ProgressLine& line, std::size_t written, std::int64_t at, std::int64_t length) {
  // One buffer per number, since all three texts must stay valid until the parts are printed.
  NumberDigits count{};
  NumberDigits here{};
  NumberDigits end{};
  const std::string_view parts[] = {
      "mkpatch: ", NumberText(static_cast<std::int64_t>(written), 10, count),
      written == 1 ? " change in a patch file, at offset " : " changes in patch files, at offset ",
      NumberText(at, 16, here), " of ", NumberText(length, 16, end)};
  ShowProgressParts(line, parts);
}

void ShowProgressParts(ProgressLine& line, std::span<const std::string_view> parts) {
  if (!kMakerHasProgressLine || !line.onTerminal) return;
  const std::uint64_t now = Milliseconds();
  // The first showing waits only for the full second; the 100 ms gap applies once something has
  // been shown.
  if (now - line.started < 1000 || (line.shown > 0 && now - line.lastShown < 100)) return;
  line.lastShown = now;
  Print("\r", stderr);
  std::size_t shown = 0;
  for (const std::string_view part : parts) {
    Print(part, stderr);
    shown += part.size();
  }
  // Blanks what a longer earlier line left: 60 characters followed by 57 need three spaces.
  for (std::size_t i = shown; i < line.shown; ++i) Print(" ", stderr);
  line.shown = shown;
  std::fflush(stderr);
}

void EndProgress(ProgressLine& line) {
  // A length of 0 means nothing is on screen, so a second call prints nothing.
  if (!kMakerHasProgressLine || line.shown == 0) return;
  Print("\r", stderr);
  for (std::size_t i = 0; i < line.shown; ++i) Print(" ", stderr);
  Print("\r", stderr);
  line.shown = 0;
}

int PrintVersion(std::string_view program) {
  Print(program);
  Print(" " PATCH_VERSION "\n");
  return 0;
}
