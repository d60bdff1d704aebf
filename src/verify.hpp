// The check before anything is named: each patch file the maker writes is
// read back by the applier's own reader and applied, by its search and write
// stage, to an image of every original, and the result compared with the
// modified file. A patch file that fails is never given its name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "image.hpp"
#include "maker.hpp"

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

struct VerifyState {
  std::size_t versions = 0;
  std::size_t threads = 1;
  std::array<Image, kMostVersions> images{};
  std::array<std::int64_t, kMostVersions> modifiedLength{};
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

// After FinishVerifying, each image is the file the whole set gives: whether
// the patch file's pattern is found in any, so that the set, run again,
// would patch again.
bool FoundAfterSet(VerifyState& state, std::FILE* patchFile);
