// A set applied as one: each member searched for and written, by the
// applier's own search and write stage, on the file as the members before
// it leave it (patched_file.hpp), and only once every member is known to
// apply, all of it written to the file in one write stage. The result is
// byte for byte what the files give applied one by one with patch.
//
// A member is already in the file when its pattern is found and the bytes
// at its place are already the patch's, or when its pattern is not found
// but the pattern with the patch's bytes laid over it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "apply/target.hpp"
#include "common/limits.hpp"
#include "sets/patched_file.hpp"
#include "sets/set_members.hpp"
#include "sets/set_search.hpp"

// Whether the build searches a set's patterns in one pass over the file
// (set_search.hpp); the one-segment builds search each alone.
inline constexpr bool kSetSweeps = !kOneSegment;
// The members a run holds at once: all of them for the one pass; one at a
// time where each is searched alone, read again from its file.
inline constexpr std::size_t kHeldMembers = kSetSweeps ? kMostSetMembers : 1;

// The first is what a member is until it is found: zero, so that a run's
// tables of outcomes lie in no initialized data.
enum class MemberVerdict {
  kMissing,    // its pattern is not found
  kApplies,
  kAlreadyThere,
  kUnusable,   // patch would not read the patch file
  kBadLength,  // its pattern is shorter than 2 bytes or longer than patch searches
  kRefused,    // the write stage refuses it
  kTooLarge,   // the set writes more than the build holds (kMostPatchedBytes)
};

// What a driver keeps of each member once it is weighed.
struct MemberLine {
  MemberVerdict verdict = MemberVerdict::kMissing;
  std::uint16_t patchLength = 0;
  std::int64_t found = 0;
  std::int64_t place = 0;
};

struct MemberOutcome {
  MemberVerdict verdict = MemberVerdict::kMissing;
  std::int64_t found = 0;  // where its pattern (or the one laid over) is first found
  std::optional<std::int64_t> again;  // and next, where that is asked for
  bool laidOver = false;  // already there: found with the patch's bytes laid over it
  std::uint16_t patchLength = 0;
  std::int64_t place = 0;
  WriteResult written;  // what the write stage gave on the patched file
};

bool Fails(MemberVerdict verdict);

struct SetState {
  std::size_t threads = 0;  // set by each run: 0 and 1 both search on one
  PatchedFile patched;
  std::conditional_t<kSetSweeps, SetSearch, std::monostate> search;
};

// The state's one-pass search, or null in a build without one.
inline SetSearch* SweepOf(SetSearch& search) { return &search; }
inline SetSearch* SweepOf(std::monostate&) { return nullptr; }

// Prepares the search of the members' patterns in `file` (`length` bytes).
// False when the file cannot be read.
bool StartSet(SetState& state, std::FILE* file, std::int64_t length,
              std::span<const SetMember> members);

// Member i on the file as the members before it leave it, in two steps:
// where it is found (kApplies: found, and its bytes are not there yet),
// then the write stage on the patched file, which may refuse it. `again`
// asks for the pattern's second place too.
MemberOutcome FindMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                         bool again);
void ApplyMember(SetState& state, const SetMember& member, MemberOutcome& outcome);
// Both steps.
MemberOutcome WeighMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                          bool again);

// What the members wrote, written to the file: gives the write stage's result.
WriteResult WriteSet(SetState& state, const TargetAccess& target);
