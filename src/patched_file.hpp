// A file as a set's earlier patch files leave it, without a byte of it
// copied: the file's own bytes, zeros past its end up to where the patches
// reach, and the stretches the write stage has written over them, later
// over earlier. patchset searches and writes each member of a set here, so
// that nothing reaches the file until the whole set is known to apply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "limits.hpp"
#include "target.hpp"

// One stretch of written bytes, apart from every other: its bytes lie in
// the pool from `from` on.
struct PatchedStretch {
  std::int64_t at = 0;
  std::uint32_t count = 0;
  std::uint32_t from = 0;
};

// Each member writes its patch line's bytes and, in an executable, the
// checksum word; stretches that touch are one.
inline constexpr std::size_t kMostPatchedStretches = kMostSetMembers + 1;
// Twice what the stretches can hold at once, so that a stretch grown by a
// write can be laid down anew before the pool is packed.
inline constexpr std::size_t kPatchedPoolBytes =
    2 * (kMostSetMembers * kMostLineBytes + kChecksumBytes);

struct PatchedFile {
  std::FILE* file = nullptr;
  std::int64_t fileLength = 0;  // the file's own
  std::int64_t length = 0;      // as the patches leave it
  std::array<PatchedStretch, kMostPatchedStretches> stretches{};  // in order of position
  std::size_t count = 0;
  std::array<unsigned char, kPatchedPoolBytes> pool{};
  std::size_t poolUsed = 0;
};

// `file`, `length` bytes long, with nothing written over it yet.
void StartPatchedFile(PatchedFile& patched, std::FILE* file, std::int64_t length);

// Bytes as the patches leave them, as ReadAt reads a file: fewer only at
// the end, or where the file beneath cannot be read.
std::size_t PatchedReadAt(const PatchedFile& patched, std::int64_t at,
                          std::span<unsigned char> bytes);
// Writes over what is there; false when the stretches or the pool are full.
bool PatchedWriteAt(PatchedFile& patched, std::int64_t at, std::span<const unsigned char> bytes);

// The written stretches, in order of position, and their bytes.
inline std::span<const unsigned char> StretchBytes(const PatchedFile& patched,
                                                   const PatchedStretch& stretch) {
  return std::span(patched.pool).subspan(stretch.from, stretch.count);
}

PositionalSource PatchedSource(const PatchedFile& patched);
TargetAccess PatchedAccess(PatchedFile& patched);
