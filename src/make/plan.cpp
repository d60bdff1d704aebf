#include "make/plan.hpp"

#include "make/chains.hpp"
#include "platform/platform.hpp"

#include <cstring>
#include <limits>
#include <optional>

namespace {

// A chain as the plan sweeps for it: its longest window, which must lie
// where the file lets it, and every version's bytes there. The plan then
// stands it in the sweep by its rarest bytes (below).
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

// The chains the choice will try for a planned change (choose.cpp),
// against `images`, the originals as the earlier patches will leave them:
// their windows and bytes, and which of them the sweep can answer for.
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
    chain.before = false;
    chain.swept = anchors[i] && PlanChain(c, *anchors[i], grows[i], chain);
  }
}

// The chains before a planned change that the choice will try where no
// window holds a changed byte: one for each end of the tier it tries, in
// `room`, as far as it goes. Gives the number planned.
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
    chain.before = true;
    chain.swept = FarFromTheStart(c, ends[i] - static_cast<std::int64_t>(kMostPatternBytes)) &&
                  PlanChain(c, ends[i] - 1, Grow::kLeft, chain);
    used += chain.swept;
  }
  return used;
}

// Planned changes keep this far from the file's ends, so that no window
// meets an executable's checksum word or is cut by either end.
constexpr std::int64_t kPlannedFromStart = kChecksumEnd + 2 * kMostPatternBytes;
constexpr std::int64_t kPlannedBeforeEnd = 2 * kMostPatternBytes;

bool FarFromTheEnds(const MakeState& state, const PlannedChange& planned) {
  for (std::size_t v = 0; v < state.versions; ++v) {
    const std::int64_t end = planned.start[v] + static_cast<std::int64_t>(planned.change.length);
    if (planned.start[v] < kPlannedFromStart || end + kPlannedBeforeEnd > state.originalLength[v]) {
      return false;
    }
  }
  return true;
}

// Every change up to a run's patch files, as MakeNextPatch finds them, and
// what the comparison gives after the last.
void ListChanges(MakeState& state, MakePlan& plan) {
  const auto next = state.next;
  for (DifferenceMap& map : plan.differences) map.blocks = 0;
  state.differences = plan.differences.data();
  for (;;) {
    if (plan.count == plan.changes.size()) {
      plan.more = true;
      plan.nextAfterListed = state.next;
      break;
    }
    std::array<std::optional<Change>, kMostVersions> changes;
    const MakeOutcome found = NextChanges(state, changes);
    if (found.failure || found.done) {
      plan.end = found;
      break;
    }
    PlannedChange& planned = plan.changes[plan.count++];
    planned.change = *changes[0];
    planned.last = false;
    for (std::size_t v = 0; v < state.versions; ++v) {
      planned.start[v] = changes[v]->start;
      planned.frontier[v] = state.next[v];
      state.next[v] = changes[v]->start + static_cast<std::int64_t>(changes[v]->length);
    }
  }
  if (plan.count > 0 && plan.end.done) plan.changes[plan.count - 1].last = true;
  state.differences = nullptr;
  state.next = next;
}

// Owner ids in the table: chain * kGroups + g for a group of a round's
// chain; from kSingleIds on, the singles of a round's second pass.
constexpr std::uint32_t kSingleIds = std::uint32_t{1} << 30;

// Whether a chain's byte at span offset j is compared as itself by every
// window that holds it (a window's first byte aside).
bool Literal(const PlannedChain& chain, std::size_t j) {
  return chain.agree[j] && chain.bytes[j] != kWildcard;
}

// How common the four bytes at `at` likely are: as sampled, and where the
// sample has not met them, fewer zeros and FF bytes first.
std::uint32_t CountAt(const GramSample& sample, const PlannedChain& chain, std::int64_t at) {
  const unsigned char* bytes = &chain.bytes[static_cast<std::size_t>(at - chain.span.a)];
  std::uint32_t plain = 0;
  for (std::size_t i = 0; i < kGramBytes; ++i) plain += bytes[i] == 0 || bytes[i] == 0xFF;
  return SampledCount(sample, GramAt(bytes)) * 8 + plain;
}

// The start of the rarest stretch of `bytes` literal bytes (4 or 8) in w,
// by the sample, if there is one.
std::optional<std::int64_t> RarestStretch(const GramSample& sample, const PlannedChain& chain,
                                          Window w, std::int64_t bytes) {
  std::optional<std::int64_t> rarest;
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  for (std::int64_t d = w.a, run = 0; d < w.b; ++d) {
    run = Literal(chain, static_cast<std::size_t>(d - chain.span.a)) ? run + 1 : 0;
    if (run < bytes) continue;
    const std::int64_t at = d + 1 - bytes;
    std::uint32_t count = CountAt(sample, chain, at);
    if (bytes > 4) count += CountAt(sample, chain, at + 4);
    if (count < fewest) {
      fewest = count;
      rarest = at;
    }
  }
  return rarest;
}

// Eight bytes at `at` of the chain, as the sweep's key, `back` bytes before
// the gram at `gram`; bytes not compared as themselves are left out.
GramKey KeyAt(const PlannedChain& chain, std::int64_t at, std::int64_t gram) {
  static_assert(kMostPatternBytes < 0x7FFF);
  const auto from = static_cast<std::size_t>(at - chain.span.a);
  std::array<unsigned char, 8> bytes{};
  std::array<unsigned char, 8> mask{};
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    const bool literal = Literal(chain, from + j);
    mask[j] = literal ? 0xFF : 0;
    bytes[j] = literal ? chain.bytes[from + j] : 0;
  }
  GramKey key;
  std::memcpy(&key.bytes, bytes.data(), sizeof key.bytes);
  std::memcpy(&key.mask, mask.data(), sizeof key.mask);
  key.back = static_cast<std::int16_t>(gram - at);
  return key;
}

Window WindowOfLength(const PlannedChain& chain, std::size_t length) {
  return ChainWindowAt(chain.anchor, chain.grow, static_cast<std::int64_t>(length));
}

// Group g of a chain in the table, by the rarest gram of its shortest
// window and, as its key, the rarest eight bytes there, which every window
// of the group holds. A group without four literal bytes side by side
// there, or that the table has no room for, is not known.
void AddGroup(MakePlan& plan, PlannedChain& chain, std::uint32_t id, std::size_t g) {
  chain.deferred[g] = false;
  const Window shortest = WindowOfLength(chain, kGroupFrom[g]);
  const std::optional<std::int64_t> gram =
      RarestStretch(plan.sample, chain, shortest, kStretchBytes);
  if (!gram) return;
  chain.gram[g] = *gram;
  const auto at = static_cast<std::size_t>(*gram - chain.span.a);
  const std::int64_t keyAt = RarestStretch(plan.sample, chain, shortest, 8).value_or(shortest.a);
  chain.owner[g] = AddStretch(plan.grams, &chain.bytes[at], id * kGroups + static_cast<std::uint32_t>(g),
                              KeyAt(chain, keyAt, *gram));
  chain.epoch[g] = plan.grams.epoch;
  chain.known[g] = chain.owner[g] != GramTable::kNone;
}

// A chain in the table. Its shortest windows' group always; the longer ones
// only where the shortest windows' rarest bytes are common enough to be in
// the sample, since on data where they are not, the shortest window nearly
// always places and nothing longer is asked for (AddSingles adds them
// where it is).
void AddChain(MakePlan& plan, PlannedChain& chain, std::uint32_t id) {
  for (auto& found : chain.found) found.store(0, std::memory_order_relaxed);
  chain.settled.fill(0);
  chain.known.fill(false);
  chain.owner.fill(GramTable::kNone);
  chain.deferred.fill(false);
  if (!chain.swept) return;
  AddGroup(plan, chain, id, 0);
  const bool common = chain.known[0] && CountAt(plan.sample, chain, chain.gram[0]) >= 8;
  for (std::size_t g = 1; g < kGroups; ++g) {
    if (common) {
      AddGroup(plan, chain, id, g);
    } else {
      chain.deferred[g] = true;
    }
  }
}

// Whether no change follows the listed ones, when they fill a run: then
// the listing ends there after all. Where the comparison fails there, the
// failure is the plan's end.
bool NoneAfter(MakeState& state, MakePlan& plan) {
  const auto next = state.next;
  state.next = plan.nextAfterListed;
  std::array<std::optional<Change>, kMostVersions> changes;
  const MakeOutcome after = NextChanges(state, changes);
  state.next = next;
  if (after.failure) plan.end = after;
  if (!after.done) return false;
  plan.more = false;
  plan.end = after;
  plan.changes[plan.count - 1].last = true;
  return true;
}

// Each planned change's chains from change `from` on, against the
// originals as the earlier patches will leave them, their grams in the
// table.
void PlanEveryChain(const MakeState& state, MakePlan& plan, std::size_t from) {
  std::array<Image, kMostVersions> images = state.images;
  for (std::size_t k = 0; k < plan.count; ++k) {
    PlannedChange& planned = plan.changes[k];
    for (PlannedChain& chain : planned.chains) chain.swept = false;
    if (k < from || !FarFromTheEnds(state, planned)) continue;
    for (std::size_t v = 0; v < state.versions; ++v) images[v].frontier = planned.frontier[v];
    PlanChains(state, images, planned);
    for (std::size_t i = 0; i < kChains; ++i) {
      PlannedChain& chain = planned.chains[i];
      chain.change = static_cast<std::uint32_t>(k);
      AddChain(plan, chain, static_cast<std::uint32_t>(k * kChains + i));
    }
  }
}

// Whether a chain's window of `length` bytes found in version v at `at`
// rules it out for the place `place`. A pattern must be found once in the
// original as the earlier patches leave it: anywhere else at or past their
// end, or wholly below it in the modified file, whose bytes the original
// holds there. A covering one must also be found nowhere in the modified
// file, nor after its change once patched. What lies in the first bytes is
// left to the choice, where an executable's checksum word is the patches'
// own.
bool RulesOut(const PlannedChange& planned, const PlannedChain& chain, std::size_t v,
              std::int64_t at, std::int64_t place, std::int64_t length, bool modified) {
  if (modified && !chain.before) return true;
  if (at < kChecksumEnd || at == place) return false;
  const std::int64_t frontier = planned.frontier[v];
  return modified ? at + length <= frontier : at >= frontier;
}

// One place where a gram of the chain lies, at `gram` in the chain: every
// window of lengths [from, to) found there, by its first byte (always
// literal) and the rest (2E and bytes the versions differ in matching
// anything). Each window holds the one before, so the first byte inside
// one that differs ends the look. False once the longest of them is ruled
// out, and with it every shorter one: nothing is left to learn there.
bool CheckChain(const PlannedChange& planned, PlannedChain& chain, std::int64_t gram,
                std::size_t from, std::size_t to, std::size_t v, const GramPlace& at,
                bool modified) {
  const std::int64_t spanAt = at.at - (gram - chain.span.a);
  const auto same = [&](std::int64_t d) {
    const std::int64_t x = spanAt + (d - chain.span.a) - at.aroundAt;
    return x >= 0 && x < std::ssize(at.around) &&
           at.around[static_cast<std::size_t>(x)] ==
               chain.bytes[static_cast<std::size_t>(d - chain.span.a)];
  };
  const auto inside = [&](std::int64_t d) {
    return !Literal(chain, static_cast<std::size_t>(d - chain.span.a)) || same(d);
  };
  Window held{};  // whose bytes but the first have matched
  for (std::size_t length = from; length < to; ++length) {
    const Window w = WindowOfLength(chain, length);
    const std::int64_t a = length == from ? w.b : held.a;
    for (std::int64_t d = w.a + 1; d < std::min(a + 1, w.b); ++d) {
      if (!inside(d)) return true;
    }
    for (std::int64_t d = std::max(held.b, w.a + 1); length > from && d < w.b; ++d) {
      if (!inside(d)) return true;
    }
    held = w;
    const auto s = static_cast<std::size_t>(w.a - chain.span.a);
    if (!chain.agree[s] || !same(w.a)) continue;
    const std::int64_t found = spanAt + static_cast<std::int64_t>(s);
    if (!RulesOut(planned, chain, v, found, planned.start[v] + w.a, w.size(), modified)) continue;
    const std::size_t bit = length - kLeastPatternBytes;
    chain.found[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
  return !FoundAt(chain, to - 1);
}

// A round's chains: `count` of them, chainAt(i) the i-th; and how many of
// the plan's singles it has in the table.
template <typename ChainAt>
struct Round {
  std::size_t count = 0;
  ChainAt chainAt;
  std::size_t singles = 0;
};

// The check for the owner `id` of a round's table, at one place.
template <typename ChainAt>
bool CheckOwner(MakePlan& plan, const Round<ChainAt>& round, std::uint32_t id, std::size_t v,
                const GramPlace& at, bool modified) {
  if (id >= kSingleIds) {
    const PlannedSingle& single = plan.singles[id - kSingleIds];
    PlannedChain& chain = round.chainAt(single.chain);
    return CheckChain(plan.changes[chain.change], chain, single.gram, single.length,
                      single.length + 1, v, at, modified);
  }
  PlannedChain& chain = round.chainAt(id / kGroups);
  const std::size_t g = id % kGroups;
  return CheckChain(plan.changes[chain.change], chain, chain.gram[g], kGroupFrom[g],
                    kGroupFrom[g + 1], v, at, modified);
}

// After a file's sweep: a group whose gram was too common, or every one
// after a read that fell short, is not known; nor a single's length.
template <typename ChainAt>
void MarkCrowded(MakePlan& plan, const Round<ChainAt>& round, bool read) {
  for (std::size_t s = 0; s < round.singles; ++s) {
    PlannedSingle& single = plan.singles[s];
    if (single.owner != GramTable::kNone && (!read || StretchCrowded(plan.grams, single.owner))) {
      single.owner = GramTable::kNone;
    }
  }
  for (std::size_t i = 0; i < round.count; ++i) {
    PlannedChain& chain = round.chainAt(i);
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (chain.known[g] && chain.epoch[g] == plan.grams.epoch &&
          (!read || StretchCrowded(plan.grams, chain.owner[g]))) {
        chain.known[g] = false;
      }
    }
  }
}

// How much of version v's modified file the round needs: the whole for
// windows that hold a changed byte, which must be found nowhere in it; for
// those before a change, only what lies below the earlier patches' end.
template <typename ChainAt>
std::int64_t ModifiedNeeded(const MakeState& state, const MakePlan& plan,
                            const Round<ChainAt>& round, std::size_t v) {
  std::int64_t needed = 0;
  for (std::size_t i = 0; i < round.count; ++i) {
    const PlannedChain& chain = round.chainAt(i);
    if (!chain.before) return state.modifiedLength[v];
    needed = std::max(needed, plan.changes[chain.change].frontier[v]);
  }
  return std::min(needed, state.modifiedLength[v]);
}

// Every file of every version swept for what the table holds of the round,
// each modified file first: below the earlier patches' end, the original as
// they leave it holds its bytes, and a window found there is done with
// before the original is swept.
template <typename ChainAt>
void SweepEveryFile(const MakeState& state, MakePlan& plan, const Round<ChainAt>& round) {
  bool read = true;
  for (std::size_t v = 0; v < state.versions && read; ++v) {
    for (const bool modified : {true, false}) {
      const Version& files = state.images[v].files;
      const PositionalSource file{modified ? files.modified : files.original, ReadFileAt};
      const std::int64_t length =
          modified ? ModifiedNeeded(state, plan, round, v) : state.originalLength[v];
      read = read && Sweep(plan.grams, file, length, state.threads,
                           [&](std::uint32_t id, const GramPlace& at) {
                             return CheckOwner(plan, round, id, v, at, modified);
                           });
      MarkCrowded(plan, round, read);
    }
  }
}

// Each length of a group given up as too common that the sweep did not
// rule out, in the table on its own: the rarest gram of its own window,
// and as its key the rarest eight literal bytes there.
template <typename ChainAt>
void AddSingles(MakePlan& plan, Round<ChainAt>& round) {
  ClearGrams(plan.grams);
  round.singles = 0;
  for (std::size_t i = 0; i < round.count; ++i) {
    PlannedChain& chain = round.chainAt(i);
    // A chain whose shortest window does not place is asked for longer ones.
    if (chain.swept && PlannedFound(chain, kLeastPatternBytes) != false) {
      for (std::size_t g = 1; g < kGroups; ++g) {
        if (chain.deferred[g]) AddGroup(plan, chain, static_cast<std::uint32_t>(i), g);
      }
    }
    for (std::size_t length = kLeastPatternBytes; length <= kMostPatternBytes; ++length) {
      const std::size_t g = GroupOf(length);
      if (!chain.swept || chain.owner[g] == GramTable::kNone ||
          chain.epoch[g] == plan.grams.epoch || PlannedFound(chain, length)) {
        continue;
      }
      const Window w = WindowOfLength(chain, length);
      const std::optional<std::int64_t> gram = RarestStretch(plan.sample, chain, w, kStretchBytes);
      if (!gram || round.singles == plan.singles.size()) continue;
      const std::int64_t keyAt = RarestStretch(plan.sample, chain, w, 8).value_or(w.a);
      PlannedSingle& single = plan.singles[round.singles];
      single = {static_cast<std::uint32_t>(i), length, *gram, GramTable::kNone};
      const auto at = static_cast<std::size_t>(*gram - chain.span.a);
      single.owner =
          AddStretch(plan.grams, &chain.bytes[at],
                     kSingleIds + static_cast<std::uint32_t>(round.singles), KeyAt(chain, keyAt, *gram));
      if (single.owner != GramTable::kNone) ++round.singles;
    }
  }
}

// Whether a group of the round's chains is in the table as it now is.
template <typename ChainAt>
bool AnyInTable(const MakePlan& plan, const Round<ChainAt>& round) {
  for (std::size_t i = 0; i < round.count; ++i) {
    const PlannedChain& chain = round.chainAt(i);
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (chain.owner[g] != GramTable::kNone && chain.epoch[g] == plan.grams.epoch) return true;
    }
  }
  return false;
}

// The singles' lengths that the sweep did not give up: known.
template <typename ChainAt>
void Settle(const MakePlan& plan, const Round<ChainAt>& round) {
  for (std::size_t s = 0; s < round.singles; ++s) {
    const PlannedSingle& single = plan.singles[s];
    if (single.owner == GramTable::kNone) continue;
    const std::size_t bit = single.length - kLeastPatternBytes;
    round.chainAt(single.chain).settled[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

// A round's lengths of groups too common to settle, swept for one by one.
template <typename ChainAt>
void SweepSingles(const MakeState& state, MakePlan& plan, Round<ChainAt> round) {
  AddSingles(plan, round);
  if (round.singles == 0 && !AnyInTable(plan, round)) return;
  SweepEveryFile(state, plan, round);
  Settle(plan, round);
}

// A round: every file swept for its chains' groups, then, where a group
// was too common, for its lengths one by one.
template <typename ChainAt>
void SweepRound(const MakeState& state, MakePlan& plan, Round<ChainAt> round) {
  SweepEveryFile(state, plan, round);
  SweepSingles(state, plan, round);
}

// Whether the sweep ruled out every window of every chain given.
bool RuledOut(std::span<const PlannedChain> chains) {
  for (const PlannedChain& chain : chains) {
    if (!chain.swept) return false;
    for (std::size_t length = kLeastPatternBytes; length <= kMostPatternBytes; ++length) {
      if (PlannedFound(chain, length) == false) return false;
    }
  }
  return true;
}

// Whether the choice will look for a later change's windows before it in
// the tier: the sweep ruled out its own windows and those of the tier
// before.
bool LooksBefore(const MakePlan& plan, const PlannedChange& planned, std::size_t tier) {
  if (!plan.swept || !RuledOut(planned.chains)) return false;
  if (tier == 0) return true;
  const PlannedChange::Before& before = planned.before[tier - 1];
  return before.planned && RuledOut(std::span(plan.fallbacks).subspan(before.first, before.count));
}

// Plans, in the pool after what it holds, the tier's ends before change k
// where `first`, and before each later change (k's too otherwise) whose
// windows so far the sweep ruled out, as far as the pool has room; each
// chain in the table as chain `base` + its place among them. Gives where
// they start in the pool; plan.fallbacksUsed where they end.
std::size_t PlanBefore(const MakeState& state, MakePlan& plan, std::size_t k, std::size_t tier,
                       bool first, std::size_t base) {
  const std::size_t start = plan.fallbacksUsed;
  std::size_t used = start;
  std::array<Image, kMostVersions> images = state.images;
  for (std::size_t j = k; j < plan.count; ++j) {
    PlannedChange& planned = plan.changes[j];
    const bool must = first && j == k;
    if (!must && (planned.before[tier].planned || !LooksBefore(plan, planned, tier))) continue;
    const auto room = std::span(plan.fallbacks).subspan(used);
    if (!must && room.size() < kMostEnds) break;  // the next round's
    for (std::size_t v = 0; v < state.versions; ++v) images[v].frontier = planned.frontier[v];
    const std::size_t count = PlanChainsBefore(state, images, planned, tier, room);
    planned.before[tier] = {true, used, count};
    for (std::size_t i = 0; i < count; ++i) {
      PlannedChain& chain = plan.fallbacks[used + i];
      chain.change = static_cast<std::uint32_t>(j);
      AddChain(plan, chain, static_cast<std::uint32_t>(base + used - start + i));
    }
    used += count;
  }
  plan.fallbacksUsed = used;
  return start;
}

// The sample of the originals that the grams are chosen by, read once,
// the first time a sweep needs it. A read that falls short leaves it as far
// as it got, which only makes the grams less rare.
void Sample(const MakeState& state, MakePlan& plan) {
  if (plan.sampled) return;
  plan.sampled = true;
  plan.sample.counts.fill(0);
  for (std::size_t v = 0; v < state.versions; ++v) {
    const PositionalSource original{state.images[v].files.original, ReadFileAt};
    if (!SampleGrams(plan.sample, original, state.originalLength[v])) return;
  }
}

}  // namespace

void PlanChanges(MakeState& state, MakePlan& plan) {
  plan.count = 0;
  plan.taken = 0;
  plan.more = false;
  plan.swept = false;
  plan.end = {};
  ClearGrams(plan.grams);
  ListChanges(state, plan);
  plan.fallbacksUsed = 0;
  for (std::size_t k = 0; k < plan.count; ++k) {
    plan.changes[k].before = {};
    for (PlannedChain& chain : plan.changes[k].chains) chain.swept = false;
  }
  // More changes than a run makes patch files for: the maker refuses the
  // pair before any is planned.
  if (plan.more && !NoneAfter(state, plan)) return;
  plan.sampled = false;
  plan.plainSearches = 0;
  if (plan.count >= kSweptFrom) SweepChanges(state, plan, 0);
}

void SweepChanges(const MakeState& state, MakePlan& plan, std::size_t from) {
  Sample(state, plan);
  ClearGrams(plan.grams);
  PlanEveryChain(state, plan, from);
  const std::size_t chains = plan.count * kChains;
  const auto chainAt = [&](std::size_t c) -> PlannedChain& {
    return plan.changes[c / kChains].chains[c % kChains];
  };
  Round<decltype(chainAt)> own{chains, chainAt};
  SweepEveryFile(state, plan, own);
  plan.swept = true;
  // The lengths too common to settle, and, in the same pass over the files,
  // the nearest windows before each change whose own the sweep ruled out.
  AddSingles(plan, own);
  const std::size_t start = PlanBefore(state, plan, from, 0, false, chains);
  const std::size_t before = plan.fallbacksUsed - start;
  const auto bothAt = [&](std::size_t c) -> PlannedChain& {
    return c < chains ? chainAt(c) : plan.fallbacks[start + c - chains];
  };
  const Round<decltype(bothAt)> both{chains + before, bothAt, own.singles};
  if (own.singles + before == 0 && !AnyInTable(plan, own)) return;
  SweepEveryFile(state, plan, both);
  Settle(plan, both);
  const auto beforeAt = [&](std::size_t c) -> PlannedChain& { return plan.fallbacks[start + c]; };
  SweepSingles(state, plan, Round<decltype(beforeAt)>{before, beforeAt});
}

void PlanFallbacks(const MakeState& state, MakePlan& plan, std::size_t k, std::size_t tier) {
  Sample(state, plan);
  ClearGrams(plan.grams);
  // A round goes on after the last in the pool; where the pool has no room
  // for one change's ends, it starts again, and the changes to come lose
  // what earlier rounds planned for them.
  if (plan.fallbacks.size() - plan.fallbacksUsed < kMostEnds) {
    plan.fallbacksUsed = 0;
    for (std::size_t j = k; j < plan.count; ++j) plan.changes[j].before = {};
  }
  const std::size_t start = PlanBefore(state, plan, k, tier, true, 0);
  if (plan.fallbacksUsed == start) return;
  const auto chainAt = [&](std::size_t c) -> PlannedChain& { return plan.fallbacks[start + c]; };
  SweepRound(state, plan, Round<decltype(chainAt)>{plan.fallbacksUsed - start, chainAt});
}
