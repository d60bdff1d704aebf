#include "plan.hpp"

#include "choose.hpp"
#include "platform.hpp"

namespace {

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

// A chain's groups in the table, each by its gram; a group the table has
// no room for is not known.
void AddChain(MakePlan& plan, PlannedChain& chain, std::uint32_t id) {
  for (std::size_t g = 0; g < kGroups; ++g) {
    chain.known[g] = false;
    chain.owner[g] = GramTable::kNone;
    if (!chain.swept || chain.gram[g] < chain.span.a) continue;
    const auto at = static_cast<std::size_t>(chain.gram[g] - chain.span.a);
    chain.owner[g] = AddStretch(plan.grams, &chain.bytes[at], id * kGroups + g);
    chain.known[g] = chain.owner[g] != GramTable::kNone;
  }
  for (auto& found : chain.found) found.store(0, std::memory_order_relaxed);
}

// Each planned change's chains, against the originals as the earlier
// patches will leave them, their grams in the table.
void PlanEveryChain(const MakeState& state, MakePlan& plan) {
  std::array<Image, kMostVersions> images = state.images;
  for (std::size_t k = 0; k < plan.count; ++k) {
    PlannedChange& planned = plan.changes[k];
    for (PlannedChain& chain : planned.chains) chain.swept = false;
    if (!FarFromTheEnds(state, planned)) continue;
    for (std::size_t v = 0; v < state.versions; ++v) images[v].frontier = planned.frontier[v];
    PlanChains(state, plan.sample, images, planned);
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
  if (modified && chain.covering) return true;
  if (at < kChecksumEnd || at == place) return false;
  const std::int64_t frontier = planned.frontier[v];
  return modified ? at + length <= frontier : at >= frontier;
}

// One place where a group's gram lies: every window of the group found
// there, by its first byte (always literal) and the rest (2E and bytes the
// versions differ in matching anything).
void CheckChain(const PlannedChange& planned, PlannedChain& chain, std::size_t group,
                std::size_t v, const GramPlace& at, bool modified) {
  const std::int64_t spanAt = at.at - (chain.gram[group] - chain.span.a);
  const auto spanLength = static_cast<std::size_t>(chain.span.size());
  std::array<bool, kMostPatternBytes> same{};
  std::array<std::uint8_t, kMostPatternBytes + 1> differing{};  // before each place
  for (std::size_t j = 0; j < spanLength; ++j) {
    const std::int64_t x = spanAt + static_cast<std::int64_t>(j) - at.aroundAt;
    const bool inside = x >= 0 && x < std::ssize(at.around);
    same[j] = inside && at.around[static_cast<std::size_t>(x)] == chain.bytes[j];
    const bool any = !chain.agree[j] || chain.bytes[j] == kWildcard;
    differing[j + 1] =
        static_cast<std::uint8_t>(differing[j] + (inside && (same[j] || any) ? 0 : 1));
  }
  for (std::size_t length = kGroupFrom[group]; length < kGroupFrom[group + 1]; ++length) {
    const Window w = ChainWindowAt(chain.anchor, chain.grow, static_cast<std::int64_t>(length));
    const auto s = static_cast<std::size_t>(w.a - chain.span.a);
    const auto e = static_cast<std::size_t>(w.b - chain.span.a);
    if (!chain.agree[s] || !same[s] || differing[e] != differing[s + 1]) continue;
    const std::int64_t found = spanAt + static_cast<std::int64_t>(s);
    if (!RulesOut(planned, chain, v, found, planned.start[v] + w.a, w.size(), modified)) continue;
    const std::size_t bit = length - kLeastPatternBytes;
    chain.found[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
}

// Every file of every version swept for the round's chains: chainOf(c)
// is the chain whose groups the table calls c * kGroups + g, and
// eachChain(f) calls f on every chain of the round. A group whose gram was
// too common, or every chain after a read that fell short, is not known.
template <typename ChainOf, typename EachChain>
void SweepEveryFile(const MakeState& state, MakePlan& plan, const ChainOf& chainOf,
                    const EachChain& eachChain) {
  bool read = true;
  for (std::size_t v = 0; v < state.versions && read; ++v) {
    for (const bool modified : {true, false}) {
      const Version& files = state.images[v].files;
      const PositionalSource file{modified ? files.modified : files.original, ReadFileAt};
      const std::int64_t length = modified ? state.modifiedLength[v] : state.originalLength[v];
      read = read && Sweep(plan.grams, file, length, state.threads,
                           [&](std::uint32_t id, const GramPlace& at) {
                             PlannedChain& chain = chainOf(id / kGroups);
                             CheckChain(plan.changes[chain.change], chain, id % kGroups, v, at,
                                        modified);
                           });
      eachChain([&](PlannedChain& chain) {
        for (std::size_t g = 0; g < kGroups; ++g) {
          if (chain.known[g] && (!read || StretchCrowded(plan.grams, chain.owner[g]))) {
            chain.known[g] = false;
          }
        }
      });
    }
  }
}

// Whether the sweep answered for some window of each of the change's chains
// and ruled every one of them out: the choice will then look before it.
bool RuledOut(const PlannedChange& planned) {
  for (const PlannedChain& chain : planned.chains) {
    if (!chain.swept) return false;
    for (std::size_t length = kLeastPatternBytes; length <= kMostPatternBytes; ++length) {
      if (PlannedFound(chain, length) == false) return false;
    }
  }
  return true;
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
  for (std::size_t k = 0; k < plan.count; ++k) {
    plan.changes[k].fallbacksPlanned = false;
    for (PlannedChain& chain : plan.changes[k].chains) chain.swept = false;
  }
  plan.sample.counts.fill(0);
  for (std::size_t v = 0; v < state.versions; ++v) {
    const PositionalSource original{state.images[v].files.original, ReadFileAt};
    if (!SampleGrams(plan.sample, original, state.originalLength[v])) return;
  }
  if (plan.count < kSweptFrom && !plan.more) return;
  PlanEveryChain(state, plan);
  SweepEveryFile(
      state, plan,
      [&](std::uint32_t c) -> PlannedChain& {
        return plan.changes[c / kChains].chains[c % kChains];
      },
      [&](const auto& f) {
        for (std::size_t k = 0; k < plan.count; ++k) {
          for (PlannedChain& chain : plan.changes[k].chains) f(chain);
        }
      });
  plan.swept = true;
}

void PlanFallbacks(const MakeState& state, MakePlan& plan, std::size_t k) {
  ClearGrams(plan.grams);
  // The pool is the round's alone: what an earlier round planned for the
  // changes to come is planned again.
  for (std::size_t j = k; j < plan.count; ++j) plan.changes[j].fallbacksPlanned = false;
  std::size_t used = 0;
  std::array<Image, kMostVersions> images = state.images;
  for (std::size_t j = k; j < plan.count; ++j) {
    PlannedChange& planned = plan.changes[j];
    if (j > k && (!plan.swept || !RuledOut(planned))) continue;
    for (std::size_t v = 0; v < state.versions; ++v) images[v].frontier = planned.frontier[v];
    const auto room = std::span(plan.fallbacks).subspan(used);
    const std::size_t count = PlanChainsBefore(state, plan.sample, images, planned, room);
    if (count == room.size() && j > k) break;  // perhaps not all its ends: the next round's
    planned.fallbacksPlanned = true;
    planned.firstFallback = used;
    planned.fallbacks = count;
    for (std::size_t i = 0; i < count; ++i) {
      PlannedChain& chain = plan.fallbacks[used + i];
      chain.change = static_cast<std::uint32_t>(j);
      AddChain(plan, chain, static_cast<std::uint32_t>(used + i));
    }
    used += count;
  }
  if (used == 0) return;
  SweepEveryFile(
      state, plan, [&](std::uint32_t c) -> PlannedChain& { return plan.fallbacks[c]; },
      [&](const auto& f) {
        for (std::size_t i = 0; i < used; ++i) f(plan.fallbacks[i]);
      });
}
