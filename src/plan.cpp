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

// Each planned change's chains, against the originals as the earlier
// patches will leave them, their grams in the table.
void PlanEveryChain(const MakeState& state, MakePlan& plan) {
  std::array<Image, kMostVersions> images = state.images;
  for (std::size_t k = 0; k < plan.count; ++k) {
    PlannedChange& planned = plan.changes[k];
    for (PlannedChain& chain : planned.chains) chain.swept = false;
    if (!FarFromTheEnds(state, planned)) continue;
    for (std::size_t v = 0; v < state.versions; ++v) images[v].frontier = planned.frontier[v];
    PlanChains(state, images, planned);
    for (std::size_t i = 0; i < kChains; ++i) {
      PlannedChain& chain = planned.chains[i];
      if (!chain.swept) continue;
      const auto id = static_cast<std::uint32_t>(k * kChains + i);
      chain.owner = AddStretch(
          plan.grams, &chain.bytes[static_cast<std::size_t>(chain.gram - chain.span.a)], id);
      chain.swept = chain.owner != GramTable::kNone;
    }
  }
}

// Whether a chain's window found in version v at `at` rules it out for the
// place `place`: as a copy in the modified file; before its place in the
// original as the earlier patches leave it; after its change in the
// original once patched. What lies in the first bytes is left to the
// choice, where an executable's checksum word is the patches' own.
bool RulesOut(const PlannedChange& planned, std::size_t v, std::int64_t at, std::int64_t place,
              bool modified) {
  if (modified) return true;
  if (at < kChecksumEnd) return false;
  const std::int64_t patched = planned.start[v] + static_cast<std::int64_t>(planned.change.length);
  return (at >= planned.frontier[v] && at < place) || at >= patched;
}

// One place where a chain's gram lies: every window of the chain found
// there, by its first byte (always literal) and the rest (2E and bytes the
// versions differ in matching anything).
void CheckChain(MakePlan& plan, std::uint32_t id, std::size_t v, const GramPlace& at,
                bool modified) {
  const PlannedChange& planned = plan.changes[id / kChains];
  PlannedChain& chain = plan.changes[id / kChains].chains[id % kChains];
  const std::int64_t spanAt = at.at - (chain.gram - chain.span.a);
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
  for (std::size_t length = kLeastPatternBytes; length <= kMostPatternBytes; ++length) {
    const Window w = ChainWindowAt(chain.anchor, chain.grow, static_cast<std::int64_t>(length));
    const auto s = static_cast<std::size_t>(w.a - chain.span.a);
    const auto e = static_cast<std::size_t>(w.b - chain.span.a);
    if (!chain.agree[s] || !same[s] || differing[e] != differing[s + 1]) continue;
    const std::int64_t found = spanAt + static_cast<std::int64_t>(s);
    if (!RulesOut(planned, v, found, planned.start[v] + w.a, modified)) continue;
    const std::size_t bit = length - kLeastPatternBytes;
    chain.found[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
}

// Every file of every version swept for every chain; a chain whose gram
// was too common, or any chain after a read that fell short, is left to
// the plain search.
void SweepEveryFile(const MakeState& state, MakePlan& plan) {
  bool read = true;
  for (std::size_t v = 0; v < state.versions && read; ++v) {
    for (const bool modified : {true, false}) {
      const Version& files = state.images[v].files;
      const PositionalSource file{modified ? files.modified : files.original, ReadFileAt};
      const std::int64_t length = modified ? state.modifiedLength[v] : state.originalLength[v];
      read = read && Sweep(plan.grams, file, length, state.threads,
                           [&](std::uint32_t id, const GramPlace& at) {
                             CheckChain(plan, id, v, at, modified);
                           });
      for (std::size_t k = 0; k < plan.count; ++k) {
        for (PlannedChain& chain : plan.changes[k].chains) {
          if (chain.swept && (!read || StretchCrowded(plan.grams, chain.owner)))
            chain.swept = false;
        }
      }
    }
  }
}

}  // namespace

void PlanChanges(MakeState& state, MakePlan& plan) {
  plan.count = 0;
  plan.taken = 0;
  plan.more = false;
  plan.end = {};
  ClearGrams(plan.grams);
  ListChanges(state, plan);
  for (std::size_t k = 0; k < plan.count; ++k) {
    for (PlannedChain& chain : plan.changes[k].chains) chain.swept = false;
  }
  if (plan.count < kSweptFrom && !plan.more) return;
  PlanEveryChain(state, plan);
  SweepEveryFile(state, plan);
}
