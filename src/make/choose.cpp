#include "make/choose.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "apply/description.hpp"
#include "apply/image.hpp"
#include "apply/target.hpp"
#include "make/chains.hpp"
#include "make/plan.hpp"

namespace {

// The planned change's place in the plan; a build without the plan never
// asks for it.
[[maybe_unused]] std::size_t PlannedIndex(const Choice& c) {
  return static_cast<std::size_t>(c.planned - c.state.plan->changes.data());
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
  if (written.executable != image.executable) return MakeFailure::kSignatureChanged;
  if (written.failure == WriteFailure::kTooShort) return MakeFailure::kTooShort;
  if (written.failure) return MakeFailure::kUnreadable;
  return std::nullopt;
}

// Each image with the change written by the write stage, as the choice's
// second runs see it, or why the write stage stops the maker there.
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

}  // namespace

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
