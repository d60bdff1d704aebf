// Finding a pattern in a block of memory: fast where the pattern holds a byte
// that is rare in the data, and linear in the block's length on any data.
// Three ways, each taking over where the one before costs more than it
// saves: candidates for a pair of the pattern's bytes, each compared in
// full; the pattern's longest literal run, found by a two-way search that
// skips ahead; a linear scan that takes every byte in turn, bit-parallel
// (Shift-Or) or, for patterns of few literal bytes, by masks of the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "apply/description.hpp"

// Patterns longer than kLongestPattern are not searched for.

// The linear scan keeps one bit per pattern byte.
inline constexpr std::size_t kMaxStateWords = (kLongestPattern + 63) / 64;

// How much more the comparisons of candidates may cost than the bytes they
// have passed before the next way takes over; counted in bytes compared.
inline constexpr std::size_t kPrefilterBudget = 4096;

// A literal run shorter than this is not searched for on its own: it would
// skip too little.
inline constexpr std::size_t kLongRun = 16;

// The vector instructions the search uses; every choice gives the same
// answers. The paths for one processor's instructions are in a file of
// their own (scan_x86.cpp), and are chosen once, when a search is planned.
enum class Vectors { kNone, kSse2, kAvx2 };

// The best this processor has.
Vectors BestVectors();

struct SearchPlan;

// Two literal places of the pattern: a place in the data that holds both
// their bytes at their distances is a candidate, then checked against the
// whole pattern, first over the stretch of StretchWidth bytes from
// `stretch` around the anchor. With a single literal byte the two are the
// same place.
struct CandidatePair {
  std::size_t anchor = 0;
  std::size_t second = 0;
  std::size_t stretch = 0;
};

// As many bytes as one vector compare holds: 32, 16, or the whole of a
// shorter pattern.
constexpr std::size_t StretchWidth(std::size_t length) {
  return length >= 32 ? 32 : length >= 16 ? 16 : length;
}

// A candidate step gives up checking stretches after this many failed.
inline constexpr std::size_t kMostStretchFailures = 16;

// The three steps that vector instructions speed up. The first candidate
// from `start` on, and before `end`, that its stretch does not rule out (a
// step may leave that check to the caller), counting those it does rule
// out in `failures` and checking no more once there are
// kMostStretchFailures; `end` when there is none. The lowest match that
// starts at `from` or later. The first place from `from` on, and before
// `to`, where `data` differs from `pattern`, a 2E in `pattern` matching
// anything when `wildcards` is set; `to` when there is none.
using NextCandidateStep = std::size_t (*)(const SearchPlan& plan, CandidatePair pair,
                                          std::span<const unsigned char> window,
                                          std::size_t start, std::size_t end,
                                          std::size_t& failures);
using LinearScanStep = std::optional<std::size_t> (*)(const SearchPlan& plan,
                                                      std::span<const unsigned char> window,
                                                      std::size_t from);
using FirstMismatchStep = std::size_t (*)(const unsigned char* data,
                                          const unsigned char* pattern, std::size_t from,
                                          std::size_t to, bool wildcards);

// The longest stretch of the pattern without a wildcard, and what the
// two-way search needs to find it: where it splits into a left and a right
// half, the period that a mismatch lets it move by, whether the run repeats
// with that period, and for each byte value how far the run can move when
// that byte is under its last place.
struct LiteralRun {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t split = 0;
  std::size_t period = 0;
  bool periodic = false;
  std::array<std::uint16_t, 256> shifts{};
  static_assert(kLongestPattern <= 0xFFFF, "every shift fits its 16 bits");
};

// What the small search keeps of the literal run: nothing.
struct NoLiteralRun {
  static constexpr std::size_t length = 0;
};

// The masks scan, the linear scan for patterns of few distinct literal
// bytes (such as 81 and a wildcard by turns): a place of the data matches
// where every literal place of the pattern holds its byte. For each
// distinct byte, a mask of the data marks where it is: a byte for each
// place (FF or 00) in the portable steps, a bit in the vector steps. Read
// at each literal place's distance and ANDed, the masks answer 8 places
// at once in the one and 128 or 256 in the others, whatever the data.
// Places the same distance apart are paired first, and the pairs paired
// again: a mask ANDed with itself moved by that distance stands for both,
// so that 50 places by turns cost four reads of a mask, not fifty. The
// masks are made for kMaskChunk places at a time (kBitChunk in bits).
inline constexpr std::size_t kMostMaskBytes = 4;
inline constexpr std::size_t kMostMasks = 8;
inline constexpr std::size_t kMostMaskPlaces = 64;
inline constexpr std::size_t kMostMaskTerms = 16;
inline constexpr std::size_t kMaskChunk = 2048;
// The vector steps keep a bit for each place, not a byte, and take more
// places at a time.
inline constexpr std::size_t kBitChunk = 8192;
// A mask holds a chunk's places, a pattern's length past them, and room
// for the farthest read past that: a pair's distance and a vector's width.
inline constexpr std::size_t kMaskBytes = kMaskChunk + 2 * kLongestPattern + 32;

// Mask `mask` ANDed with itself `apart` places on.
struct MaskPair {
  std::uint8_t mask = 0;
  std::uint16_t apart = 0;
};

struct MaskPlan {
  std::size_t bytes = 0;  // distinct literal bytes; none: the scan does not suit
  std::array<unsigned char, kMostMaskBytes> byte{};
  std::size_t pairs = 0;  // the masks after the bytes' own
  std::array<MaskPair, kMostMasks - 1> pair{};
  std::size_t terms = 0;  // what each place reads: a mask, at a distance
  std::array<std::uint16_t, kMostMaskTerms> place{};
  std::array<std::uint8_t, kMostMaskTerms> mask{};
};

struct NoMaskPlan {
  static constexpr std::size_t bytes = 0;
  static constexpr std::size_t pairs = 0;
};

struct SearchPlan {
  std::span<const unsigned char> pattern;
  // The steps for the vector instructions the plan was made for.
  NextCandidateStep nextCandidate = nullptr;
  LinearScanStep linearScan = nullptr;
  FirstMismatchStep firstMismatch = nullptr;
  // The pair whose bytes are rarest in executables and data.
  CandidatePair pair;
  [[no_unique_address]] std::conditional_t<kSmallSearch, NoLiteralRun, LiteralRun> run;
  [[no_unique_address]] std::conditional_t<kSmallSearch, NoMaskPlan, MaskPlan> masks;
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
