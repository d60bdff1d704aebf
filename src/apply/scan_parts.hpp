// What the portable search and the vector paths of one instruction set
// share: the linear scan's state and streams, the portable steps that a
// vector path falls back on for its last few places, and the ways after
// the candidates, which the tests also call on their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "apply/scan.hpp"

namespace scan {

// Bit-parallel Shift-Or: a place of the state is 0 while the pattern bytes
// up to that place end at the byte last fed. Pattern place p sits in word
// (p + lead) % kWords at bit (p + lead) / kWords, so that one step moves
// each word whole into the next and shifts only the last, wrapping into the
// first. The lead places before the pattern accept anything and start out
// active, so the pattern's last place falls into the last word and a match
// may begin at every byte.
template <std::size_t kWords>
using ShiftOrState = std::array<std::uint64_t, kWords>;

template <std::size_t kWords>
ShiftOrState<kWords> StartState(const SearchPlan& plan) {
  ShiftOrState<kWords> state;
  state.fill(~std::uint64_t{0});
  for (std::size_t w = 0; w < plan.lead; ++w) state[w] &= ~std::uint64_t{1};
  return state;
}

template <std::size_t kWords>
std::uint64_t CompleteBit(const SearchPlan& plan) {
  return std::uint64_t{1} << ((plan.pattern.size() - 1 + plan.lead) / kWords);
}

// The linear scan's streams over the window from `from` on: stream k owns
// the match starts from + k * share up to the next stream's first, and all
// run `steps` bytes in step. The last stream also owns the rest, which it
// scans alone from `rest` on.
template <std::size_t kCount>
struct Streams {
  std::size_t share;
  std::size_t steps;
  std::size_t rest;
  std::array<std::span<const unsigned char>, kCount> parts;
};

template <std::size_t kCount>
Streams<kCount> SplitIntoStreams(std::span<const unsigned char> window,
                                 std::size_t from, std::size_t length) {
  Streams<kCount> streams{};
  streams.share = (window.size() - length + 1 - from) / kCount;
  streams.steps = streams.share == 0 ? 0 : streams.share + length - 1;
  for (std::size_t k = 0; k < kCount; ++k) {
    streams.parts[k] = window.subspan(from + k * streams.share, streams.steps);
  }
  streams.rest = from + (kCount - 1) * streams.share + streams.steps;
  return streams;
}

// The portable steps.
std::size_t NextCandidatePortable(const SearchPlan& plan, CandidatePair pair,
                                  std::span<const unsigned char> window,
                                  std::size_t start, std::size_t end, std::size_t& failures);
std::optional<std::size_t> LinearScanPortable(const SearchPlan& plan,
                                              std::span<const unsigned char> window,
                                              std::size_t from);
std::size_t FirstMismatchPortable(const unsigned char* data, const unsigned char* pattern,
                                  std::size_t from, std::size_t to, bool wildcards);

// The masks scan of the plan, which must have masks (MaskPlan), portable
// and for each instruction set.
std::optional<std::size_t> MaskScanPortable(const SearchPlan& plan,
                                            std::span<const unsigned char> window,
                                            std::size_t from);
// Plans the masks scan where it suits the pattern.
void PlanMasks(SearchPlan& plan);

// The masks scan's walk over the window, the same for every instruction
// set: for each chunk of places, mark(bytes, count, masks) marks each
// distinct byte in `count` bytes of data, pair(masks, count) makes the
// pairs, and first(masks, starts) gives the first of `starts` places where
// every term agrees, or `starts`.
using Masks = std::array<std::array<unsigned char, kMaskBytes>, kMostMasks>;
// The vector steps' masks, a bit for each place (bit i % 64 of word i / 64),
// with room past a chunk for the farthest read: a pattern, a pair's
// distance, and two vectors.
inline constexpr std::size_t kBitMaskWords = (kBitChunk + 1024) / 64;
static_assert(kLongestPattern + 128 + 2 * 256 + 8 <= 1024);
using BitMasks = std::array<std::array<std::uint64_t, kBitMaskWords>, kMostMasks>;

// The plan's pairs, for `count` places, each from a mask before it.
void PairMasks(const MaskPlan& masks, std::size_t count, Masks& out);

template <typename MasksOf, std::size_t kChunk, typename Mark, typename Pair, typename First>
std::optional<std::size_t> MaskChunks(const SearchPlan& plan,
                                      std::span<const unsigned char> window, std::size_t from,
                                      const Mark& mark, const Pair& pair, const First& first) {
  const std::size_t length = plan.pattern.size();
  if (window.size() < length) return std::nullopt;
  const std::size_t starts = window.size() - length + 1;
  // Past a chunk's bytes the masks hold what an earlier chunk left, or
  // zeros: only places past the chunk's last read them, and those are not
  // taken.
  alignas(32) MasksOf masks{};
  for (std::size_t chunk = from; chunk < starts; chunk += kChunk) {
    const std::size_t count = std::min(kChunk, starts - chunk);
    const std::size_t bytes = count + length - 1;
    mark(window.data() + chunk, bytes, masks);
    pair(masks, bytes);
    if (const std::size_t found = first(masks, count); found < count) return chunk + found;
  }
  return std::nullopt;
}

// The plan's literal run: the pattern's longest, and its two-way search.
// With the small search there is none, and neither is defined (they are
// called only where kSmallSearch is false).
void PlanRun(SearchPlan& plan);
// The lowest match from `from` on, found through the plan's literal run
// (which must be there), until checking the run's finds costs `budget`
// bytes compared more than the bytes passed; the linear scan does the rest.
std::optional<std::size_t> FindThroughRun(const SearchPlan& plan,
                                          std::span<const unsigned char> window,
                                          std::size_t from, std::size_t budget);

bool IsLiteral(std::span<const unsigned char> pattern, std::size_t i);
// Whether the pattern matches at `candidate` (as many bytes as the pattern);
// adds the bytes compared to `work`. A candidate step has already compared
// its stretch where it could.
bool CandidateMatches(const SearchPlan& plan, const unsigned char* candidate,
                      std::size_t& work);

// How many bytes a way may compare for each byte it passes before the next
// way, which compares none but takes every byte or skips less, is faster.
constexpr std::size_t kComparedPerPassed = 4;

// The work a way has done since it took over, against the bytes it has
// passed since then.
struct Meter {
  std::size_t start = 0;
  std::size_t budget = 0;
  std::size_t work = 0;

  bool Spent(std::size_t at) const {
    const std::size_t passed = at - start;
    return work > budget && (work - budget) / kComparedPerPassed > passed;
  }
};


// The steps for `vectors`, which must be at most BestVectors(); defined by
// the one file of the processor's instruction set that the build picks.
struct Scanners {
  NextCandidateStep nextCandidate;
  LinearScanStep linearScan;
  FirstMismatchStep firstMismatch;
};
Scanners ScannersFor(Vectors vectors);

}  // namespace scan
