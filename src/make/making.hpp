// The maker's own types, shared by its parts: a made patch, the outcome of
// each step, and the state passed from step to step. Below every other
// file of the maker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "apply/image.hpp"
#include "common/limits.hpp"
#include "make/moved.hpp"

// One patch: the pattern with 2E for each "xx" after its first byte, the
// offset, the new bytes, and where they go in each version.
struct MadePatch {
  std::array<unsigned char, kMostPatchBytes> pattern{};
  std::size_t patternLength = 0;
  std::int32_t offset = 0;
  std::array<unsigned char, kMostPatchBytes> bytes{};
  std::size_t length = 0;
  std::array<std::int64_t, kMostVersions> place{};
  // The pattern holds no byte the patch changes: a second run patches again.
  bool patchesAgain = false;
  // The pattern was searched for in every modified file and found nowhere.
  bool absentFromModified = false;
  // No window near enough is found only once in every original: this one
  // is found first at its place and again in `version` at `at`, so in
  // another version it may find another place.
  struct Again {
    std::size_t version = 0;
    std::int64_t at = 0;
  };
  std::optional<Again> foundAgainAt;
};

enum class MakeFailure {
  kUnreadable,        // a read failed
  kShorter,           // the modified file is shorter than its original
  kVersionsDiffer,    // a version's changes differ from the first pair's
  kTooShort,          // an executable too short for its checksum word
  kSignatureChanged,  // an earlier patch adds or removes the signature
  kNoPattern,         // no pattern places the change within 32 bits
  kTooManyChanges,    // more changes than one run makes patch files for
};

// Where a version's change parts from the first pair's: the offset in
// each and the new byte there, none where that change has ended (or there
// is none).
struct ChangesDiffer {
  std::int64_t at = 0;
  std::int64_t firstAt = 0;
  std::optional<unsigned char> byte;
  std::optional<unsigned char> firstByte;
  // The version's original holds the first pair's new bytes there, as a
  // pair given the wrong way round would.
  bool looksSwapped = false;
};

// Which file of a pair an outcome concerns.
enum class Side { kOriginal, kModified };

struct MakeOutcome {
  std::optional<MakeFailure> failure;
  std::size_t version = 0;        // the pair it concerns
  Side side = Side::kOriginal;    // which of its files, for a read failure
  bool done = false;              // no change is left
  std::int64_t at = 0;            // the change that no pattern places
  ChangesDiffer differ{};         // for kVersionsDiffer
  // For kTooManyChanges: the changes counted, whether there are more than
  // that, and where the modified file holds the original's bytes moved.
  std::int64_t changes = 0;
  bool countStopped = false;
  std::optional<Moved> moved;
};

inline MakeOutcome Failed(MakeFailure failure, std::size_t version, Side side) {
  MakeOutcome outcome;
  outcome.failure = failure;
  outcome.version = version;
  outcome.side = side;
  return outcome;
}

struct MakePlan;
struct DifferenceMap;

// The maker's state, passed from call to call; too large for a small stack.
struct MakeState {
  std::size_t versions = 0;
  std::size_t threads = 0;  // set by StartMaking
  std::array<std::int64_t, kMostVersions> originalLength{};
  std::array<std::int64_t, kMostVersions> modifiedLength{};
  std::array<std::int64_t, kMostVersions> next{};  // where the next change is looked for
  std::array<Image, kMostVersions> images{};
  // The modified executables' own checksum words differ from their
  // originals'.
  bool wordChanged = false;
  // Where the caller gives one, every change is planned and swept for at
  // the start (plan.hpp); otherwise each window is searched for alone.
  MakePlan* plan = nullptr;
  // While the plan lists the changes, a map of where each version's files
  // differ (difference_map.hpp), one for each version.
  DifferenceMap* differences = nullptr;
};
