// The patch maker's core: what changed between an original and a modified
// file (and in further versions with the same change), and a pattern for
// each change whose first occurrence is its own place. Silent: it says what
// happened, the driver prints. Its rooms, floor by floor: making.hpp (the
// types they share), moved.* (where bytes moved), compare.* (what changed),
// chains.* (the windows a pattern is chosen from), plan.* (every change
// planned and its windows swept for at once), choose.* (the pattern),
// near_reads.* (the reads close to a change), verify.* (each patch file
// checked by the applier's own code before anything is named), and
// patch_names.* (the names a run writes). Under them, apply/'s image.* (a
// file with patches laid over it) and sweep.* (many patterns in one pass);
// the patch file's text is written by description.*.
#pragma once

#include <cstdint>
#include <span>

#include "apply/image.hpp"
#include "make/making.hpp"

// Opens the comparison: lengths, and the refusal of a shorter modified file;
// then the plan, where there is one.
MakeOutcome StartMaking(MakeState& state, std::span<const Version> versions);

// The next change, as a patch chosen against each original as the earlier
// patches leave it, which it then applies to the state's images.
MakeOutcome MakeNextPatch(MakeState& state, MadePatch& made);

// The refusal of a pair that holds more changes than one run makes patch
// files for, `made` of them found already and the next looked for from
// state.next: how many it holds, counted as far as is quick, and whether
// bytes were moved. No failure where none is left to find.
MakeOutcome TooManyChanges(MakeState& state, std::int64_t made);

// Changes counted for that refusal, at most; past them it says "more than".
inline constexpr std::int64_t kCountedChanges = 10000;
