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
#include <optional>
#include <span>

#include "apply/target.hpp"
#include "common/limits.hpp"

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
// The bytes the stretches hold at most: each member's patch line, or in one
// segment 48 bytes a member (most patches are a few bytes, the maker's 100
// at most); a set that writes more is refused as too large for the build.
// The pool holds twice as many, so that
// a stretch grown by a write can always be laid down anew once the pool is
// packed, and the write stage of the whole set can keep the file's own
// bytes under the stretches in the other half.
inline constexpr std::size_t kMostPatchedBytes =
    kMostSetMembers * (kOneSegment ? 48 : kMostLineBytes) + kChecksumBytes;
inline constexpr std::size_t kPatchedPoolBytes = 2 * kMostPatchedBytes;

struct PatchedFile {
  std::FILE* file = nullptr;
  std::int64_t fileLength = 0;  // the file's own
  std::int64_t length = 0;      // as the patches leave it
  std::array<PatchedStretch, kMostPatchedStretches> stretches{};  // in order of position
  std::size_t count = 0;
  std::array<unsigned char, kPatchedPoolBytes> pool{};
  std::size_t poolUsed = 0;
  std::size_t live = 0;  // the stretches' bytes
};

// `file`, `length` bytes long, with nothing written over it yet.
void StartPatchedFile(PatchedFile& patched, std::FILE* file, std::int64_t length);

// Bytes as the patches leave them, as ReadAt reads a file: fewer only at
// the end, or where the file beneath cannot be read.
std::size_t PatchedReadAt(const PatchedFile& patched, std::int64_t at,
                          std::span<unsigned char> bytes);
// Writes over what is there; false when the stretches would hold more than
// kMostPatchedBytes, or be more than the array holds.
bool PatchedWriteAt(PatchedFile& patched, std::int64_t at, std::span<const unsigned char> bytes);

// The written stretches, in order of position, and their bytes.
inline std::span<const unsigned char> StretchBytes(const PatchedFile& patched,
                                                   const PatchedStretch& stretch) {
  return std::span(patched.pool).subspan(stretch.from, stretch.count);
}

// The pool packed, and the room it has left: at least as many bytes as
// the stretches hold.
std::span<unsigned char> PackedFreeRoom(PatchedFile& patched);

PositionalSource PatchedSource(const PatchedFile& patched);
TargetAccess PatchedAccess(PatchedFile& patched);

// Where a pattern is first found, and where next.
struct FoundPlaces {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> second;
};

// The applier's own search of the patched file, twice where the second
// place is wanted.
FoundPlaces SearchPatched(const PatchedFile& patched, std::span<const unsigned char> pattern,
                          std::size_t threads, bool second);
