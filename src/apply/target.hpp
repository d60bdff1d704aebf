// The target file engine: finding the pattern, writing the patch, and keeping
// the file's 16-bit word sum through the checksum word at offset 18.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "apply/description.hpp"
#include "platform/platform.hpp"

// The checksum word of a DOS executable's header, which a run corrects in a
// file that begins with the executable's signature and in no other.
inline constexpr std::int64_t kChecksumOffset = 18;
inline constexpr std::size_t kChecksumBytes = 2;
inline constexpr std::int64_t kChecksumEnd = kChecksumOffset + kChecksumBytes;

// A 16-bit word as the file holds it, low byte first.
inline std::uint16_t WordOf(std::span<const unsigned char, kChecksumBytes> bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// A DOS executable begins with "MZ", or "ZM" in some early programs. Every
// other file (an ELF or a .COM program, an image, a disk image) has no such
// header, and its bytes 18 and 19 are its own.
inline constexpr std::size_t kSignatureBytes = 2;
inline bool HasChecksumWord(std::span<const unsigned char, kSignatureBytes> start) {
  return (start[0] == 'M' && start[1] == 'Z') || (start[0] == 'Z' && start[1] == 'M');
}

// How many of `count` bytes at `at` lie within a file `length` bytes long.
inline std::size_t BytesWithin(std::int64_t length, std::int64_t at, std::size_t count) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(length - at, 0, static_cast<std::int64_t>(count)));
}

// 1 when each byte of `pattern` is the wildcard 2E or equals the byte at the
// same place in `string` (which holds at least as many bytes), else 0.
std::int16_t StringMatch(std::span<const unsigned char> pattern,
                         std::span<const unsigned char> string);

// How many threads fpatmatch uses on `file` from its current position: one
// for small files, pipes and where reads cannot run in parallel.
std::size_t SearchThreads(std::FILE* file);

// Scans `file` from its current position for the first place where `pattern`
// occurs wholly inside the file: the first byte is compared literally, every
// later 2E matches any byte. Gives 1 and stores the file offset of the
// match's first byte, or gives 0 and leaves *position as it was. A read error
// counts as the end of the file. Patterns of 2 to 300 bytes only. Smaller
// blocks and any number of threads (0: SearchThreads) give the same answers;
// the tests use them to cross many block boundaries with many threads. More
// than one thread needs a file that can be read at given positions.
std::int16_t fpatmatch(std::FILE* file, std::span<const unsigned char> pattern,
                       std::int64_t* position, std::size_t blockSize = kSearchBlock,
                       std::size_t threads = 0);

// Reads bytes at a position of what `self` stands for, as ReadAt does:
// gives how many arrived.
using PositionalRead = std::size_t (*)(void* self, std::int64_t, std::span<unsigned char>);

// Bytes read at positions of something that is not a plain file: a file as
// a run of patches would leave it.
struct PositionalSource {
  void* self = nullptr;
  PositionalRead readAt = nullptr;
};

// ReadAt on the file that `self` is.
std::size_t ReadFileAt(void* self, std::int64_t at, std::span<unsigned char> bytes);

// The same search through `source` from `from` on. Gives the match's first
// byte, or nothing. `threads` of 1 or less searches on the calling thread.
std::optional<std::int64_t> SearchAt(const PositionalSource& source, std::int64_t from,
                                     std::span<const unsigned char> pattern,
                                     std::size_t threads);

enum class SearchResult { kFound, kMissing, kBadPatternLength };

// The search stage of a run: where the pattern is first found, or why not.
// *position is set only when it is found.
SearchResult SearchStage(std::FILE* file, std::span<const unsigned char> pattern,
                         std::int64_t* position);

// The word sum of a run of bytes that lies at the patch place: each byte
// placed on the file's word grid (low byte at even offsets), with the other
// halves of the edge words counted as 0. Modulo 65536. OffsetOddFlag is all
// ones when the place is odd, 0 when it is even.
std::uint16_t getTotal(std::span<const unsigned char> run, std::int16_t OffsetOddFlag);

// The calls the write stage makes on its target, each given `self`: a file
// (FileAccess), a file as patches leave it in memory (the maker's and the
// checker's images), or in the tests a file whose calls fail.
struct TargetAccess {
  void* self = nullptr;
  PositionalRead readAt = nullptr;
  bool (*writeAt)(void* self, std::int64_t, std::span<const unsigned char>) = nullptr;
  std::optional<std::int64_t> (*length)(void* self) = nullptr;
  bool (*setLength)(void* self, std::int64_t) = nullptr;
  bool (*sync)(void* self) = nullptr;
  // Called once, just before the first write.
  void (*holdInterrupts)() = nullptr;
};

// The target calls of the platform on `file`, interrupts held from the
// first write on.
TargetAccess FileAccess(std::FILE* file);

// Why the write stage refused or failed. The first three leave the file as
// it was, since nothing has been written yet.
enum class WriteFailure {
  kBeforeStart,    // the patch place lies before the start of the file
  kUnreadable,     // the bytes to be replaced, or the header, could not be read
  kTooShort,       // an executable that would end before its checksum word
  kPatchWrite,     // writing the patch failed
  kChecksumRead,   // reading the checksum word after the patch failed
  kChecksumWrite,  // writing it, or the sync, failed
};

struct WriteResult {
  // None once the patch, and the checksum word where there is one, have
  // reached the device.
  std::optional<WriteFailure> failure;
  // After a failure: whether the file is as it was before the stage.
  bool restored = true;
  // Whether the target began with the signature, so that its checksum word
  // was (or, after a failure, was to be) corrected.
  bool executable = false;
  // The word sums of the new bytes and of the bytes they replace.
  std::uint16_t PatchTotal = 0;
  std::uint16_t OldTotal = 0;
};

// The write stage: decodes the patch line in lines.patch, writes it at
// position + offset and, in a file that began with the signature, corrects
// the checksum word so that the file's word sum is unchanged; then syncs
// the file. The file's kind is decided on its bytes before the patch. The
// bytes it replaces are kept in lines.pattern, whose decoded pattern is no
// longer needed. From the first write on, interrupts are held back. On a
// failure after that write it puts the file back as it was, byte for byte
// and in length, and says whether it could.
WriteResult WriteStage(const TargetAccess& target, std::int64_t position, std::int32_t offset,
                       PatchLines& lines);
// The same with the patch's bytes already decoded, the bytes they replace
// kept in `held`: for a patch file read once and applied later.
WriteResult WriteBytesStage(const TargetAccess& target, std::int64_t position,
                            std::int32_t offset, std::span<const unsigned char> newBytes,
                            TextBuffer& held);

// A stretch of bytes to write at a place of the file.
struct WrittenBytes {
  std::int64_t at = 0;
  std::span<const unsigned char> bytes;
};

// The write stage of a whole set: writes every stretch, in order and apart
// from each other, then syncs the file, with interrupts held from the first
// write on. The bytes they replace are kept in `held` first (as many bytes
// as the stretches hold), so that on any failure the file is put back as it
// was, byte for byte and in length. The failures are the write stage's:
// kUnreadable before anything is written, kPatchWrite for a write,
// kChecksumWrite for the sync.
WriteResult WriteStretches(const TargetAccess& target, std::span<const WrittenBytes> stretches,
                           std::span<unsigned char> held);
