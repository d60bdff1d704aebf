#include "scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define PATCH_X86_VECTORS 1
#endif

namespace {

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

// A candidate costs a restart of the candidate scan and a few compares even
// when it fails at once: about as much as this many bytes of linear scanning.
constexpr std::size_t kCandidateCost = 16;

bool IsLiteral(std::span<const unsigned char> pattern, std::size_t i) {
  return i == 0 || pattern[i] != kWildcard;
}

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

template <typename Rank>
CandidatePair RarestPair(std::span<const unsigned char> pattern, Rank rank) {
  const std::size_t anchor = RarestLiteral(pattern, pattern.size(), rank);
  return {anchor, RarestLiteral(pattern, anchor, rank)};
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

// Whether the pattern matches `candidate` (as many bytes as the pattern);
// adds what the check cost to `work`.
bool CandidateMatches(const SearchPlan& plan,
                      std::span<const unsigned char> candidate,
                      std::size_t& work) {
  const auto pattern = plan.pattern;
  work += kCandidateCost;
  if (candidate[0] != pattern[0]) return false;
  std::size_t i = 1;
  while (i < pattern.size() && (pattern[i] == kWildcard || pattern[i] == candidate[i])) {
    ++i;
  }
  work += i;
  return i == pattern.size();
}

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

template <std::size_t kWords>
inline void Feed(ShiftOrState<kWords>& state,
                 const std::array<std::uint64_t, kMaxStateWords>& rejects) {
  const std::uint64_t wrapped = state[kWords - 1] << 1;
  for (std::size_t w = kWords - 1; w > 0; --w) state[w] = state[w - 1] | rejects[w];
  state[0] = wrapped | rejects[0];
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

#if PATCH_X86_VECTORS
// The words of a state in the lanes of one vector register.
template <std::size_t kWords>
__attribute__((target("avx2"))) inline __m256i FeedAvx2(
    __m256i state, const std::array<std::uint64_t, kMaxStateWords>& rejects) {
  // Lane w takes lane w - 1, lane 0 the last used lane; lanes past the
  // state's words keep what they had.
  constexpr int kRotate = kWords == 2   ? _MM_SHUFFLE(3, 2, 0, 1)
                          : kWords == 3 ? _MM_SHUFFLE(3, 1, 0, 2)
                                        : _MM_SHUFFLE(2, 1, 0, 3);
  const __m256i moved = _mm256_permute4x64_epi64(state, kRotate);
  const __m256i stepped = _mm256_blend_epi32(moved, _mm256_slli_epi64(moved, 1), 0x03);
  return _mm256_or_si256(
      stepped, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rejects.data())));
}

constexpr std::size_t kVectorStreams = 12;

// ShiftOr for patterns of 65 to 256 bytes, in vector registers. A copy of
// ShiftOr's loop rather than a shared template: code that holds vector
// values must itself be compiled for AVX2, and the scalar scan must not be.
template <std::size_t kWords>
__attribute__((target("avx2"))) std::optional<std::size_t> ShiftOrAvx2(
    const SearchPlan& plan, std::span<const unsigned char> window, std::size_t from) {
  const std::size_t length = plan.pattern.size();
  alignas(32) std::array<std::uint64_t, 4> completeWords{};
  completeWords[kWords - 1] = CompleteBit<kWords>(plan);
  const __m256i completeBit =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(completeWords.data()));
  alignas(32) std::array<std::uint64_t, 4> startWords{};
  std::copy_n(StartState<kWords>(plan).begin(), kWords, startWords.begin());
  const __m256i start = _mm256_load_si256(reinterpret_cast<const __m256i*>(startWords.data()));

  const auto [share, steps, rest, parts] =
      SplitIntoStreams<kVectorStreams>(window, from, length);
  __m256i states[kVectorStreams];  // std::array would drop the vector's alignment
  for (__m256i& state : states) state = start;
  std::array<std::optional<std::size_t>, kVectorStreams> found{};
  for (std::size_t i = 0; i < steps; ++i) {
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < kVectorStreams; ++k) {
      states[k] = FeedAvx2<kWords>(states[k], plan.rejects[parts[k][i]]);
      all = _mm256_and_si256(all, states[k]);
    }
    if (_mm256_testc_si256(all, completeBit) != 0) continue;
    for (std::size_t k = 0; k < kVectorStreams; ++k) {
      if (!found[k] && _mm256_testc_si256(states[k], completeBit) == 0) {
        found[k] = from + k * share + i + 1 - length;
      }
    }
    if (found[0]) return found[0];
  }
  for (const auto& first : found) {
    if (first) return first;
  }
  __m256i& last = states[kVectorStreams - 1];
  for (std::size_t i = rest; i < window.size(); ++i) {
    last = FeedAvx2<kWords>(last, plan.rejects[window[i]]);
    if (_mm256_testc_si256(last, completeBit) == 0) return i + 1 - length;
  }
  return std::nullopt;
}

#endif

std::optional<std::size_t> LinearScan(const SearchPlan& plan,
                                      std::span<const unsigned char> window,
                                      std::size_t from) {
#if PATCH_X86_VECTORS
  if (plan.vectors == Vectors::kAvx2) {
    switch (plan.stateWords) {
      case 2: return ShiftOrAvx2<2>(plan, window, from);
      case 3: return ShiftOrAvx2<3>(plan, window, from);
      case 4: return ShiftOrAvx2<4>(plan, window, from);
      default: break;
    }
  }
#endif
  switch (plan.stateWords) {
    case 1: return ShiftOr<1>(plan, window, from);
    case 2: return ShiftOr<2>(plan, window, from);
    case 3: return ShiftOr<3>(plan, window, from);
    case 4: return ShiftOr<4>(plan, window, from);
    default: return ShiftOr<kMaxStateWords>(plan, window, from);
  }
}

// The first place from `start` on, and before `end`, that holds the anchor
// byte and the second byte at their distances; `end` when there is none.
// Without the x86 vector paths, and for their last few places: memchr finds
// the anchor byte, which the C library does with the processor's own
// vectors where it has them.
std::size_t NextCandidatePortable(const SearchPlan& plan, CandidatePair pair,
                                  std::span<const unsigned char> window,
                                  std::size_t start, std::size_t end) {
  const unsigned char anchorByte = plan.pattern[pair.anchor];
  const unsigned char secondByte = plan.pattern[pair.second];
  const unsigned char* const anchors = window.data() + pair.anchor;
  while (start < end) {
    const void* hit = std::memchr(anchors + start, anchorByte, end - start);
    if (hit == nullptr) return end;
    start = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - anchors);
    if (window[start + pair.second] == secondByte) return start;
    ++start;
  }
  return end;
}

#if PATCH_X86_VECTORS
// Every load below reads bytes start + anchor (or second) up to 63 further,
// all before start + pattern length <= window size.

// Marks the places among the 32 from `at` that hold both bytes.
__attribute__((target("avx2"))) inline __m256i PairsAvx2(
    CandidatePair pair, const unsigned char* at, __m256i anchorBytes,
    __m256i secondBytes) {
  const auto* anchors = reinterpret_cast<const __m256i*>(at + pair.anchor);
  const auto* seconds = reinterpret_cast<const __m256i*>(at + pair.second);
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(anchors), anchorBytes),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(seconds), secondBytes));
}

__attribute__((target("avx2"))) std::size_t NextCandidateAvx2(
    const SearchPlan& plan, CandidatePair pair, std::span<const unsigned char> window,
    std::size_t start, std::size_t end) {
  const __m256i anchorBytes = _mm256_set1_epi8(static_cast<char>(plan.pattern[pair.anchor]));
  const __m256i secondBytes = _mm256_set1_epi8(static_cast<char>(plan.pattern[pair.second]));
  for (; start + 64 <= end; start += 64) {
    const unsigned char* at = window.data() + start;
    const __m256i low = PairsAvx2(pair, at, anchorBytes, secondBytes);
    const __m256i high = PairsAvx2(pair, at + 32, anchorBytes, secondBytes);
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any) == 0) {
      const std::uint64_t hits =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
          std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
      return start + static_cast<std::size_t>(std::countr_zero(hits));
    }
  }
  return NextCandidatePortable(plan, pair, window, start, end);
}

std::size_t NextCandidateSse2(const SearchPlan& plan, CandidatePair pair,
                              std::span<const unsigned char> window,
                              std::size_t start, std::size_t end) {
  const __m128i anchorBytes = _mm_set1_epi8(static_cast<char>(plan.pattern[pair.anchor]));
  const __m128i secondBytes = _mm_set1_epi8(static_cast<char>(plan.pattern[pair.second]));
  for (; start + 16 <= end; start += 16) {
    const auto* anchors = reinterpret_cast<const __m128i*>(window.data() + start + pair.anchor);
    const auto* seconds = reinterpret_cast<const __m128i*>(window.data() + start + pair.second);
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(anchors), anchorBytes),
                      _mm_cmpeq_epi8(_mm_loadu_si128(seconds), secondBytes))));
    if (hits != 0) return start + static_cast<std::size_t>(std::countr_zero(hits));
  }
  return NextCandidatePortable(plan, pair, window, start, end);
}

#endif

std::size_t NextCandidate(const SearchPlan& plan, CandidatePair pair,
                          std::span<const unsigned char> window, std::size_t start,
                          std::size_t end) {
  switch (plan.vectors) {
#if PATCH_X86_VECTORS
    case Vectors::kAvx2: return NextCandidateAvx2(plan, pair, window, start, end);
    case Vectors::kSse2: return NextCandidateSse2(plan, pair, window, start, end);
#endif
    default: return NextCandidatePortable(plan, pair, window, start, end);
  }
}

}  // namespace

Vectors BestVectors() {
#if PATCH_X86_VECTORS
  static const Vectors best = __builtin_cpu_supports("avx2") ? Vectors::kAvx2 : Vectors::kSse2;
  return best;
#else
  return Vectors::kNone;
#endif
}

void PlanSearch(std::span<const unsigned char> pattern, SearchPlan& plan) {
  plan.pattern = pattern;
  plan.vectors = BestVectors();
  plan.pair = RarestPair(pattern, [](unsigned char b) { return kByteRank[b]; });
  const std::size_t words = (pattern.size() + 63) / 64;
  plan.stateWords = words;
  plan.lead = (words - pattern.size() % words) % words;
  for (unsigned b = 0; b < 256; ++b) {
    plan.rejects[b].fill(~std::uint64_t{0});
    for (std::size_t place = 0; place < plan.lead + pattern.size(); ++place) {
      const std::size_t j = place - plan.lead;  // wraps for the lead places
      if (place < plan.lead || pattern[j] == b || !IsLiteral(pattern, j)) {
        plan.rejects[b][place % words] &= ~(std::uint64_t{1} << (place / words));
      }
    }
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
  std::size_t work = 0;
  for (std::size_t start = NextCandidate(plan, pair, window, 0, end); start < end;
       start = NextCandidate(plan, pair, window, start + 1, end)) {
    if (CandidateMatches(plan, window.subspan(start, length), work)) return start;
    if (work <= start || work - start <= budget) continue;
    // Candidates this dense cost more than they save. Once, another pair
    // may do better on this data, with a budget of its own; the cost stays
    // linear.
    const std::size_t sampled = std::min(start + length, kSampleBytes);
    const auto rarer =
        switched ? std::nullopt
                 : PairRarerIn(plan, window.subspan(start + length - sampled, sampled));
    if (!rarer) return LinearScan(plan, window, start + 1);
    pair = *rarer;
    switched = true;
    work = start;
  }
  return std::nullopt;
}
