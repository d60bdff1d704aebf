// Finding a pattern in a block of memory: fast where the pattern holds a byte
// that is rare in the data, and linear in the block's length on any data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "description.hpp"

// The longest pattern searched for: a whole line of bytes. A build that
// only searches for patterns of its own making, in little memory, sets
// fewer, and longer ones are then not searched for.
#if !defined(PATCH_LONGEST_PATTERN)
#define PATCH_LONGEST_PATTERN 300
#endif
inline constexpr std::size_t kLongestPattern = PATCH_LONGEST_PATTERN;
static_assert(kLongestPattern <= kTextBufferSize);

// The linear scan keeps one bit per pattern byte.
inline constexpr std::size_t kMaxStateWords = (kLongestPattern + 63) / 64;

// How much more the candidate checks may cost than a linear scan of the
// bytes they have passed before the linear scan takes over; counted in
// bytes of linear scanning.
inline constexpr std::size_t kPrefilterBudget = 4096;

// The vector instructions the search uses; every choice gives the same
// answers. The paths for one processor's instructions are in a file of
// their own (scan_x86.cpp), and are chosen once, when a search is planned.
enum class Vectors { kNone, kSse2, kAvx2 };

// The best this processor has.
Vectors BestVectors();

struct SearchPlan;

// Two literal places of the pattern: a place in the data that holds both
// their bytes at their distances is a candidate, then checked against the
// whole pattern. With a single literal byte the two are the same place.
struct CandidatePair {
  std::size_t anchor = 0;
  std::size_t second = 0;
};

// The two steps that vector instructions speed up. The first place from
// `start` on, and before `end`, that holds the pair's two bytes at their
// distances, `end` when there is none; the lowest match that starts at
// `from` or later.
using NextCandidateStep = std::size_t (*)(const SearchPlan& plan, CandidatePair pair,
                                          std::span<const unsigned char> window,
                                          std::size_t start, std::size_t end);
using LinearScanStep = std::optional<std::size_t> (*)(const SearchPlan& plan,
                                                      std::span<const unsigned char> window,
                                                      std::size_t from);

struct SearchPlan {
  std::span<const unsigned char> pattern;
  // The steps for the vector instructions the plan was made for.
  NextCandidateStep nextCandidate = nullptr;
  LinearScanStep linearScan = nullptr;
  // The pair whose bytes are rarest in executables and data.
  CandidatePair pair;
  // The linear scan's state: its words, the places before the pattern that
  // make its last byte fall into the last word, and for each byte value the
  // places that do not accept it.
  std::size_t stateWords = 0;
  std::size_t lead = 0;
  std::array<std::array<std::uint64_t, kMaxStateWords>, 256> rejects{};
};

// Prepares `plan` for a pattern of 2 to 300 bytes, which it keeps referring
// to, searched with `vectors` (at most BestVectors()). The first byte is
// literal; every later 2E matches any byte.
void PlanSearch(std::span<const unsigned char> pattern, SearchPlan& plan,
                Vectors vectors = BestVectors());

// The lowest place in `window` where the whole pattern matches. `budget`
// only moves the switch to the linear scan; the answer never depends on it.
std::optional<std::size_t> FindFirst(const SearchPlan& plan,
                                     std::span<const unsigned char> window,
                                     std::size_t budget = kPrefilterBudget);
