#include "apply/scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "apply/scan_parts.hpp"

namespace {

using scan::CandidateMatches;
using scan::IsLiteral;
using scan::Meter;

// How common each byte value is in x86 program code (16-bit DOS code and
// today's 64-bit code) mixed with text: 0 for the rarest, 255 for the
// commonest. Counted once over such files; only the order matters.
constexpr std::array<unsigned char, 256> kByteRank = {
    255, 240, 232, 224, 210, 195, 204, 206, 228, 176, 236, 178,  96, 108, 144, 222,  // 0_
    208, 105,  79,  83,  88,  85,  77,  66, 136,  63,  68,  59,  62,  70, 164, 190,  // 1_
    254, 163, 191, 102, 250,  78, 155, 106, 184, 117, 112, 148, 111, 154, 235, 227,  // 2_
    219, 207, 158, 203, 114, 110, 116, 104, 152, 127, 119, 113, 225, 220, 200,  47,  // 3_
    143, 212, 122, 123, 216, 171, 189, 179, 253, 217,  80,  81, 229, 120, 192, 186,  // 4_
    213, 150, 197, 205, 218, 193, 173, 172, 183, 160, 146, 187, 201, 202, 149, 214,  // 5_
    115, 243, 177, 237, 231, 252, 215, 211, 221, 241,  94, 103, 239, 226, 242, 246,  // 6_
    230,  60, 245, 248, 251, 238, 151, 109, 121, 167,  65,  89, 100,  82,  57,  46,  // 7_
    198,  91,  33, 223, 180, 118,  64,  38, 175, 249, 135, 244, 188, 209, 142,  44,  // 8_
    107,   4,  28,   9,  97,  19,   5,   0,  61,   7, 124,  24,  90,   1,  17,  12,  // 9_
    181, 133, 131, 130,  41,  21,  13,   3,  71,  16,  15,   6,  51,   2,  10,  18,  // A_
    170, 132, 128, 125, 162, 129, 159, 138, 169, 156, 147, 153, 174, 134, 145, 166,  // B_
    137,  98, 165, 199,  99,  52, 168, 185,  86,  75, 141, 139, 233, 126,  32,  37,  // C_
     95, 161,  67,  39,  20,  25,  27,  31,  76,  56,  29,  73,  11,   8,  35,  58,  // D_
    101,  48, 140,  26,  50,  69,  40,  45, 234, 182,  23, 194,  72,  42,  34,  53,  // E_
     93,  30,  36,  43,  22,  14,  74, 157,  87,  55,  49,  54,  84,  92, 196, 247,  // F_
};

// What a candidate costs besides its comparisons, counted in bytes
// compared: a restart of the scan that finds it.
constexpr std::size_t kCandidateCost = 32;
// A candidate whose stretch failed inside the candidate step costs less.
constexpr std::size_t kStretchFailureCost = 16;
// The literal place whose byte has the lowest rank, skipping `other`;
// `other` when there is no such place.
template <typename Rank>
std::size_t RarestLiteral(std::span<const unsigned char> pattern, std::size_t other,
                          Rank rank) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i == other || !IsLiteral(pattern, i)) continue;
    if (!best || rank(pattern[i]) < rank(pattern[*best])) best = i;
  }
  return best.value_or(other);
}

// Where the first stretch compared starts for `anchor`: around the rarest
// byte, where the data is least like the rest of the pattern, a mismatch
// is likeliest.
std::size_t FirstStretchFor(std::span<const unsigned char> pattern, std::size_t anchor) {
  const std::size_t width = StretchWidth(pattern.size());
  return std::min(anchor - std::min(anchor, width / 2), pattern.size() - width);
}

template <typename Rank>
CandidatePair RarestPair(std::span<const unsigned char> pattern, Rank rank) {
  const std::size_t anchor = RarestLiteral(pattern, pattern.size(), rank);
  return {anchor, RarestLiteral(pattern, anchor, rank), FirstStretchFor(pattern, anchor)};
}

// How many bytes before a dense run of candidates are counted to pick
// another pair.
constexpr std::size_t kSampleBytes = 4096;
static_assert(kSampleBytes <= 0xFFFF);

// The pair whose bytes are rarest in `seen`, data where the planned pair
// came densely (the fixed table guessed wrong for this data); ties go by
// the table. Nothing unless its anchor byte is under a quarter as common
// there as the planned anchor's, which makes another try worth its cost.
std::optional<CandidatePair> PairRarerIn(const SearchPlan& plan,
                                         std::span<const unsigned char> seen) {
  std::array<std::uint16_t, 256> counts{};  // of at most kSampleBytes
  for (const unsigned char b : seen) ++counts[b];
  const CandidatePair pair = RarestPair(plan.pattern, [&counts](unsigned char b) {
    return std::uint32_t{counts[b]} << 8 | kByteRank[b];
  });
  const auto countAt = [&](std::size_t place) {
    return std::uint32_t{counts[plan.pattern[place]]};
  };
  if (countAt(pair.anchor) * 4 >= countAt(plan.pair.anchor)) return std::nullopt;
  return pair;
}

}  // namespace

namespace scan {

bool IsLiteral(std::span<const unsigned char> pattern, std::size_t i) {
  return i == 0 || pattern[i] != kWildcard;
}

// Whether the pattern matches at `candidate` (as many bytes as the pattern);
// adds the bytes compared to `work`. A candidate step has already compared
// its stretch where it could.
bool CandidateMatches(const SearchPlan& plan, const unsigned char* candidate,
                      std::size_t& work) {
  const auto pattern = plan.pattern;
  ++work;
  if (candidate[0] != pattern[0]) return false;  // literal, whatever it is
  const std::size_t mismatch =
      plan.firstMismatch(candidate, pattern.data(), 1, pattern.size(), true);
  work += mismatch;
  return mismatch == pattern.size();
}

// Bytes compared a machine word at a time; a 2E in the pattern matches
// anything when `wildcards` is set.
std::size_t FirstMismatchPortable(const unsigned char* data, const unsigned char* pattern,
                                  std::size_t from, std::size_t to, bool wildcards) {
  const auto bytewise = [&] {
    for (; from < to; ++from) {
      if (data[from] != pattern[from] && !(wildcards && pattern[from] == kWildcard)) break;
    }
    return from;
  };
  if (kSmallSearch || to - from < sizeof(std::size_t)) return bytewise();
  using Word = std::size_t;
  constexpr Word kLow = ~Word{0} / 0xFF;  // 01 in every byte
  constexpr Word kHigh = kLow << 7;       // 80 in every byte
  // 80 in each byte of `x` that is 0, and nothing else.
  const auto zeroBytes = [](Word x) { return ~(((x & ~kHigh) + ~kHigh) | x | ~kHigh); };
  const auto mismatches = [&](std::size_t at) {
    Word d;
    Word p;
    std::memcpy(&d, data + at, sizeof d);
    std::memcpy(&p, pattern + at, sizeof p);
    const Word differ = ~zeroBytes(d ^ p) & kHigh;
    return wildcards ? differ & ~zeroBytes(p ^ (kLow * kWildcard)) : differ;
  };
  const auto firstOf = [](Word bits) {
    const int bit =
        std::endian::native == std::endian::little ? std::countr_zero(bits) : std::countl_zero(bits);
    return static_cast<std::size_t>(bit) / 8;
  };
  for (; from + sizeof(Word) <= to; from += sizeof(Word)) {
    if (const Word bits = mismatches(from)) return from + firstOf(bits);
  }
  // The last word overlaps bytes already found equal.
  if (from < to) {
    const std::size_t last = to - sizeof(Word);
    if (const Word bits = mismatches(last)) return last + firstOf(bits);
  }
  return to;
}

template <std::size_t kWords>
inline void Feed(ShiftOrState<kWords>& state,
                 const std::array<std::uint64_t, kMaxStateWords>& rejects) {
  const std::uint64_t wrapped = state[kWords - 1] << 1;
  for (std::size_t w = kWords - 1; w > 0; --w) state[w] = state[w - 1] | rejects[w];
  state[0] = wrapped | rejects[0];
}

// Independent streams over consecutive parts of the window keep the
// processor busy where one state's chain of steps would not.
constexpr std::size_t kStreams = 4;

// The lowest match that starts at `from` or later.
template <std::size_t kWords>
std::optional<std::size_t> ShiftOr(const SearchPlan& plan,
                                   std::span<const unsigned char> window,
                                   std::size_t from) {
  const std::size_t length = plan.pattern.size();
  const std::uint64_t completeBit = CompleteBit<kWords>(plan);
  const auto complete = [&](const ShiftOrState<kWords>& state) {
    return (state[kWords - 1] & completeBit) == 0;
  };
  const auto [share, steps, rest, parts] = SplitIntoStreams<kStreams>(window, from, length);
  std::array<ShiftOrState<kWords>, kStreams> states;
  states.fill(StartState<kWords>(plan));
  std::array<std::optional<std::size_t>, kStreams> found{};
  for (std::size_t i = 0; i < steps; ++i) {
    std::uint64_t anyComplete = ~std::uint64_t{0};
    for (std::size_t k = 0; k < kStreams; ++k) {
      Feed(states[k], plan.rejects[parts[k][i]]);
      anyComplete &= states[k][kWords - 1];
    }
    if ((anyComplete & completeBit) != 0) continue;
    for (std::size_t k = 0; k < kStreams; ++k) {
      if (!found[k] && complete(states[k])) found[k] = from + k * share + i + 1 - length;
    }
    if (found[0]) return found[0];
  }
  for (const auto& start : found) {
    if (start) return start;
  }
  auto& last = states[kStreams - 1];
  for (std::size_t i = rest; i < window.size(); ++i) {
    Feed(last, plan.rejects[window[i]]);
    if (complete(last)) return i + 1 - length;
  }
  return std::nullopt;
}

// The scan for the plan's number of state words, each number its own
// code, up to the most a pattern needs.
template <std::size_t kWords = 1>
std::optional<std::size_t> ShiftOrOfWidth(const SearchPlan& plan,
                                          std::span<const unsigned char> window,
                                          std::size_t from) {
  if constexpr (kWords < kMaxStateWords) {
    if (plan.stateWords == kWords) return ShiftOr<kWords>(plan, window, from);
    return ShiftOrOfWidth<kWords + 1>(plan, window, from);
  } else {
    return ShiftOr<kMaxStateWords>(plan, window, from);
  }
}

std::optional<std::size_t> LinearScanPortable(const SearchPlan& plan,
                                              std::span<const unsigned char> window,
                                              std::size_t from) {
  if constexpr (!kSmallSearch) {
    if (plan.masks.bytes != 0) return MaskScanPortable(plan, window, from);
  }
  return ShiftOrOfWidth(plan, window, from);
}

// Without vector paths, and for their last few places: memchr finds the
// anchor byte, which the C library does with the processor's own vectors
// where it has them.
std::size_t NextCandidatePortable(const SearchPlan& plan, CandidatePair pair,
                                  std::span<const unsigned char> window,
                                  std::size_t start, std::size_t end, std::size_t& failures) {
  const unsigned char anchorByte = plan.pattern[pair.anchor];
  const unsigned char secondByte = plan.pattern[pair.second];
  const unsigned char* const anchors = window.data() + pair.anchor;
  const std::size_t width = StretchWidth(plan.pattern.size());
  const std::size_t stretchEnd = pair.stretch + width;
  for (; start < end; ++start) {
    const void* hit = std::memchr(anchors + start, anchorByte, end - start);
    if (hit == nullptr) return end;
    start = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - anchors);
    if (window[start + pair.second] != secondByte) continue;
    if (kSmallSearch || failures == kMostStretchFailures ||
        FirstMismatchPortable(window.data() + start, plan.pattern.data(), pair.stretch,
                              stretchEnd, true) == stretchEnd) {
      return start;
    }
    ++failures;
  }
  return end;
}

}  // namespace scan

namespace {

// What follows the candidates from `from` on.
std::optional<std::size_t> FindAfterCandidates(const SearchPlan& plan,
                                               std::span<const unsigned char> window,
                                               std::size_t from,
                                               std::size_t budget) {
  if constexpr (!kSmallSearch) {
    if (plan.run.length >= kLongRun) return scan::FindThroughRun(plan, window, from, budget);
  }
  return plan.linearScan(plan, window, from);
}

}  // namespace

void PlanSearch(std::span<const unsigned char> pattern, SearchPlan& plan, Vectors vectors) {
  plan.pattern = pattern;
  const scan::Scanners scanners = scan::ScannersFor(vectors);
  plan.nextCandidate = scanners.nextCandidate;
  plan.linearScan = scanners.linearScan;
  plan.firstMismatch = scanners.firstMismatch;
  plan.pair = RarestPair(pattern, [](unsigned char b) { return kByteRank[b]; });
  if constexpr (!kSmallSearch) {
    scan::PlanRun(plan);
    scan::PlanMasks(plan);
  }
  const std::size_t words = (pattern.size() + 63) / 64;
  plan.stateWords = words;
  plan.lead = (words - pattern.size() % words) % words;
  for (auto& rejects : plan.rejects) rejects.fill(~std::uint64_t{0});
  for (std::size_t place = 0; place < plan.lead + pattern.size(); ++place) {
    const std::size_t j = place - plan.lead;  // wraps for the lead places
    const std::uint64_t accepts = ~(std::uint64_t{1} << (place / words));
    if (place >= plan.lead && IsLiteral(pattern, j)) {
      plan.rejects[pattern[j]][place % words] &= accepts;
      continue;
    }
    for (auto& rejects : plan.rejects) rejects[place % words] &= accepts;
  }
}

std::optional<std::size_t> FindFirst(const SearchPlan& plan,
                                     std::span<const unsigned char> window,
                                     std::size_t budget) {
  const std::size_t length = plan.pattern.size();
  if (window.size() < length) return std::nullopt;
  const std::size_t end = window.size() - length + 1;
  // Candidates come in order, so the first match found is the lowest.
  CandidatePair pair = plan.pair;
  bool switched = false;
  Meter meter{0, budget, 0};
  std::size_t failures = 0;
  for (std::size_t start = plan.nextCandidate(plan, pair, window, 0, end, failures);
       start < end; start = plan.nextCandidate(plan, pair, window, start + 1, end, failures)) {
    meter.work += kCandidateCost + failures * kStretchFailureCost;
    failures = 0;
    if (CandidateMatches(plan, window.data() + start, meter.work)) return start;
    if (!meter.Spent(start)) continue;
    // Candidates this dense cost more than they save. Once, another pair
    // may do better on this data, with a budget of its own; the cost stays
    // linear.
    const std::size_t sampled = std::min(start + length, kSampleBytes);
    const auto rarer =
        switched ? std::nullopt
                 : PairRarerIn(plan, window.subspan(start + length - sampled, sampled));
    if (!rarer) return FindAfterCandidates(plan, window, start + 1, budget);
    pair = *rarer;
    switched = true;
    meter = {start, budget, 0};
  }
  return std::nullopt;
}
