#include "sets/apply_set.hpp"

#include <algorithm>

namespace {

// What the write stage of the whole set writes; one set is applied at a
// time in a process.
std::array<WrittenBytes, kMostPatchedStretches> setWrites;

// Member i's pattern is pattern 2i of the search, its pattern with the
// patch laid over it 2i + 1.
std::size_t PatternId(std::size_t member, bool laidOver) { return 2 * member + (laidOver ? 1 : 0); }

// The pattern with the patch's bytes laid over it where the two meet, or
// nothing where they do not.
std::optional<std::array<unsigned char, kMostLineBytes>> LaidOver(const SetMember& member) {
  std::array<unsigned char, kMostLineBytes> laid = member.pattern;
  bool meet = false;
  for (std::size_t k = 0; k < member.patchLength; ++k) {
    const std::int64_t at = std::int64_t{member.offset} + static_cast<std::int64_t>(k);
    if (at < 0 || at >= member.patternLength) continue;
    laid[static_cast<std::size_t>(at)] = member.patch[k];
    meet = true;
  }
  if (!meet) return std::nullopt;
  return laid;
}

bool Searchable(const SetMember& member) {
  return member.usable && member.patternLength >= 2 && member.patternLength <= kLongestPattern;
}

FoundPlaces Find(SetState& state, std::size_t id, std::span<const unsigned char> pattern,
                 bool again) {
  if constexpr (kSetSweeps) {
    if (SetSearch* search = SweepOf(state.search)) {
      return FindSetPattern(*search, state.patched, id, state.threads, again);
    }
  }
  return SearchPatched(state.patched, pattern, state.threads, again);
}

// Whether the patched file already holds `bytes` at `at`.
bool Holds(const PatchedFile& patched, std::int64_t at, std::span<const unsigned char> bytes) {
  std::array<unsigned char, kMostLineBytes> there{};
  const auto here = std::span(there).first(bytes.size());
  return at >= 0 && PatchedReadAt(patched, at, here) == here.size() &&
         std::equal(bytes.begin(), bytes.end(), here.begin());
}

}  // namespace

bool Fails(MemberVerdict verdict) {
  return verdict != MemberVerdict::kApplies && verdict != MemberVerdict::kAlreadyThere;
}

bool StartSet(SetState& state, std::FILE* file, std::int64_t length,
              std::span<const SetMember> members) {
  StartPatchedFile(state.patched, file, length);
  SetSearch* sweep = SweepOf(state.search);
  if constexpr (kSetSweeps) {
    SetSearch& search = *sweep;
    StartSetSearch(search);
    // A few patterns are each found sooner alone.
    const bool sweeps = members.size() >= kSweptFrom;
    if (sweeps && !SampleSetFile(search, state.patched)) return false;
    for (const SetMember& member : members) {
      const bool searchable = Searchable(member);
      AddSetPattern(search, searchable ? member.Pattern() : std::span<const unsigned char>());
      const auto laid = LaidOver(member);
      AddSetPattern(search, searchable && laid
                                ? std::span<const unsigned char>(*laid).first(member.patternLength)
                                : std::span<const unsigned char>());
    }
    if (sweeps) return SweepSetPatterns(search, state.patched, state.threads);
  }
  return true;
}

MemberOutcome FindMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                         bool again) {
  const SetMember& member = members[i];
  MemberOutcome outcome;
  outcome.patchLength = member.patchLength;
  if (!member.usable || !Searchable(member)) {
    outcome.verdict = member.usable ? MemberVerdict::kBadLength : MemberVerdict::kUnusable;
    return outcome;
  }
  const FoundPlaces found = Find(state, PatternId(i, false), member.Pattern(), again);
  if (found.first) {
    outcome.found = *found.first;
    outcome.again = found.second;
    outcome.place = outcome.found + member.offset;
    outcome.verdict = Holds(state.patched, outcome.place, member.Patch())
                          ? MemberVerdict::kAlreadyThere
                          : MemberVerdict::kApplies;
    return outcome;
  }
  const auto laid = LaidOver(member);
  if (!laid) return outcome;
  const FoundPlaces there =
      Find(state, PatternId(i, true), std::span(*laid).first(member.patternLength), again);
  if (!there.first) return outcome;
  outcome.verdict = MemberVerdict::kAlreadyThere;
  outcome.laidOver = true;
  outcome.found = *there.first;
  outcome.again = there.second;
  outcome.place = outcome.found + member.offset;
  return outcome;
}

void ApplyMember(SetState& state, const SetMember& member, MemberOutcome& outcome) {
  TextBuffer held{};
  outcome.written = WriteBytesStage(PatchedAccess(state.patched), outcome.found, member.offset,
                                    member.Patch(), held);
  if (outcome.written.failure) {
    // A file in memory takes every write that fits in it.
    outcome.verdict = outcome.written.failure == WriteFailure::kPatchWrite
                          ? MemberVerdict::kTooLarge
                          : MemberVerdict::kRefused;
    return;
  }
  if constexpr (kSetSweeps) {
    NoteSetWrite(*SweepOf(state.search), state.patched, outcome.place,
                 outcome.place + static_cast<std::int64_t>(member.patchLength));
  }
}

MemberOutcome WeighMember(SetState& state, std::span<const SetMember> members, std::size_t i,
                          bool again) {
  MemberOutcome outcome = FindMember(state, members, i, again);
  if (outcome.verdict == MemberVerdict::kApplies) ApplyMember(state, members[i], outcome);
  return outcome;
}

WriteResult WriteSet(SetState& state, const TargetAccess& target) {
  PatchedFile& patched = state.patched;
  // The file's own bytes under the stretches are kept in the pool's free
  // half, which holds as many as the stretches do.
  const std::span<unsigned char> held = PackedFreeRoom(patched);
  for (std::size_t i = 0; i < patched.count; ++i) {
    setWrites[i] = {patched.stretches[i].at, StretchBytes(patched, patched.stretches[i])};
  }
  return WriteStretches(target, std::span(setWrites).first(patched.count), held);
}
