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
// before (chains.hpp): from its anchor on, up to it, or around it; before
// the change, one chain grows left from each end the choice tries there.
// Every window of a group of a chain's lengths holds the group's shortest,
// so its rarest four literal bytes stand in the sweep's table for the
// group, and one check at each place they are found settles every length
// of it. A group whose bytes are too common to settle so has its lengths
// swept for one by one in a second pass, each by its own rarest bytes.
//
// A window must be found once in its original: a find anywhere but at its
// own place rules it out (RulesOut, plan.cpp), and with it every shorter
// window of its chain.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "apply/sweep.hpp"
#include "common/limits.hpp"
#include "make/chains.hpp"
#include "make/compare.hpp"
#include "make/difference_map.hpp"
#include "make/making.hpp"

inline constexpr std::size_t kChains = 3;
inline constexpr std::size_t kChainLengths = kMostPatternBytes - kLeastPatternBytes + 1;

// A chain's lengths in groups, each with a gram of its own in its shortest
// window: where every four bytes side by side of the shortest windows are
// common (zeros, padding, a code tail every library has), a longer
// window's rarer bytes still let the sweep answer for the longer lengths.
inline constexpr std::size_t kGroups = 4;
inline constexpr std::array<std::size_t, kGroups + 1> kGroupFrom = {
    kLeastPatternBytes, 16, 32, std::min<std::size_t>(64, kMostPatternBytes),
    kMostPatternBytes + 1};

inline std::size_t GroupOf(std::size_t length) {
  std::size_t g = 0;
  while (length >= kGroupFrom[g + 1]) ++g;
  return g;
}

// One chain of a change, as planned.
struct PlannedChain {
  // Whether the answers below hold: its windows were all looked for, and
  // not given up as too common.
  bool swept = false;
  // Its windows lie before the change and hold no byte the patch changes;
  // a change's own chains hold one.
  bool before = false;
  std::uint32_t change = 0;  // the change's place in the plan
  std::int64_t anchor = 0;
  Grow grow = Grow::kRight;
  Window span;  // its longest window, which holds all the others
  std::array<unsigned char, kMostPatternBytes> bytes{};  // the first version's
  std::array<bool, kMostPatternBytes> agree{};           // every version's the same
  // Each group's gram: where its stretch lies, its place in the table, and
  // whether it was swept for and not given up as too common.
  std::array<std::int64_t, kGroups> gram{};
  std::array<std::uint16_t, kGroups> owner{};
  std::array<std::uint32_t, kGroups> epoch{};  // the table's when it was added
  std::array<bool, kGroups> known{};
  // Left for a second pass: the shortest windows' bytes were rare enough
  // that the longer groups are likely never asked for.
  std::array<bool, kGroups> deferred{};
  // Bit l - kLeastPatternBytes: the window of l bytes is found in a file
  // where it must not be; or, for a length of a group given up, it was
  // swept for on its own and is not.
  std::array<std::atomic<std::uint64_t>, (kChainLengths + 63) / 64> found{};
  std::array<std::uint64_t, (kChainLengths + 63) / 64> settled{};
};

// Whether the chain's window of `length` bytes was found where it must not be.
inline bool FoundAt(const PlannedChain& chain, std::size_t length) {
  const std::size_t bit = length - kLeastPatternBytes;
  return ((chain.found[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1) != 0;
}

// The plan's answer for the window of `length` bytes of a swept chain:
// found where it must not be, not, or not known. A window found so is
// found so however common its gram, and so is every shorter window of the
// chain, which it holds.
inline std::optional<bool> PlannedFound(const PlannedChain& chain, std::size_t length) {
  if (!chain.swept) return std::nullopt;
  for (std::size_t longer = length; longer <= kMostPatternBytes; ++longer) {
    if (FoundAt(chain, longer)) return true;
  }
  const std::size_t bit = length - kLeastPatternBytes;
  if (!chain.known[GroupOf(length)] && ((chain.settled[bit / 64] >> (bit % 64)) & 1) == 0) {
    return std::nullopt;
  }
  return false;
}

struct PlannedChange {
  Change change;
  std::array<std::int64_t, kMostVersions> start{};
  // Where the earlier patches end in each version: below it, the original
  // as they leave it holds the modified file's bytes.
  std::array<std::int64_t, kMostVersions> frontier{};
  std::array<PlannedChain, kChains> chains;
  // The windows before the change, where the choice may need them: one
  // chain growing left from each end tried, in the plan's pool; the ends
  // far and near first, then, where none of those is found once, close
  // together (EndsBefore, chains.hpp).
  struct Before {
    bool planned = false;
    std::size_t first = 0;
    std::size_t count = 0;
  };
  std::array<Before, kEndTiers> before{};
  // No change follows in any version: once patched, each original is its
  // modified file but for an executable's checksum word.
  bool last = false;
};

// The chains before the changes, planned in rounds while the choice goes:
// room for a few hundred changes' ends.
inline constexpr std::size_t kMostFallbackChains = 8192;

// One length of a chain whose group's gram was too common, swept for again
// on its own, by the rarest bytes of its own window.
struct PlannedSingle {
  std::uint32_t chain = 0;  // its place in the round
  std::size_t length = 0;
  std::int64_t gram = 0;
  std::uint16_t owner = 0;  // GramTable::kNone once given up
};
inline constexpr std::size_t kMostSingles = 16384;

struct MakePlan {
  std::size_t count = 0;  // changes planned
  std::size_t taken = 0;  // changes handed to the choice
  // After the last planned change: the outcome the comparison gave there
  // (done, or a failure), unless `more`, when the comparison goes on.
  MakeOutcome end{};
  bool more = false;
  // Where the comparison goes on in each version once `more`.
  std::array<std::int64_t, kMostVersions> nextAfterListed{};
  // Whether the changes' own chains were swept for; the plain searches
  // made before they were.
  bool swept = false;
  std::size_t plainSearches = 0;
  std::array<PlannedChange, kMostPatches> changes;
  std::array<PlannedChain, kMostFallbackChains> fallbacks;
  std::size_t fallbacksUsed = 0;
  std::array<PlannedSingle, kMostSingles> singles;
  GramTable grams;
  GramSample sample;
  bool sampled = false;
  std::array<DifferenceMap, kMostVersions> differences;
};

// Finds every change (up to a run's patch files), plans its chains, and,
// where there are enough of them, sweeps every file of every version for
// them.
void PlanChanges(MakeState& state, MakePlan& plan);

// Plans the chains of the changes from `from` on, and sweeps every file for
// them: where there are few changes, once the plain searches have cost
// more than a sweep would.
void SweepChanges(const MakeState& state, MakePlan& plan, std::size_t from);

// Plain searches, each up to four passes over the files, before the few
// changes' chains are swept for after all.
inline constexpr std::size_t kPlainSearchesBeforeSweep = 3;

// Plans the windows before change k of one tier of ends, which the choice
// is about to try, and before the later changes whose earlier windows the
// sweep ruled out, as far as the pool holds them; then sweeps every file
// for them.
void PlanFallbacks(const MakeState& state, MakePlan& plan, std::size_t k, std::size_t tier);
