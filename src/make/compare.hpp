// What changed: the next stretch of changed bytes in each version, and where
// two versions' changes part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "make/making.hpp"

// One patch's worth of change in one version.
struct Change {
  std::int64_t start = 0;
  std::size_t length = 0;
  std::array<unsigned char, kMostPatchBytes> bytes{};  // the modified file's
};

// The next change in version v from state.next[v], if any: every changed
// byte up to the first run of kEqualBytesBetween equal bytes, or up to
// kMostPatchBytes. Past the original's end every byte is a change; an
// executable's checksum word is none, since the applier sets it itself.
MakeOutcome NextChange(const MakeState& state, std::size_t v, std::optional<Change>& out);

bool SameChange(const Change& a, const Change& b);

// The next change in every version, which must be the same change; done
// where there is none.
MakeOutcome NextChanges(const MakeState& state,
                        std::array<std::optional<Change>, kMostVersions>& changes);

// The first byte where version v's change and the first pair's part, one
// of them possibly missing.
ChangesDiffer WhereChangesDiffer(const MakeState& state, std::size_t v,
                                 const std::optional<Change>& mine,
                                 const std::optional<Change>& first);

// The first pair's changes from state.next on, counted as NextChange would
// find them, up to `most`: the files read in blocks, not change by change.
std::int64_t CountChanges(const MakeState& state, std::int64_t most);
