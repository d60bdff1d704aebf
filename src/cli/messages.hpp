// How the maker speaks: text and numbers on standard output, and on standard
// error a message about one file, "mkpatch: NAME: what: the system's reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "common/text.hpp"

void Print(std::string_view text, std::FILE* stream = stdout);
void PrintNumber(std::int64_t value, unsigned base, std::FILE* stream = stdout);
// A 16-bit word as four hex digits.
void PrintWord(std::uint16_t word);
// A byte as a patch file writes it, on standard error.
void PrintByte(unsigned char byte);

// A message on standard error: StartMessage prints "mkpatch: NAME: ", the
// caller what happened, EndMessage the system's reason where one is given
// and the line's end, and gives the run's status, 1.
void StartMessage(std::string_view name);
// The same for another program than mkpatch.
void StartMessageOf(std::string_view program, std::string_view name);
int EndMessage(std::string_view why = {});

// What a file is to the run, for a message: "the original", "the modified
// file", "original 2", ...
void PrintRole(std::size_t v, bool modified);

// A progress line on a terminal, shown once the run has taken a second and
// rewritten in place at most ten times a second: the patch files made so
// far and how far the comparison has come. Nothing where standard error is
// not a terminal, or the build has no room for it.
struct ProgressLine {
  bool onTerminal = false;
  std::uint64_t started = 0;
  std::uint64_t lastShown = 0;
  std::size_t shown = 0;  // the line's length now
};
void StartProgress(ProgressLine& line);
void ShowProgress(ProgressLine& line, std::size_t written, std::int64_t at, std::int64_t length);
// The line of another program, in parts, under the same rules.
void ShowProgressParts(ProgressLine& line, std::span<const std::string_view> parts);
// Clears the line, if it is shown.
void EndProgress(ProgressLine& line);

// A refusal: the file it concerns and why; gives 1.
int Refuse(std::string_view name, std::string_view reason, std::string_view why = {});
int RefuseOf(std::string_view program, std::string_view name, std::string_view reason,
             std::string_view why = {});

// "PROGRAM 1.0.0" on standard output; gives 0.
int PrintVersion(std::string_view program);
