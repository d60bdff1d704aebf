/*
 * Drives the making of patches: StartMaking fills the state, then each call of MakeNextPatch gives
 * one patch until it reports a failure or that nothing is left. Changes come from the plan while
 * it has listed ones, otherwise from comparing the files; both ways end in ChoosePatch.
 * TooManyChanges counts from state.next, which StartMaking moves for that count and then puts
 * back.
 */
#include "make/maker.hpp"

#include "apply/target.hpp"
#include "make/choose.hpp"
#include "make/compare.hpp"
#include "make/plan.hpp"
#include "platform/platform.hpp"

MakeOutcome StartMaking(MakeState& state, std::span<const Version> versions) {
  state.versions = versions.size();
  // Reads versions[0], so at least one version must be given.
  state.threads = SearchThreads(versions[0].original);
  for (std::size_t v = 0; v < versions.size(); ++v) {
    const std::optional<std::int64_t> oldLength = FileLength(versions[v].original);
    const std::optional<std::int64_t> newLength = FileLength(versions[v].modified);
    if (!oldLength) return Failed(MakeFailure::kUnreadable, v, Side::kOriginal);
    if (!newLength) return Failed(MakeFailure::kUnreadable, v, Side::kModified);
    // NextChange relies on this: it compares up to the original's end and takes what follows in
    // the modified file as appended.
    if (*newLength < *oldLength) return Failed(MakeFailure::kShorter, v, Side::kModified);
    state.originalLength[v] = *oldLength;
    state.modifiedLength[v] = *newLength;
    state.next[v] = 0;
    state.images[v] = NewImage(versions[v], *oldLength);
    state.images[v].readsNear = true;
    if (!state.images[v].executable) continue;
    std::array<unsigned char, kChecksumBytes> oldWord{};
    std::array<unsigned char, kChecksumBytes> newWord{};
    const std::size_t a = ReadAt(versions[v].original, kChecksumOffset, oldWord);
    const std::size_t b = ReadAt(versions[v].modified, kChecksumOffset, newWord);
    // Unequal read lengths count as a changed word too. One such version is enough to set the flag
    // for the whole run.
    if (a != b || oldWord != newWord) state.wordChanged = true;
  }
  if constexpr (kMakerPlans) {
    if (state.plan != nullptr) {
      PlanChanges(state, *state.plan);
      if (state.plan->end.failure) return state.plan->end;
      if (state.plan->more) {
        // Refused before any pattern is chosen, from where the listing
        // stopped.
        const auto start = state.next;
        state.next = state.plan->nextAfterListed;
        const MakeOutcome refused =
            TooManyChanges(state, static_cast<std::int64_t>(state.plan->count));
        state.next = start;
        // Without a failure the total is within kMostPatches, and making goes on: the listed
        // changes first, then the rest by comparison.
        if (refused.failure) return refused;
      }
    }
  }
  return {};
}

MakeOutcome MakeNextPatch(MakeState& state, MadePatch& made) {
  if (MakePlan* const plan = state.plan; plan != nullptr) {
    if (plan->taken < plan->count) {
      const PlannedChange& planned = plan->changes[plan->taken++];
      return ChoosePatch(state, planned.change, std::span(planned.start).first(state.versions),
                         &planned, made);
    }
    // A plan that listed everything ends the run with its own outcome; one that stopped early
    // falls through to the comparison.
    if (!plan->more) return plan->end;
  }
  std::array<std::optional<Change>, kMostVersions> changes;
  if (const MakeOutcome found = NextChanges(state, changes); found.failure || found.done) {
    return found;
  }
  std::array<std::int64_t, kMostVersions> starts{};
  for (std::size_t v = 0; v < state.versions; ++v) starts[v] = changes[v]->start;
  // Version 0's change stands for all, since NextChanges has found the bytes the same; only the
  // starts differ.
  return ChoosePatch(state, *changes[0], std::span(starts).first(state.versions), nullptr, made);
}

MakeOutcome TooManyChanges(MakeState& state, std::int64_t made) {
  MakeOutcome outcome = Failed(MakeFailure::kTooManyChanges, 0, Side::kModified);
  const std::int64_t next = state.next[0];
  // The changes already made use up part of the allowance: with 300 made, at most 9700 more are
  // counted, and reaching that gives 10000 and sets countStopped.
  outcome.changes = made + CountChanges(state, kCountedChanges - made);
  outcome.countStopped = outcome.changes == kCountedChanges;
  if (outcome.changes <= static_cast<std::int64_t>(kMostPatches)) return {};
  // Where the changes run on past the limit is where bytes are most likely
  // to have moved.
  if constexpr (kMakerFindsMoves) {
    const Version& files = state.images[0].files;
    outcome.moved = FindMoved(files, next, state.originalLength[0], state.modifiedLength[0],
                              state.threads);
  }
  return outcome;
}
