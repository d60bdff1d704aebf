// The windows a change's pattern is chosen from, as the choice tries them
// and the plan sweeps for them: a window holds bytes around the change, and
// grows in a chain, each window holding the one before, from an anchor (a
// byte the patch changes) on, up to it, or around it; before the change,
// one chain grows left from each end tried there. Their bounds are the
// same in every version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/limits.hpp"
#include "make/compare.hpp"
#include "make/making.hpp"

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

struct PlannedChange;

// What choosing a pattern for one change needs.
struct Choice {
  const MakeState& state;
  // The originals as the earlier patches leave them.
  std::array<Image, kMostVersions>& images;
  const Change& change;
  std::array<std::int64_t, kMostVersions> start{};  // the change in each version
  std::array<Image, kMostVersions> after{};         // each image with the patch applied
  std::int64_t lowest = 0;   // windows lie in [lowest, highest) in every version
  std::int64_t highest = 0;
  // While looking for a place in one version alone, its index; otherwise
  // every version counts.
  std::optional<std::size_t> only;
  // The plan's answers for this change, where there is a plan.
  const PlannedChange* planned = nullptr;
  // The last resort, where no window is found once: a window need only be
  // found first at its own place.
  bool firstWins = false;
};

// Whether version v counts for the choice now.
inline bool Counts(const Choice& c, std::size_t v) { return !c.only || *c.only == v; }

struct Pattern {
  std::array<unsigned char, kMostPatchBytes> bytes{};
  std::size_t length = 0;
};

// The pattern of window w: a byte where every version has it, 2E ("xx")
// where they differ and for a 2E after the first byte. Nothing when the
// versions differ at the first byte or a read fails.
std::optional<Pattern> PatternOf(const Choice& c, Window w);

// A choice for `change` against `images`, with its bounds: windows lie in
// every version.
Choice NewChoice(const MakeState& state, std::array<Image, kMostVersions>& images,
                 const Change& change, std::span<const std::int64_t> starts);

// A chain of windows, each holding the one before: its window of a given
// length. Longer windows are found less often, so the shortest that places
// is found by halving.
Window ChainWindow(const Choice& c, std::int64_t anchor, Grow grow, std::int64_t length);

std::int64_t LongestWindow(const Choice& c);

std::int64_t ShortestWindow(const Choice& c);

// The first byte of the change that a pattern can hold as a compared byte:
// one the patch changes, the same in every version and, unless it leads the
// pattern, not 2E.
std::optional<std::int64_t> Anchor(const Choice& c, bool leading);

// The ends of the windows tried before the change, nearest first. First
// the steps above, and just past the start of a repeat that holds the
// change in any version; then, where none of those places (copies of the
// same blocks before the change, say), every 32 bytes up to 4 KiB before
// it. The plan sweeps for the same ends.
std::size_t EndsBefore(const Choice& c, std::size_t tier, std::array<std::int64_t, kMostEnds>& ends);
