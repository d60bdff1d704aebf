#include "make/chains.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "apply/description.hpp"
#include "apply/image.hpp"

namespace {

// How far before the change the i-th window tried there ends, nearest
// first: 0, 25, 50, 75 and 100 bytes, then twice as far each step (200,
// 400, 800, ...).
std::int64_t EndBefore(std::size_t i) {
  std::int64_t before = static_cast<std::int64_t>(25 * std::min<std::size_t>(i, 4));
  for (; i > 4; --i) before += before;
  return before;
}

// Where the bytes before `at` repeat with a period of at most 16 (zeros,
// padding, a fill), the first byte of that repeat, if it is longer than a
// pattern: a change inside it is placed only by the bytes before it, which
// the steps above would reach only roughly.
std::optional<std::int64_t> RepeatStart(const Image& image, std::int64_t at) {
  constexpr std::int64_t kPeriods = 16;
  constexpr std::int64_t kBlock = kOneSegment ? 256 : 4096;  // read at a time, on the stack
  constexpr std::int64_t kFarthest = std::int64_t{64} << 20;
  std::array<unsigned char, kBlock + kPeriods> bytes{};
  const std::int64_t tail = 2 * static_cast<std::int64_t>(kMostPatternBytes);
  if (at < tail || ImageReadAt(image, at - tail, std::span(bytes).first(tail)) != tail) {
    return std::nullopt;
  }
  std::int64_t period = 1;
  const auto repeats = [&](std::int64_t i) { return bytes[i] == bytes[i + period]; };
  for (; period <= kPeriods; ++period) {
    std::int64_t i = 0;
    while (i + period < tail && repeats(i)) ++i;
    if (i + period == tail) break;
  }
  if (period > kPeriods) return std::nullopt;
  for (std::int64_t to = at; to > 0 && at - to < kFarthest;) {
    const std::int64_t from = std::max<std::int64_t>(0, to - kBlock);
    const auto count = static_cast<std::size_t>(std::min(to - from + period, at - from));
    if (ImageReadAt(image, from, std::span(bytes).first(count)) != count) return std::nullopt;
    for (std::int64_t i = to - from - 1; i >= 0; --i) {
      if (i + period < static_cast<std::int64_t>(count) && !repeats(i)) return from + i + 1;
    }
    to = from;
  }
  return std::nullopt;
}

}  // namespace

// The pattern of window w: a byte where every version has it, 2E ("xx")
// where they differ and for a 2E after the first byte. Nothing when the
// versions differ at the first byte or a read fails.
std::optional<Pattern> PatternOf(const Choice& c, Window w) {
  Pattern pattern;
  pattern.length = static_cast<std::size_t>(w.size());
  std::array<unsigned char, kMostPatchBytes> other{};
  bool first = true;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    auto bytes = std::span(first ? pattern.bytes : other).first(pattern.length);
    if (ImageReadAt(c.images[v], c.start[v] + w.a, bytes) != bytes.size()) {
      return std::nullopt;
    }
    if (std::exchange(first, false)) continue;
    if (other[0] != pattern.bytes[0]) return std::nullopt;
    for (std::size_t i = 1; i < pattern.length; ++i) {
      if (other[i] != pattern.bytes[i]) pattern.bytes[i] = kWildcard;
    }
  }
  return pattern;
}

// A choice for `change` against `images`, with its bounds: windows lie in
// every version.
Choice NewChoice(const MakeState& state, std::array<Image, kMostVersions>& images,
                 const Change& change, std::span<const std::int64_t> starts) {
  Choice c{state, images, change, {}, {}, std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::int64_t>::max(), std::nullopt, nullptr, false};
  for (std::size_t v = 0; v < state.versions; ++v) {
    c.start[v] = starts[v];
    c.lowest = std::max(c.lowest, -c.start[v]);
    c.highest = std::min(c.highest, images[v].end - c.start[v]);
  }
  return c;
}

// A chain of windows, each holding the one before: its window of a given
// length. Longer windows are found less often, so the shortest that places
// is found by halving.
Window ChainWindow(const Choice& c, std::int64_t anchor, Grow grow, std::int64_t length) {
  Window w = ChainWindowAt(anchor, grow, length);
  w.a = std::clamp(w.a, c.lowest, std::max(c.lowest, c.highest - length));
  w.b = w.a + length;
  return w;
}

std::int64_t LongestWindow(const Choice& c) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(kMostPatternBytes),
                                c.highest - c.lowest);
}

std::int64_t ShortestWindow(const Choice& c) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(kLeastPatternBytes),
                                LongestWindow(c));
}

// The first byte of the change that a pattern can hold as a compared byte:
// one the patch changes, the same in every version and, unless it leads the
// pattern, not 2E.
std::optional<std::int64_t> Anchor(const Choice& c, bool leading) {
  const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(c.change.length), c.highest);
  for (std::int64_t d = std::max<std::int64_t>(0, c.lowest); d < end; ++d) {
    const std::optional<Pattern> one = PatternOf(c, {d, d + 1});
    if (!one) continue;
    const unsigned char now = one->bytes[0];
    if (now != c.change.bytes[static_cast<std::size_t>(d)] && (leading || now != kWildcard)) {
      return d;
    }
  }
  return std::nullopt;
}

// The ends of the windows tried before the change, nearest first. First
// the steps above, and just past the start of a repeat that holds the
// change in any version; then, where none of those places (copies of the
// same blocks before the change, say), every 32 bytes up to 4 KiB before
// it. The plan sweeps for the same ends.
std::size_t EndsBefore(const Choice& c, std::size_t tier, std::array<std::int64_t, kMostEnds>& ends) {
  const std::int64_t top = std::min<std::int64_t>(0, c.highest);
  const std::int64_t bottom = c.lowest + ShortestWindow(c);
  constexpr std::int64_t kFarthest = std::numeric_limits<std::int32_t>::max();
  std::size_t count = 0;
  const auto add = [&](std::int64_t end) {
    end = std::max(std::min(end, top), bottom);
    if (end - ShortestWindow(c) >= -kFarthest && count < ends.size()) ends[count++] = end;
  };
  if (tier == 0) {
    for (std::size_t i = 0; top - EndBefore(i) > bottom; ++i) add(top - EndBefore(i));
    add(bottom);
    for (std::size_t v = 0; v < c.state.versions; ++v) {
      const std::optional<std::int64_t> repeat = RepeatStart(c.images[v], c.start[v] + top);
      if (!repeat) continue;
      for (const std::int64_t into : {75, 50, 25, 1}) add(*repeat - c.start[v] + into);
    }
  } else {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kMostEnds); ++i) add(top - 32 * i);
  }
  // Nearest first: few enough to put each in its place.
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && ends[j - 1] < ends[j]; --j) std::swap(ends[j - 1], ends[j]);
  }
  return static_cast<std::size_t>(std::unique(ends.begin(), ends.begin() + count) - ends.begin());
}
