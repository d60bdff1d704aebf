// The patch file: a small text file of three lines (hex pattern with "xx"
// for any byte, signed decimal offset, hex patch), read with the DOS text
// conventions whatever the host and decoded into bytes in place, and
// written as the maker writes it. What in a patch file is likely a mistake,
// by the same reading, is the checker's (checker.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "common/limits.hpp"

// A line as read, terminated (kTextBufferSize): the decoded bytes later
// overwrite the start of the buffer.
using TextBuffer = std::array<unsigned char, kTextBufferSize>;

// A run's three text buffers: the pattern line (later its decoded bytes,
// later the target's old bytes), the rest of the offset line and the patch
// line (later its decoded bytes). All start out empty, so a line that is
// never read counts as an empty text.
struct PatchLines {
  TextBuffer pattern{};
  TextBuffer line{};
  TextBuffer patch{};
};

// In a decoded pattern this byte matches anything, except in first place.
inline constexpr unsigned char kWildcard = 0x2E;

// The text of a buffer, up to its terminator.
std::string_view TextOf(const TextBuffer& buffer);

// The patch file seen through the DOS text conventions: every carriage
// return is dropped wherever it stands, and a 1A byte ends the file.
struct PatchText {
  std::FILE* file = nullptr;
  bool ended = false;
  int pushedBack = -1;  // one character of look-ahead, as the number reader needs
  std::size_t read = 0;  // bytes taken from the file
  bool endMark = false;  // a 1A byte ended it
};

int NextChar(PatchText& text);  // a character, or EOF
void PushBack(PatchText& text, int c);

// Takes characters until a line feed has been taken, 299 have been taken, or
// the file ends, then terminates the text. At the end of the file before any
// character the buffer is left as it was. Gives true when the line was cut:
// 299 characters were taken and the last is not a line feed.
bool ReadLine(PatchText& text, TextBuffer& buffer);

// The decimal offset: skips whitespace (blank lines included), takes an
// optional sign and the digits, and leaves the first other character unread.
// Gives kOffsetConverted when a number that fits in 32 bits was stored in
// *offset, kNoOffset when no number was taken (or it does not fit; nothing is
// stored), kOffsetEnded when the file ended first. *lineFeedFirst tells
// whether a line feed was skipped before anything else was met.
inline constexpr int kOffsetConverted = 1;
inline constexpr int kNoOffset = 0;
inline constexpr int kOffsetEnded = -1;
int ConvertOffset(PatchText& text, std::int32_t* offset, bool* lineFeedFirst);

// What reading the patch file gave, beyond the three text buffers.
struct PatchFileRead {
  std::int32_t offset = 0;  // 0 when the offset did not convert
  int ccode = kOffsetEnded;  // the offset conversion's result; only kOffsetConverted is usable
  bool overlong = false;    // a hex line ran on past its 299th character
  bool tooLong = false;     // the three lines needed more than kLongestPatchFile
  // A 1A byte ended the file before the patch line's line feed, cutting
  // the line it stood in.
  bool cutByEndMark = false;
};

// Reads, in this order, the pattern line, the offset, the rest of the offset
// line and the patch line into `lines`. Nothing after the patch line is
// looked at.
PatchFileRead ReadPatchFile(std::FILE* patchfile, PatchLines& lines);

// The offset converted, each hex text has at least two characters (its line
// feed counting), no hex line ran on past what the buffers hold, and the
// lines ended within the longest patch file.
bool PatchFileUsable(const PatchFileRead& read, const PatchLines& lines);

// Digits 0-9 give 0-9 and A-F give 10-15; anything else gives what the same
// arithmetic makes of it (lower-case fc decodes to 1C), modulo 256.
unsigned char NibbleValue(unsigned char c);

// Decodes the hex line in `string` into bytes over its own start and stores
// their count in *slen. Never fails: every character pair gives some byte.
// Where pairStarts has room, pairStarts[i] is the column byte i came from.
void ParsePattern(TextBuffer& string, std::int16_t* slen,
                  std::span<std::uint16_t> pairStarts = {});
// ParsePattern on `line`, and the bytes it decoded there.
std::span<const unsigned char> DecodedLine(TextBuffer& line);

// ---------------------------------------------------------------------------
// Writing, as the maker does: upper-case hex with single spaces, "xx" for
// each 2E after the pattern's first byte, the offset in decimal, each line
// ended by a line feed.

// A number as text in `digits`: hex (base 16) of any value, decimal of one
// that fits in 32 bits. No 64-bit division, which a 16-bit compiler leaves
// to helpers.
using NumberDigits = std::array<char, 24>;
std::string_view NumberText(std::int64_t value, unsigned base, NumberDigits& digits);

// Bytes as a hex line ("80 FC xx 74"), with "xx" for each 2E after the
// first byte where `wildcards`, into `text`, as many as fit; gives the
// characters written.
std::size_t HexText(std::span<const unsigned char> bytes, bool wildcards,
                    std::span<unsigned char> text);

// A hex line without its line feed, as the reader holds a line of 299
// characters, the longest: 100 bytes with spaces between.
void HexLine(std::span<const unsigned char> bytes, bool wildcards, TextBuffer& line);

// The three lines of a patch file; gives their length.
inline constexpr std::size_t kPatchFileTextBytes = 3 * kTextBufferSize;
std::size_t PatchFileText(std::span<const unsigned char> pattern, std::int32_t offset,
                          std::span<const unsigned char> bytes, std::span<char> text);

// The line the maker writes after the three that patch reads, which patch
// never looks at: which file of how many of a set this one is, and which
// set, "Set 0123456789ABCDEF, file 3 of 177." The set is named by a hash of
// all its files' lines, so a set mixed from two runs is told from one.
// The id is two 32-bit hashes, which a 16-bit build computes without the
// helpers that 64-bit arithmetic would call.
struct SetId {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const SetId&) const = default;
};
inline constexpr SetId kSetIdStart{0x811C9DC5u, 0x050C5D1Fu};
struct SetRecord {
  SetId id;
  std::uint32_t index = 0;  // from 1
  std::uint32_t count = 0;
};
inline constexpr std::size_t kSetRecordBytes = 64;
// The set's id with one more file's text.
SetId SetIdWith(SetId id, std::span<const char> text);
// The record's line, its line feed included; gives its length.
std::size_t SetRecordText(const SetRecord& record, std::span<char> text);
// A record's line, its line feed included (LF or CR LF), or nothing.
std::optional<SetRecord> ParseSetRecord(std::string_view line);
// The line that follows, from the stream's position on: after
// ReadPatchFile, the record of a file the maker wrote.
std::optional<SetRecord> ReadSetRecord(std::FILE* file);

// Whether the file holds a patch file as PatchFileText writes one: three
// lines of upper-case hex, "xx", spaces and a signed number (their line ends
// LF or CR LF), that patch reads as usable with a pattern of 2 bytes or
// more, and the set's record or nothing after them. A rerun of a run replaces such a
// file; anything else at a patch name is the user's.
bool HoldsMadePatchFile(std::FILE* file);
// Whether the named file holds one.
bool IsPatchFile(const char* name);
