// The pattern for one change: the shortest window of 8 to 100 bytes that is
// found first exactly at its own place in every version and, where it holds
// a byte the patch changes, nowhere once the patch is applied or the whole
// set has run; otherwise the nearest window before the change that places.
#pragma once

#include <span>

#include "make/chains.hpp"
#include "make/compare.hpp"
#include "make/making.hpp"
#include "make/plan.hpp"

// Chooses the patch for `change`, which starts at starts[v] in version v,
// and applies it to the state's images. With `planned`, the plan's sweep
// answers for the windows it holds.
MakeOutcome ChoosePatch(MakeState& state, const Change& change,
                        std::span<const std::int64_t> starts, const PlannedChange* planned,
                        MadePatch& made);
