// The target file engine: finding the pattern, writing the patch, and keeping
// the file's 16-bit word sum through the checksum word at offset 18.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "platform.hpp"

// Word sums of the new bytes and of the bytes they replace.
extern std::uint16_t OldTotal;
extern std::uint16_t PatchTotal;
// All ones when the patch starts at an odd file offset; read by getTotal.
extern std::int16_t OffsetOddFlag;

// 1 when each byte of `pattern` is the wildcard 2E or equals the byte at the
// same place in `string` (which holds at least as many bytes), else 0.
std::int16_t StringMatch(std::span<const unsigned char> pattern,
                         std::span<const unsigned char> string);

// The target is read in blocks of this many bytes; the search's memory does
// not grow with the file. On DOS the whole program shares one 64 KiB segment.
#if defined(PATCH_DOS)
inline constexpr std::size_t kSearchBlock = std::size_t{1} << 14;
#else
inline constexpr std::size_t kSearchBlock = std::size_t{1} << 19;
#endif

// Targets at least this long from the search's start are searched by
// several threads where the system can read them in parallel; below it,
// starting the threads costs more than they save.
inline constexpr std::int64_t kThreadedSearchFrom = std::int64_t{8} << 20;
// More threads than this gain nothing: together they read faster than the
// system copies the page cache.
inline constexpr std::size_t kMaxSearchThreads = 8;

// Each thread reads blocks of this many bytes: a block is still in the
// core's own cache when it is searched, and eight threads' windows keep
// peak memory low.
inline constexpr std::size_t kThreadedSearchBlock = std::size_t{1} << 18;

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

// The search stage of a run: prints the match offset and gives true, or
// prints the bad-pattern-length or missing-pattern report and gives false.
bool SearchStage(std::FILE* file, std::span<const unsigned char> pattern,
                 std::int64_t* position);

// The word sum of a run of bytes that lies at the patch place: each byte
// placed on the file's word grid (low byte at even offsets), with the other
// halves of the edge words counted as 0. Modulo 65536.
std::uint16_t getTotal(std::span<const unsigned char> run);

// The calls the write stage makes on the target; the tests give it some
// that fail.
struct TargetAccess {
  std::size_t (*readAt)(std::FILE*, std::int64_t, std::span<unsigned char>) = ReadAt;
  bool (*writeAt)(std::FILE*, std::int64_t, std::span<const unsigned char>) = WriteAt;
  std::optional<std::int64_t> (*length)(std::FILE*) = FileLength;
  bool (*setLength)(std::FILE*, std::int64_t) = SetFileLength;
  bool (*sync)(std::FILE*) = SyncFile;
};

// The write stage: decodes the patch line, writes it at position + offset,
// corrects the checksum word so that the file's word sum is unchanged, and
// syncs the file; gives true once all of it has reached the device. From the
// first write on, interrupts are held back. On a failure it puts the file
// back as it was, byte for byte and in length, prints the report (saying so
// if the file could not be put back) and gives false.
bool WriteStage(std::FILE* file, std::int64_t position, std::int32_t offset,
                const TargetAccess& io = {});
