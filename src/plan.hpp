// The maker's plan: every change found before any pattern is chosen, and
// for each change the windows around it that the choice will try, looked
// for in every file in one sweep (sweep.hpp) rather than each window in a
// search of its own. The choice then takes its answers from the plan and
// searches itself only the few places the sweep cannot see (where the
// patched part of an image meets the original's, and an executable's
// checksum word), so the patterns are the same as a search of each window
// would choose.
//
// A window of a change grows in a chain, each window holding the one
// before (choose.cpp): from its anchor on, up to it, or around it. Every
// window of a chain holds the chain's shortest, so four literal bytes side
// by side in the shortest stand in the sweep's table for the whole chain,
// and one check at each place they are found settles every length.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "compare.hpp"
#include "limits.hpp"
#include "maker.hpp"
#include "sweep.hpp"

// A window of bytes around a change, from a to b, counted from the
// change's first byte in each version.
struct Window {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t size() const { return b - a; }
  bool operator==(const Window&) const = default;
};

enum class Grow { kRight, kLeft, kBoth };

// The window of `length` bytes of a chain from `anchor`, wherever the file
// lets it lie.
inline Window ChainWindowAt(std::int64_t anchor, Grow grow, std::int64_t length) {
  Window w;
  switch (grow) {
    case Grow::kRight:
      w.a = anchor;
      break;
    case Grow::kLeft:
      w.a = anchor + 1 - length;
      break;
    case Grow::kBoth:
      w.a = anchor - ((length - 1) >> 1);
      break;
  }
  w.b = w.a + length;
  return w;
}

inline constexpr std::size_t kChains = 3;
inline constexpr std::size_t kChainLengths = kMostPatternBytes - kLeastPatternBytes + 1;

// One chain of a change, as planned.
struct PlannedChain {
  // Whether the answers below hold: its windows were all looked for, and
  // not given up as too common.
  bool swept = false;
  std::int64_t anchor = 0;
  Grow grow = Grow::kRight;
  Window span;  // its longest window, which holds all the others
  std::array<unsigned char, kMostPatternBytes> bytes{};  // the first version's
  std::array<bool, kMostPatternBytes> agree{};           // every version's the same
  std::int64_t gram = 0;                                 // where the sweep's stretch lies
  std::uint16_t owner = GramTable::kNone;
  // Bit l - kLeastPatternBytes: the window of l bytes is found in a file
  // where it must not be.
  std::array<std::atomic<std::uint64_t>, (kChainLengths + 63) / 64> found{};
};

struct PlannedChange {
  Change change;
  std::array<std::int64_t, kMostVersions> start{};
  // Where the earlier patches end in each version: below it, the original
  // as they leave it holds the modified file's bytes.
  std::array<std::int64_t, kMostVersions> frontier{};
  std::array<PlannedChain, kChains> chains;
  // No change follows in any version: once patched, each original is its
  // modified file but for an executable's checksum word.
  bool last = false;
};

struct MakePlan {
  std::size_t count = 0;  // changes planned
  std::size_t taken = 0;  // changes handed to the choice
  // After the last planned change: the outcome the comparison gave there
  // (done, or a failure), unless `more`, when the comparison goes on.
  MakeOutcome end{};
  bool more = false;
  std::array<PlannedChange, kMostPatches> changes;
  GramTable grams;
  std::array<DifferenceMap, kMostVersions> differences;
};

// Finds every change (up to a run's patch files), plans its chains, and
// sweeps every file of every version for them.
void PlanChanges(MakeState& state, MakePlan& plan);
