// What a patch file will really do: each line as the applier decodes it,
// what in it is surely not what its author meant, and what it would do to
// each target. Silent: the driver prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "apply/description.hpp"
#include "sets/apply_set.hpp"

enum class Suspect {
  kLeadingSpace,     // a space before the first digit pairs with it
  kLowerCase,        // lower-case hex decodes to other bytes
  kNotHex,           // characters that are not hex digits decode to bytes too
  kOddDigits,        // an odd number of digits shifts the pairs
  kWildcardInPatch,  // "xx" in the patch line writes 2E
  kAnyByte,          // a 2E after the pattern's first byte matches any byte
  kOverlong,         // a line runs past 299 characters
  kTooLong,          // the lines need more than the longest patch file
  kOffsetText,       // text after the offset's digits is ignored
  kOffsetUnusable,   // the offset does not convert
  kLineMissing,      // a hex line is missing or empty
  kNulByte,          // a NUL byte ends a hex line's text there
  kEndMark,          // a 1A byte ends the file inside a line
  kByteOrderMark,    // an editor's UTF-8 byte order mark starts the file
  kUtf16,            // the file is UTF-16 text
  kShortPattern,     // the pattern decodes to fewer than 2 bytes
};

enum class Line { kPattern, kOffset, kPatch };

struct Finding {
  Suspect suspect = Suspect::kNotHex;
  Line line = Line::kPattern;
  std::size_t column = 0;  // from 0, in the line's text
  std::size_t length = 0;  // of the text concerned
  // What that text decodes to, in part.
  std::array<unsigned char, 4> decoded{};
  std::size_t decodedCount = 0;
};

struct PatchFileFindings {
  // The lines' texts as read, and their bytes as decoded.
  PatchLines text;
  PatchFileRead read;
  bool usable = false;
  std::array<unsigned char, kTextBufferSize> pattern{};
  std::size_t patternLength = 0;
  std::array<unsigned char, kTextBufferSize> patch{};
  std::size_t patchLength = 0;
  std::array<Finding, kMostFindings> findings{};
  std::size_t count = 0;
  std::size_t more = 0;  // findings beyond those kept
};

void ReadForCheck(std::FILE* patchFile, PatchFileFindings& out);

struct TargetFindings {
  bool readable = true;
  std::optional<std::int64_t> first;   // where the pattern is first found
  std::optional<std::int64_t> second;  // and where next
  std::int64_t place = 0;
  std::int64_t length = 0;
  bool beforeStart = false;  // the patch place lies before the file
  bool tooShort = false;     // an executable without room for its checksum word
  bool executable = false;  // the target begins with the signature
  std::array<unsigned char, kTextBufferSize> old{};
  std::size_t oldCount = 0;  // the bytes there, fewer past the end
  bool alreadyApplied = false;  // found, and its bytes are the patch's already
  // Not found, but found with the patch's bytes laid over it: already there.
  std::optional<std::int64_t> laidAt;
  bool badLength = false;  // a pattern patch refuses for its length
  bool secondOverwritten = false;  // the patch writes over the second place
  std::int64_t zerosAdded = 0;  // between the file's end and a patch place past it
  std::optional<std::uint16_t> wordBefore;
  std::optional<std::uint16_t> wordAfter;
  // The patch would apply: found, placed, and any checksum word written.
  bool applies() const { return readable && first && !beforeStart && !tooShort; }
};

// The member patch reads from a patch file's findings.
SetMember MemberOf(const PatchFileFindings& patch);

// What member i of a set does to the file as the members before it leave
// it, and written there where it applies.
void CheckMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                 TargetFindings& out);

