// The pattern for one change: the shortest window of 8 to 100 bytes that is
// found first exactly at its own place in every version and, where it holds
// a byte the patch changes, nowhere once the patch is applied or the whole
// set has run; otherwise the nearest window before the change that places.
#pragma once

#include <span>

#include "make/compare.hpp"
#include "make/maker.hpp"
#include "make/plan.hpp"

// Chooses the patch for `change`, which starts at starts[v] in version v,
// and applies it to the state's images. With `planned`, the plan's sweep
// answers for the windows it holds.
MakeOutcome ChoosePatch(MakeState& state, const Change& change,
                        std::span<const std::int64_t> starts, const PlannedChange* planned,
                        MadePatch& made);

// The chains the choice will try for a planned change, against `images`,
// the originals as the earlier patches will leave them: their windows and
// bytes, and which of them the sweep can answer for.
void PlanChains(const MakeState& state, std::array<Image, kMostVersions>& images,
                PlannedChange& planned);

// The chains before a planned change that the choice will try where no
// window holds a changed byte: one for each end of the tier it tries, in
// `room`, as far as it goes. Gives the number planned.
std::size_t PlanChainsBefore(const MakeState& state, std::array<Image, kMostVersions>& images,
                             const PlannedChange& planned, std::size_t tier,
                             std::span<PlannedChain> room);
