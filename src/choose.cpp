#include "choose.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "description.hpp"
#include "image.hpp"
#include "plan.hpp"
#include "target.hpp"

namespace {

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

// Whether the pattern matches the image at some place in [from, to).
bool FoundBetween(const Image& image, const Pattern& pattern, std::int64_t from,
                  std::int64_t to) {
  from = std::max<std::int64_t>(from, 0);
  if (from >= to) return false;
  constexpr std::size_t kMostPlaces = kMostPatternBytes + kChecksumEnd;
  std::array<unsigned char, kMostPlaces + kMostPatternBytes> bytes{};
  const auto places = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kMostPlaces));
  const std::size_t got =
      ImageReadAt(image, from, std::span(bytes).first(places + pattern.length - 1));
  for (std::size_t t = 0; t < places && t + pattern.length <= got; ++t) {
    if (bytes[t] != pattern.bytes[0]) continue;
    std::size_t i = 1;
    while (i < pattern.length &&
           (pattern.bytes[i] == kWildcard || pattern.bytes[i] == bytes[t + i])) {
      ++i;
    }
    if (i == pattern.length) return true;
  }
  return false;
}

// The places the plan's sweep leaves to the choice: where an image's
// patched part meets the original's, and the first bytes, where an
// executable's checksum word is the patches' own.
bool FoundWhereTheSweepCannotLook(const Choice& c, Window w, const Pattern& pattern) {
  const auto length = static_cast<std::int64_t>(pattern.length);
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    const std::int64_t place = c.start[v] + w.a;
    const Image& before = c.images[v];
    const Image& after = c.after[v];
    if (FoundBetween(before, pattern, before.frontier - length + 1,
                     std::min(before.frontier, place)) ||
        FoundBetween(before, pattern, 0, std::min(kChecksumEnd, place)) ||
        FoundBetween(after, pattern, after.frontier - length + 1, after.frontier) ||
        FoundBetween(after, pattern, 0, kChecksumEnd)) {
      return true;
    }
  }
  return false;
}

// The pattern the plan swept for with chain `chain`'s window w.
bool SweptFor(const PlannedChain& chain, Window w, const Pattern& pattern) {
  for (std::size_t i = 0; i < pattern.length; ++i) {
    const auto j = static_cast<std::size_t>(w.a - chain.span.a) + i;
    const unsigned char planned =
        i == 0 || (chain.agree[j] && chain.bytes[j] != kWildcard) ? chain.bytes[j] : kWildcard;
    if ((i == 0 && !chain.agree[j]) || planned != pattern.bytes[i]) return false;
  }
  return true;
}

// The plan's answer for a covering window, where it has one: one of its
// chains holds the window, for the same pattern, against the same images.
std::optional<bool> PlannedPlaces(const Choice& c, Window w, const Pattern& pattern) {
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (c.images[v].frontier != c.planned->frontier[v]) return std::nullopt;
  }
  for (const PlannedChain& chain : c.planned->chains) {
    if (!chain.swept || ChainWindowAt(chain.anchor, chain.grow, w.size()) != w) continue;
    if (!SweptFor(chain, w, pattern)) return std::nullopt;
    const auto bit = static_cast<std::size_t>(w.size()) - kLeastPatternBytes;
    if ((chain.found[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1) return false;
    return !FoundWhereTheSweepCannotLook(c, w, pattern);
  }
  return std::nullopt;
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
  if (kMakerPlans && covering && c.planned) {
    if (const std::optional<bool> planned = PlannedPlaces(c, w, *pattern)) return *planned;
  }
  const auto bytes = std::span<const unsigned char>(pattern->bytes).first(pattern->length);
  const std::size_t threads = c.state.threads;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    const auto first = SearchAt(ImageSource(c.images[v]), 0, bytes, threads);
    if (first != c.start[v] + w.a) return false;
  }
  if (!covering) return true;
  // Run again at once, or once the whole set has run, it must find nothing.
  // The file the whole set gives is the modified file; an executable's
  // checksum word there is the patches', which FoundAfterSet looks at once
  // the last patch file is checked. After the last change the patched
  // image is the modified file but for that word: only its first bytes
  // need a look of their own.
  const bool last = c.planned && c.planned->last;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    const bool inPatched = last ? FoundBetween(c.after[v], *pattern, 0, kChecksumEnd)
                                : SearchAt(ImageSource(c.after[v]), 0, bytes, threads).has_value();
    if (inPatched || SearchAt({c.images[v].files.modified, ReadFileAt}, 0, bytes, threads)) {
      return false;
    }
  }
  return true;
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
    c.after[v] = c.images[v];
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


// A choice for `change` against `images`, with its bounds: windows lie in
// every version.
Choice NewChoice(const MakeState& state, std::array<Image, kMostVersions>& images,
                 const Change& change, std::span<const std::int64_t> starts) {
  Choice c{state, images, change, {}, {}, std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::int64_t>::max(), std::nullopt, nullptr};
  for (std::size_t v = 0; v < state.versions; ++v) {
    c.start[v] = starts[v];
    c.lowest = std::max(c.lowest, -c.start[v]);
    c.highest = std::min(c.highest, images[v].end - c.start[v]);
  }
  return c;
}

// A chain as the plan sweeps for it: its longest window, which must lie
// where the file lets it, every version's bytes there, and a stretch for
// the sweep in its shortest window that every window holds as literal
// bytes.
bool PlanChain(const Choice& c, std::int64_t anchor, Grow grow, PlannedChain& chain) {
  const Window longest = ChainWindowAt(anchor, grow, kMostPatternBytes);
  if (ChainWindow(c, anchor, grow, kMostPatternBytes) != longest) return false;
  chain.anchor = anchor;
  chain.grow = grow;
  chain.span = longest;
  chain.agree.fill(true);
  std::array<unsigned char, kMostPatternBytes> other{};
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    auto& bytes = v == 0 ? chain.bytes : other;
    if (ImageReadAt(c.images[v], c.start[v] + longest.a, bytes) != bytes.size()) return false;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      chain.agree[j] = chain.agree[j] && bytes[j] == chain.bytes[j];
    }
  }
  const Window shortest = ChainWindowAt(anchor, grow, kLeastPatternBytes);
  const auto literal = [&](std::int64_t d) {
    const auto j = static_cast<std::size_t>(d - longest.a);
    return chain.agree[j] && chain.bytes[j] != kWildcard;
  };
  const auto stretch = static_cast<std::int64_t>(kStretchBytes);
  for (std::int64_t d = shortest.a; d + stretch <= shortest.b; ++d) {
    std::int64_t run = 0;
    while (run < stretch && literal(d + run)) ++run;
    if (run == stretch) {
      chain.gram = d;
      return true;
    }
  }
  return false;
}

}  // namespace

void PlanChains(const MakeState& state, std::array<Image, kMostVersions>& images,
                PlannedChange& planned) {
  const Choice c = NewChoice(state, images, planned.change,
                             std::span(planned.start).first(state.versions));
  for (PlannedChain& chain : planned.chains) chain.swept = false;
  if (LongestWindow(c) < static_cast<std::int64_t>(kMostPatternBytes)) return;
  const std::optional<std::int64_t> leading = Anchor(c, true);
  const std::optional<std::int64_t> inner = Anchor(c, false);
  const std::array<std::optional<std::int64_t>, kChains> anchors = {leading, inner, inner};
  const std::array<Grow, kChains> grows = {Grow::kRight, Grow::kLeft, Grow::kBoth};
  for (std::size_t i = 0; i < kChains; ++i) {
    PlannedChain& chain = planned.chains[i];
    chain.swept = anchors[i] && PlanChain(c, *anchors[i], grows[i], chain);
    for (auto& found : chain.found) found.store(0, std::memory_order_relaxed);
  }
}

MakeOutcome ChoosePatch(MakeState& state, const Change& change,
                        std::span<const std::int64_t> starts, const PlannedChange* planned,
                        MadePatch& made) {
  Choice c = NewChoice(state, state.images, change, starts);
  c.planned = planned;
  if (const MakeOutcome applied = ApplyChange(c); applied.failure) return applied;

  std::optional<Window> window = CoveringWindow(c);
  made.patchesAgain = !window;
  made.absentFromModified = window.has_value();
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
