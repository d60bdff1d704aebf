#include "make/choose.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "apply/description.hpp"
#include "apply/image.hpp"
#include "make/plan.hpp"
#include "apply/target.hpp"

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
  // The last resort, where no window is found once: a window need only be
  // found first at its own place.
  bool firstWins = false;
};

bool Counts(const Choice& c, std::size_t v) { return !c.only || *c.only == v; }

// The planned change's place in the plan; a build without the plan never
// asks for it.
[[maybe_unused]] std::size_t PlannedIndex(const Choice& c) {
  return static_cast<std::size_t>(c.planned - c.state.plan->changes.data());
}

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

// Whether the pattern matches the image at some place in [from, to) other
// than `except`.
bool FoundBetween(const Image& image, const Pattern& pattern, std::int64_t from,
                  std::int64_t to, std::int64_t except = -1) {
  from = std::max<std::int64_t>(from, 0);
  if (from >= to) return false;
  constexpr std::size_t kMostPlaces = kMostPatternBytes + kChecksumEnd;
  std::array<unsigned char, kMostPlaces + kMostPatternBytes> bytes{};
  const auto places = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kMostPlaces));
  const std::size_t got =
      ImageReadAt(image, from, std::span(bytes).first(places + pattern.length - 1));
  for (std::size_t t = 0; t < places && t + pattern.length <= got; ++t) {
    if (bytes[t] != pattern.bytes[0] || from + static_cast<std::int64_t>(t) == except) continue;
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
bool FoundWhereTheSweepCannotLook(const Choice& c, Window w, const Pattern& pattern,
                                  bool covering) {
  const auto length = static_cast<std::int64_t>(pattern.length);
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    const std::int64_t place = c.start[v] + w.a;
    const Image& before = c.images[v];
    const Image& after = c.after[v];
    if (FoundBetween(before, pattern, before.frontier - length + 1, before.frontier, place) ||
        FoundBetween(before, pattern, 0, kChecksumEnd, place)) {
      return true;
    }
    if (covering && (FoundBetween(after, pattern, after.frontier - length + 1, after.frontier) ||
                     FoundBetween(after, pattern, 0, kChecksumEnd))) {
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

// The chains the plan holds for the change: its own, which hold a changed
// byte, or those before it.
std::array<std::span<const PlannedChain>, kEndTiers> PlannedChains(const Choice& c,
                                                                    bool covering) {
  std::array<std::span<const PlannedChain>, kEndTiers> chains{};
  if (covering) {
    chains[0] = c.planned->chains;
    return chains;
  }
  for (std::size_t tier = 0; tier < kEndTiers; ++tier) {
    const PlannedChange::Before& before = c.planned->before[tier];
    if (before.planned) {
      chains[tier] = std::span(c.state.plan->fallbacks).subspan(before.first, before.count);
    }
  }
  return chains;
}

// The plan's answer for a window, where it has one: one of its chains
// holds the window, for the same pattern, against the same images, and its
// group was not too common to sweep for. A build without the plan never
// asks for it.
[[maybe_unused]] std::optional<bool> PlannedPlaces(const Choice& c, Window w,
                                                   const Pattern& pattern, bool covering) {
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (c.images[v].frontier != c.planned->frontier[v]) return std::nullopt;
  }
  for (const std::span<const PlannedChain> chains : PlannedChains(c, covering)) {
    for (const PlannedChain& chain : chains) {
      if (!chain.swept || ChainWindowAt(chain.anchor, chain.grow, w.size()) != w) continue;
      if (!SweptFor(chain, w, pattern)) return std::nullopt;
      const std::optional<bool> found = PlannedFound(chain, static_cast<std::size_t>(w.size()));
      if (!found) continue;
      return !*found && !FoundWhereTheSweepCannotLook(c, w, pattern, covering);
    }
  }
  return std::nullopt;
}

// Whether the pattern is found again close to its place in some version:
// within a run of equal bytes or a short repeat, which no search need read
// the whole file to tell.
bool FoundNearItsPlace(const Choice& c, Window w, const Pattern& pattern) {
  constexpr std::int64_t kNear = 2 * kMostPatternBytes;
  constexpr std::int64_t kStep = kMostPatternBytes;  // FoundBetween's most places
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    const std::int64_t place = c.start[v] + w.a;
    for (std::int64_t from = place - kNear; from <= place + kNear; from += kStep) {
      if (FoundBetween(c.images[v], pattern, from, std::min(from + kStep, place + kNear + 1),
                       place)) {
        return true;
      }
    }
  }
  return false;
}

// Whether the pattern of window w is found once, at its own place, in every
// version, so that in another version it finds the same place or none;
// and, for a covering one, nowhere once the patch is applied.
bool Places(Choice& c, Window w, bool covering) {
  if (w.a < c.lowest || w.b > c.highest || w.size() < 2 ||
      w.size() > static_cast<std::int64_t>(kMostPatternBytes) ||
      -w.a > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const std::optional<Pattern> pattern = PatternOf(c, w);
  if (!pattern || (covering && !Covers(c, *pattern, w))) return false;
  if constexpr (kMakerPlans) {
    if (c.planned && !c.firstWins) {
      if (const auto planned = PlannedPlaces(c, w, *pattern, covering)) return *planned;
      // Few changes are searched for alone, until that costs more than a
      // sweep of the files for all of them.
      MakePlan& plan = *c.state.plan;
      if (covering && !plan.swept && ++plan.plainSearches > kPlainSearchesBeforeSweep) {
        SweepChanges(c.state, plan, PlannedIndex(c));
        if (const auto planned = PlannedPlaces(c, w, *pattern, covering)) return *planned;
      }
    }
  }
  // A shortcut the plain search does without, where the build has no room.
  if (kMakerPlans && !c.firstWins && FoundNearItsPlace(c, w, *pattern)) return false;
  const auto bytes = std::span<const unsigned char>(pattern->bytes).first(pattern->length);
  const std::size_t threads = c.state.threads;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    const std::int64_t place = c.start[v] + w.a;
    if (SearchAt(ImageSource(c.images[v]), 0, bytes, threads) != place ||
        (!c.firstWins && SearchAt(ImageSource(c.images[v]), place + 1, bytes, threads))) {
      return false;
    }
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

// The nearest window before the change that places, over one tier of the
// ends above; the first bytes of the file are the last resort. The plan's
// answers for the tier are swept for first, where it has none yet.
std::optional<Window> NearestWindowBefore(Choice& c, std::size_t tier) {
  if constexpr (kMakerPlans) {
    if (c.planned != nullptr && !c.firstWins && !c.only && !c.planned->before[tier].planned) {
      PlanFallbacks(c.state, *c.state.plan, PlannedIndex(c), tier);
    }
  }
  std::array<std::int64_t, kMostEnds> ends{};
  const std::size_t count = EndsBefore(c, tier, ends);
  for (std::size_t i = 0; i < count; ++i) {
    if (std::optional<Window> found = PlacingEndingAt(c, ends[i])) return found;
  }
  return std::nullopt;
}

// In one version the first bytes of the file always place; in several,
// the versions can differ there, and the steps can miss the windows that
// would place in all. So each version's own nearest window is then tried
// in every version, with the windows of any length ending where it ends.
std::optional<Window> WindowBefore(Choice& c) {
  if (std::optional<Window> found = NearestWindowBefore(c, 0)) return found;
  for (std::size_t v = 0; v < c.state.versions && c.state.versions > 1; ++v) {
    c.only = v;
    const std::optional<Window> own = NearestWindowBefore(c, 0);
    c.only.reset();
    if (!own) continue;
    if (std::optional<Window> found = PlacingEndingAt(c, own->b)) return found;
  }
  // Where the steps found nothing, perhaps one of the ends between them does.
  return c.firstWins ? std::nullopt : NearestWindowBefore(c, 1);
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
           std::numeric_limits<std::int64_t>::max(), std::nullopt, nullptr, false};
  for (std::size_t v = 0; v < state.versions; ++v) {
    c.start[v] = starts[v];
    c.lowest = std::max(c.lowest, -c.start[v]);
    c.highest = std::min(c.highest, images[v].end - c.start[v]);
  }
  return c;
}

// A chain as the plan sweeps for it: its longest window, which must lie
// where the file lets it, and every version's bytes there. The plan then
// stands it in the sweep by its rarest bytes (plan.cpp).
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
  return true;
}

// Whether every version's place for the change lies far enough from the
// start for a window of the sweep: no window there meets an executable's
// checksum word, which is the patches' own.
bool FarFromTheStart(const Choice& c, std::int64_t from) {
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (c.start[v] + from < kChecksumEnd + static_cast<std::int64_t>(kMostPatternBytes)) {
      return false;
    }
  }
  return true;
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
    chain.covering = true;
    chain.swept = anchors[i] && PlanChain(c, *anchors[i], grows[i], chain);
  }
}

std::size_t PlanChainsBefore(const MakeState& state, std::array<Image, kMostVersions>& images,
                             const PlannedChange& planned, std::size_t tier,
                             std::span<PlannedChain> room) {
  const Choice c = NewChoice(state, images, planned.change,
                             std::span(planned.start).first(state.versions));
  if (LongestWindow(c) < static_cast<std::int64_t>(kMostPatternBytes)) return 0;
  std::array<std::int64_t, kMostEnds> ends{};
  const std::size_t count = EndsBefore(c, tier, ends);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && used < room.size(); ++i) {
    PlannedChain& chain = room[used];
    chain.covering = false;
    chain.swept = FarFromTheStart(c, ends[i] - static_cast<std::int64_t>(kMostPatternBytes)) &&
                  PlanChain(c, ends[i] - 1, Grow::kLeft, chain);
    used += chain.swept;
  }
  return used;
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
    c.firstWins = true;
    window = WindowBefore(c);
  }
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
  made.foundAgainAt.reset();
  if (c.firstWins) {
    const auto bytes = std::span<const unsigned char>(pattern.bytes).first(pattern.length);
    for (std::size_t v = 0; v < state.versions && !made.foundAgainAt; ++v) {
      if (const auto again = SearchAt(ImageSource(c.images[v]), c.start[v] + window->a + 1,
                                      bytes, state.threads)) {
        made.foundAgainAt = {v, *again};
      }
    }
  }
  for (std::size_t v = 0; v < state.versions; ++v) {
    made.place[v] = c.start[v];
    state.images[v] = c.after[v];
    state.next[v] = c.start[v] + static_cast<std::int64_t>(change.length);
  }
  return {};
}
