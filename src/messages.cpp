/*
 * Writes the pieces that messages are built from, with errors going to standard error. A refusal
 * is StartMessage, the reason, then EndMessage, whose 1 the caller can pass on as its status.
 */
#include "messages.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "description.hpp"
#include "platform.hpp"

// Clamps start and count, so a start past the end gives an empty view where substr would throw.
std::string_view Part(std::string_view text, std::size_t from, std::size_t count) {
  from = std::min(from, text.size());
  return {text.data() + from, std::min(count, text.size() - from)};
}

void Print(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void PrintNumber(std::int64_t value, unsigned base, std::FILE* stream) {
  NumberDigits digits{};
  Print(NumberText(value, base, digits), stream);
}

// Pads to four digits: for 12 hex, two digits long, the first two zeros of "0000" go before it.
void PrintWord(std::uint16_t word) {
  NumberDigits digits{};
  const std::string_view text = NumberText(word, 16, digits);
  Print(Part("0000", text.size()));
  Print(text);
}

void PrintByte(unsigned char byte) {
  std::array<unsigned char, 2> text{};
  HexText(std::span(&byte, 1), false, text);
  Print({reinterpret_cast<const char*>(text.data()), text.size()}, stderr);
}

void StartMessage(std::string_view name) {
  Print("mkpatch: ", stderr);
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
  StartMessage(name);
  Print(reason, stderr);
  return EndMessage(why);
}

// Versions count from 0 but are shown from 1: v = 1 gives "original 2".
void PrintRole(std::size_t v, bool modified) {
  Print(v == 0 ? "the " : "", stderr);
  Print(modified ? "modified file" : "original", stderr);
  if (v > 0) {
    Print(" ", stderr);
    PrintNumber(static_cast<std::int64_t>(v + 1), 10, stderr);
  }
}
