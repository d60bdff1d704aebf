#include "choose.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "description.hpp"
#include "image.hpp"
#include "target.hpp"

namespace {

// A window of bytes around the change, from a to b, counted from the
// change's first byte in each version.
struct Window {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t size() const { return b - a; }
};

// What choosing a pattern for one change needs.
struct Choice {
  MakeState& state;
  const Change& change;
  std::array<std::int64_t, kMostVersions> start{};  // the change in each version
  std::array<Image, kMostVersions> after{};         // each image with the patch applied
  std::int64_t lowest = 0;   // windows lie in [lowest, highest) in every version
  std::int64_t highest = 0;
  // While looking for a place in one version alone, its index; otherwise
  // every version counts.
  std::optional<std::size_t> only;
};

bool Counts(const Choice& c, std::size_t v) { return !c.only || *c.only == v; }

struct Pattern {
  std::array<unsigned char, kMostPatchBytes> bytes{};
  std::size_t length = 0;
};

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
    if (ImageReadAt(c.state.images[v], c.start[v] + w.a, bytes) != bytes.size()) {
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

// Whether the pattern holds, as a byte it compares, one the patch changes.
bool Covers(const Choice& c, const Pattern& pattern, Window w) {
  for (std::size_t i = 0; i < pattern.length; ++i) {
    const std::int64_t d = w.a + static_cast<std::int64_t>(i);
    if (d < 0 || d >= static_cast<std::int64_t>(c.change.length)) continue;
    if (i > 0 && pattern.bytes[i] == kWildcard) continue;
    if (pattern.bytes[i] != c.change.bytes[static_cast<std::size_t>(d)]) return true;
  }
  return false;
}

// Whether the pattern of window w is first found at its own place in every
// version and, for a covering one, nowhere once the patch is applied.
bool Places(Choice& c, Window w, bool covering) {
  if (w.a < c.lowest || w.b > c.highest || w.size() < 2 ||
      w.size() > static_cast<std::int64_t>(kMostPatternBytes) ||
      -w.a > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const std::optional<Pattern> pattern = PatternOf(c, w);
  if (!pattern || (covering && !Covers(c, *pattern, w))) return false;
  const auto bytes = std::span<const unsigned char>(pattern->bytes).first(pattern->length);
  const std::size_t threads = c.state.threads;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    const auto first = SearchAt(ImageSource(c.state.images[v]), 0, bytes, threads);
    if (first != c.start[v] + w.a) return false;
  }
  if (!covering) return true;
  // Run again at once, or once the whole set has run, it must find nothing.
  // The file the whole set gives is the modified file; an executable's
  // checksum word there is the patches', which FoundAfterSet looks at once
  // the last patch file is checked.
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (SearchAt(ImageSource(c.after[v]), 0, bytes, threads) ||
        SearchAt({c.state.images[v].files.modified, ReadFileAt}, 0, bytes, threads)) {
      return false;
    }
  }
  return true;
}

// A chain of windows, each holding the one before: its window of a given
// length. Longer windows are found less often, so the shortest that places
// is found by halving.
enum class Grow { kRight, kLeft, kBoth };

Window ChainWindow(const Choice& c, std::int64_t anchor, Grow grow, std::int64_t length) {
  Window w;
  switch (grow) {
    case Grow::kRight: w.a = anchor; break;
    case Grow::kLeft: w.a = anchor + 1 - length; break;
    case Grow::kBoth: w.a = anchor - ((length - 1) >> 1); break;
  }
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

template <typename WindowOfLength>
std::optional<Window> ShortestPlacing(Choice& c, bool covering, const WindowOfLength& window) {
  std::int64_t low = ShortestWindow(c);
  std::int64_t high = LongestWindow(c);
  if (high < 2) return std::nullopt;
  if (Places(c, window(low), covering)) return window(low);
  if (!Places(c, window(high), covering)) return std::nullopt;
  while (high - low > 1) {
    const std::int64_t mid = low + ((high - low) >> 1);
    (Places(c, window(mid), covering) ? high : low) = mid;
  }
  return window(high);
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

// The shortest window that holds a changed byte and places, over three
// chains: from the change on, up to it, and around it.
std::optional<Window> CoveringWindow(Choice& c) {
  const std::optional<std::int64_t> leading = Anchor(c, true);
  const std::optional<std::int64_t> inner = Anchor(c, false);
  struct Chain {
    std::optional<std::int64_t> anchor;
    Grow grow;
  };
  const std::array<Chain, 3> chains = {Chain{leading, Grow::kRight}, Chain{inner, Grow::kLeft},
                                       Chain{inner, Grow::kBoth}};
  std::optional<Window> best;
  for (const Chain& chain : chains) {
    if (!chain.anchor) continue;
    const auto found = ShortestPlacing(c, true, [&](std::int64_t length) {
      return ChainWindow(c, *chain.anchor, chain.grow, length);
    });
    if (found && (!best || found->size() < best->size())) best = found;
    if (best && best->size() == ShortestWindow(c)) break;
  }
  return best;
}

// The shortest window ending at `end` (or from the lowest byte) that places.
std::optional<Window> PlacingEndingAt(Choice& c, std::int64_t end) {
  return ShortestPlacing(c, false, [&](std::int64_t length) {
    const std::int64_t a = std::max(c.lowest, end - length);
    return Window{a, a + length};
  });
}

// The nearest window before the change that places, its end stepped back
// 100, 200, 400, ... bytes and then halved towards the nearest; the first
// bytes of the file are the last resort.
std::optional<Window> NearestWindowBefore(Choice& c) {
  const std::int64_t top = std::min<std::int64_t>(0, c.highest);
  const std::int64_t bottom = c.lowest + ShortestWindow(c);
  constexpr std::int64_t kFarthest = std::numeric_limits<std::int32_t>::max();
  std::int64_t failed = top + 1;  // a window ending here did not place
  std::int64_t step = 0;
  for (;;) {
    const std::int64_t end = std::max(top - step, bottom);
    if (end - ShortestWindow(c) < -kFarthest) return std::nullopt;  // past 32 bits
    if (std::optional<Window> found = PlacingEndingAt(c, end)) {
      // Halving towards the change: not every end places, so what is found
      // is the nearest of the ends tried.
      std::int64_t placed = end;
      while (failed - placed > 1) {
        const std::int64_t mid = placed + ((failed - placed) >> 1);
        if (std::optional<Window> nearer = PlacingEndingAt(c, mid)) {
          found = nearer;
          placed = mid;
        } else {
          failed = mid;
        }
      }
      return found;
    }
    if (end == bottom) return std::nullopt;
    failed = end;
    step = step == 0 ? static_cast<std::int64_t>(kMostPatchBytes) : 2 * step;
  }
}

// In one version the first bytes of the file always place; in several,
// the versions can differ there, and the steps can miss the windows that
// would place in all. So each version's own nearest window is then tried
// in every version, with the windows of any length ending where it ends.
std::optional<Window> WindowBefore(Choice& c) {
  if (std::optional<Window> found = NearestWindowBefore(c)) return found;
  for (std::size_t v = 0; v < c.state.versions && c.state.versions > 1; ++v) {
    c.only = v;
    const std::optional<Window> own = NearestWindowBefore(c);
    c.only.reset();
    if (!own) continue;
    if (std::optional<Window> found = PlacingEndingAt(c, own->b)) return found;
  }
  return std::nullopt;
}


// Why the write stage's run of a change on an image stops the maker. The
// applier decides on the checksum word by the file's first bytes as each
// run finds them; where an earlier patch of the set has added or taken
// away the signature, it would decide otherwise than the comparison did.
std::optional<MakeFailure> ApplyFailure(const WriteResult& written, const Image& image) {
  if (written.failure == WriteFailure::kBeforeStart ||
      written.failure == WriteFailure::kUnreadable ||
      written.failure == WriteFailure::kPatchWrite) {
    return MakeFailure::kUnreadable;
  }
  if (written.checksumWord != image.checksumWord) return MakeFailure::kSignatureChanged;
  if (written.failure == WriteFailure::kTooShort) return MakeFailure::kTooShort;
  if (written.failure) return MakeFailure::kUnreadable;
  return std::nullopt;
}

// Each image with the change written by the write stage, as the choice's
// second runs see it. The applier decides on the checksum word by the
// file's first bytes as each run finds them; where an earlier patch of the
// set has added or taken away the signature, it would decide otherwise
// than the comparison did.
MakeOutcome ApplyChange(Choice& c) {
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    c.after[v] = c.state.images[v];
    PatchLines lines;
    HexLine(std::span(c.change.bytes).first(c.change.length), false, lines.patch);
    const WriteResult written = WriteStage(ImageAccess(c.after[v]), c.start[v], 0, lines);
    if (const std::optional<MakeFailure> failure = ApplyFailure(written, c.after[v])) {
      const Side side = *failure == MakeFailure::kSignatureChanged ? Side::kModified
                                                                   : Side::kOriginal;
      return Failed(*failure, v, side);
    }
    Fold(c.after[v], c.start[v] + static_cast<std::int64_t>(c.change.length));
  }
  return {};
}

}  // namespace

MakeOutcome ChoosePatch(MakeState& state, const Change& change,
                        std::span<const std::int64_t> starts, MadePatch& made) {
  Choice c{state, change, {}, {}, std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::int64_t>::max(), std::nullopt};
  for (std::size_t v = 0; v < state.versions; ++v) {
    c.start[v] = starts[v];
    c.lowest = std::max(c.lowest, -c.start[v]);
    c.highest = std::min(c.highest, state.images[v].end - c.start[v]);
  }
  if (const MakeOutcome applied = ApplyChange(c); applied.failure) return applied;

  std::optional<Window> window = CoveringWindow(c);
  made.patchesAgain = !window;
  if (!window) window = WindowBefore(c);
  if (!window) {
    MakeOutcome none = Failed(MakeFailure::kNoPattern, 0, Side::kModified);
    none.at = c.start[0];
    return none;
  }

  const Pattern pattern = *PatternOf(c, *window);
  made.pattern = pattern.bytes;
  made.patternLength = pattern.length;
  made.offset = static_cast<std::int32_t>(-window->a);
  made.bytes = change.bytes;
  made.length = change.length;
  for (std::size_t v = 0; v < state.versions; ++v) {
    made.place[v] = c.start[v];
    state.images[v] = c.after[v];
    state.next[v] = c.start[v] + static_cast<std::int64_t>(change.length);
  }
  return {};
}
