// The check before anything is named: each patch file the maker writes is
// read back by the applier's own reader and applied, by its search and write
// stage, to an image of every original, and the result compared with the
// modified file. A patch file that fails is never given its name.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "apply/image.hpp"
#include "apply/sweep.hpp"
#include "make/making.hpp"

// Where the check failed.
enum class VerifyFailure {
  kUnusable,     // the applier would not read the patch file
  kMissing,      // the pattern is not found
  kWrongPlace,   // it is first found elsewhere
  kRefused,      // the write stage would refuse it
  kWrongBytes,   // the result differs from the modified file
  kWordSum,      // the word sum is not the original's
  kWrongLength,  // the result's length differs from the modified file's
};

struct VerifyOutcome {
  std::optional<VerifyFailure> failure;
  std::size_t version = 0;
};

// What the check of each patch file leaves to the sweep after the last
// one: its pattern, and from where in each version the applier's search
// already looked. Before that place, past the first bytes, an image holds
// the modified file's bytes, and the sweep looks there for all patterns at
// once.
struct SweptLater {
  std::array<std::array<unsigned char, kMostPatchBytes>, kMostPatches> patterns{};
  std::array<std::size_t, kMostPatches> lengths{};
  std::array<std::array<std::int64_t, kMostVersions>, kMostPatches> lookedFrom{};
  // The choice already searched every modified file for this very pattern
  // and found it nowhere.
  std::array<bool, kMostPatches> knownAbsent{};
  // Where each pattern is first found in each modified file past its
  // first bytes, or -1; and the sweep's table of the patterns.
  std::array<std::array<std::atomic<std::int64_t>, kMostVersions>, kMostPatches> firstInModified{};
  std::array<std::size_t, kMostPatches> gramAt{};
  std::array<std::uint16_t, kMostPatches> owner{};
  GramTable grams;
};

struct VerifyState {
  std::size_t versions = 0;
  std::size_t threads = 0;  // set by StartVerifying
  std::array<Image, kMostVersions> images{};
  std::array<std::int64_t, kMostVersions> modifiedLength{};
  std::size_t checked = 0;  // patch files checked
  // The builds with a plan sweep too; the others search every image whole.
  std::conditional_t<kMakerPlans, SweptLater, std::monostate> later;
};

void StartVerifying(VerifyState& state, std::span<const Version> versions, std::size_t threads);

// Reads one patch file, just opened, by the applier's reader and applies
// it, by the applier's search and write stage, to each image, and compares
// the result with the modified file there. found[v] is where the pattern
// matched in version v.
VerifyOutcome VerifyPatchFile(VerifyState& state, std::FILE* patchFile, const MadePatch& made,
                              std::span<std::int64_t> found);

// After the last patch file: each image is its modified file, byte for byte
// but for an executable's checksum word. written[v] is the word the patches
// leave in version v, own[v] the modified file's own; the two are the same
// where there is no checksum word.
VerifyOutcome FinishVerifying(VerifyState& state, std::span<std::uint16_t> written,
                              std::span<std::uint16_t> own);

// After FinishVerifying: every pattern looked for in every modified file,
// where the earlier patches left the modified file's bytes, so that none
// is found there before its place; what is found also says whether the set
// run again would patch again. `foundAfterSet[i]` for patch file i.
VerifyOutcome FinishSearching(VerifyState& state, std::span<bool> foundAfterSet);

// After FinishVerifying, each image is the file the whole set gives: whether
// the patch file's pattern is found in any, so that the set, run again,
// would patch again.
bool FoundAfterSet(VerifyState& state, std::FILE* patchFile);

// The sweep's part of the check, in builds with the plan (verify_sweep.cpp).
// Whether the applier's search finds the pattern in version v's image first
// at `expected`, looking only from a little before the end of the image's
// patched part (or from `expected`, if earlier) and in the first bytes; the
// rest, the modified file's bytes, FinishSearching sweeps for.
bool FoundFirstAtExpected(VerifyState& state, Image& image, std::span<const unsigned char> pattern,
                          std::int64_t expected, std::size_t index, std::size_t v);
// The pattern of patch file `index`, kept for FinishSearching.
void KeepForSweep(VerifyState& state, std::size_t index, std::span<const unsigned char> pattern,
                  const MadePatch& made);
