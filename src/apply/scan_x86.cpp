// The search's steps with x86-64 vector instructions: SSE2, which every
// x86-64 processor has, and AVX2 where the processor says so. Each gives
// the portable steps' answers.

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "apply/scan_parts.hpp"

namespace scan {

namespace {

// The words of a state in the lanes of one vector register.
template <std::size_t kWords>
__attribute__((target("avx2"))) inline __m256i FeedAvx2(
    __m256i state, const std::array<std::uint64_t, kMaxStateWords>& rejects) {
  // Lane w takes lane w - 1, lane 0 the last used lane; lanes past the
  // state's words keep what they had.
  constexpr int kRotate = kWords == 2   ? _MM_SHUFFLE(3, 2, 0, 1)
                          : kWords == 3 ? _MM_SHUFFLE(3, 1, 0, 2)
                                        : _MM_SHUFFLE(2, 1, 0, 3);
  // For three words the control (3, 1, 0, 2) sends lane 2 to lane 0, lane 0 to lane 1 and lane 1
  // to lane 2, and leaves lane 3 where it is. Most places thus reach the next pattern place
  // without any bit shift.
  const __m256i moved = _mm256_permute4x64_epi64(state, kRotate);
  // The blend's mask 0x03 picks 32-bit elements 0 and 1, which are lane 0, from the shifted copy.
  // Only that lane has wrapped round from the last word, so only it moves up a bit. The shift also
  // brings a 0 into bit 0, which makes the first place active again, so a match can begin at every
  // byte.
  const __m256i stepped = _mm256_blend_epi32(moved, _mm256_slli_epi64(moved, 1), 0x03);
  // A 1 in `rejects` ends every partial match that the byte does not fit; a 0 leaves the place as
  // it was. The load takes four words whatever kWords is. What gathers in the lanes past the
  // state's words does no harm, since completeBit is zero there.
  return _mm256_or_si256(
      stepped, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rejects.data())));
}

// Twelve states, with `all` and completeBit, take fourteen of the sixteen vector registers AVX2
// has, which leaves two for the temporaries of a step. More streams would push states out to
// memory.
constexpr std::size_t kVectorStreams = 12;

// ShiftOr for patterns of 65 to 256 bytes, in vector registers. A copy of
// ShiftOr's loop rather than a shared template: code that holds vector
// values must itself be compiled for AVX2, and the scalar scan must not be.
template <std::size_t kWords>
__attribute__((target("avx2"))) std::optional<std::size_t> ShiftOrAvx2(
    const SearchPlan& plan, std::span<const unsigned char> window, std::size_t from) {
  const std::size_t length = plan.pattern.size();
  // Only the last used lane gets a bit, as the pattern's last place falls into the last word. With
  // two words, 100 pattern bytes and a lead of 0, place 99 sits in word 99 % 2 = 1 at bit 99 / 2 =
  // 49.
  alignas(32) std::array<std::uint64_t, 4> completeWords{};
  completeWords[kWords - 1] = CompleteBit<kWords>(plan);
  const __m256i completeBit =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(completeWords.data()));
  alignas(32) std::array<std::uint64_t, 4> startWords{};
  // The temporary state lives until the end of this statement, so copying from its begin() is
  // sound. Lanes past kWords start as zeros and are never tested.
  std::copy_n(StartState<kWords>(plan).begin(), kWords, startWords.begin());
  const __m256i start = _mm256_load_si256(reinterpret_cast<const __m256i*>(startWords.data()));

  // The split subtracts unsigned sizes, so the window must hold at least one pattern from `from`
  // on. With 1211 bytes, a pattern of 100 and `from` 0 there are 1112 starts: share is 92, steps
  // is 92 + 99 = 191, and rest is 11 * 92 + 191 = 1203. A window with fewer starts than streams
  // gives share 0 and steps 0, and the last stream then scans everything from `from`.
  const auto [share, steps, rest, parts] =
      SplitIntoStreams<kVectorStreams>(window, from, length);
  __m256i states[kVectorStreams];  // std::array would drop the vector's alignment
  // Every stream starts with no partial match. A match that crosses into the next stream's share
  // is still seen whole, because each stream reads length - 1 bytes beyond its own starts.
  for (__m256i& state : states) state = start;
  std::array<std::optional<std::size_t>, kVectorStreams> found{};
  for (std::size_t i = 0; i < steps; ++i) {
    // A finished match shows as a 0 at the complete bit, so the AND of all states has a 0 there as
    // soon as any one stream has finished. One test then serves all the streams.
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < kVectorStreams; ++k) {
      states[k] = FeedAvx2<kWords>(states[k], plan.rejects[parts[k][i]]);
      all = _mm256_and_si256(all, states[k]);
    }
    // testc gives 1 when every bit of completeBit is also set in `all`, which means that no stream
    // ended a match at this byte.
    if (_mm256_testc_si256(all, completeBit) != 0) continue;
    for (std::size_t k = 0; k < kVectorStreams; ++k) {
      // Only a stream's first find is kept, as its later ones start higher. The match ends at byte
      // i of the stream, so with share 92, length 100, k = 2 and i = 109 it starts at 184 + 110 -
      // 100 = 194, within that stream's starts 184 to 275.
      if (!found[k] && _mm256_testc_si256(states[k], completeBit) == 0) {
        found[k] = from + k * share + i + 1 - length;
      }
    }
    // Stream 0 owns the lowest starts, so its first find is the lowest of all and can be returned
    // at once. A find in a later stream has to wait, since a stream before it may still match at a
    // lower place.
    if (found[0]) return found[0];
  }
  // The streams own ascending ranges of starts, so the first find in stream order is the lowest
  // match.
  for (const auto& first : found) {
    if (first) return first;
  }
  // The last stream carries its state on, having been fed every byte up to rest - 1; starting it
  // afresh would lose matches that straddle `rest`. In the example of 1211 bytes this loop feeds
  // bytes 1203 to 1210 and so covers the starts 1104 to 1111 that the even split left over.
  __m256i& last = states[kVectorStreams - 1];
  for (std::size_t i = rest; i < window.size(); ++i) {
    last = FeedAvx2<kWords>(last, plan.rejects[window[i]]);
    if (_mm256_testc_si256(last, completeBit) == 0) return i + 1 - length;
  }
  return std::nullopt;
}

// The masks scan, a vector of places at a time, with a bit for each place
// (BitMasks): marking each distinct byte in `count` bytes of data, the
// pairs, and the first of `starts` places where every literal place
// agrees (or `starts`). A mask read from bit b is two loads, at bytes b / 8
// and b / 8 + 1, each lane shifted so that the second fills the bits the
// first lacks at the lane's top. SSE2's and AVX2's are the same code at
// two widths.
inline bool NoneSse2(__m128i v) {
  // SSE2 has no instruction that tests a whole register for zero, so each byte is compared with
  // zero and all sixteen result bits must be set.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}
__attribute__((target("avx2"))) inline bool NoneAvx2(__m256i v) {
  // testz gives 1 when v & v is zero, which is when v has no bit set.
  return _mm256_testz_si256(v, v) != 0;
}

// Reading from bit 13 loads at byte 1 shifted right by 5 and at byte 2 shifted left by 3, so the
// second load fills the five bits each lane lacks. When bit % 8 is 0 the left shift is 8 and
// merely repeats bits already there. Pairs are built in ascending order because a pair may be made
// from an earlier one. Whole vectors are read and stored even past `count`, which the masks' spare
// words allow, and a find among those places is cut back to `starts`. FirstInMasks indexes by
// terms - 1, so a plan needs at least one term.
#define PATCH_MASK_STEPS(Name, Target, Vector, Load, Store, Splat, Equal, And, Or, Right,    \
                         Left, Marks, MarkWord)                                             \
  /* A mask's bits from `bit` on: the read as moved to a byte, and how far */               \
  /* each lane moves on from there. */                                                      \
  struct BitsFrom##Name {                                                                   \
    const unsigned char* at;                                                                \
    __m128i right;                                                                          \
    __m128i left;                                                                           \
  };                                                                                        \
  inline BitsFrom##Name BitsOf##Name(const std::uint64_t* mask, std::size_t bit) {         \
    return {reinterpret_cast<const unsigned char*>(mask) + bit / 8,                         \
            _mm_cvtsi32_si128(static_cast<int>(bit % 8)),                                   \
            _mm_cvtsi32_si128(static_cast<int>(8 - bit % 8))};                              \
  }                                                                                         \
  /* Places `place` on, a multiple of 8 away from the read's start. */                      \
  Target inline Vector Read##Name(const BitsFrom##Name& from, std::size_t place) {          \
    const unsigned char* at = from.at + place / 8;                                          \
    return Or(Right(Load(reinterpret_cast<const Vector*>(at)), from.right),                 \
              Left(Load(reinterpret_cast<const Vector*>(at + 1)), from.left));              \
  }                                                                                         \
  Target void BuildMasks##Name(const MaskPlan& masks, const unsigned char* data,            \
                               std::size_t count, BitMasks& out) {                         \
    constexpr std::size_t kWidth = sizeof(Vector);                                         \
    for (std::size_t m = 0; m < masks.bytes; ++m) {                                        \
      auto* bits = reinterpret_cast<unsigned char*>(out[m].data());                        \
      const Vector byte = Splat(static_cast<char>(masks.byte[m]));                         \
      std::size_t i = 0;                                                                   \
      for (; i + kWidth <= count; i += kWidth) {                                           \
        const auto word = static_cast<MarkWord>(                                           \
            Marks(Equal(Load(reinterpret_cast<const Vector*>(data + i)), byte)));          \
        std::memcpy(bits + i / 8, &word, sizeof word);                                     \
      }                                                                                    \
      MarkWord last = 0;                                                                   \
      for (std::size_t j = i; j < count; ++j) {                                            \
        last = static_cast<MarkWord>(last | (data[j] == masks.byte[m] ? 1u : 0u) << (j - i)); \
      }                                                                                    \
      if (i < count) std::memcpy(bits + i / 8, &last, sizeof last);                        \
    }                                                                                      \
  }                                                                                        \
  Target void PairMasks##Name(const MaskPlan& masks, std::size_t count, BitMasks& out) {   \
    constexpr std::size_t kBits = 8 * sizeof(Vector);                                      \
    for (std::size_t k = 0; k < masks.pairs; ++k) {                                        \
      const std::uint64_t* from = out[masks.pair[k].mask].data();                          \
      const auto* mine = reinterpret_cast<const unsigned char*>(from);                     \
      auto* to = reinterpret_cast<unsigned char*>(out[masks.bytes + k].data());            \
      const BitsFrom##Name partner = BitsOf##Name(from, masks.pair[k].apart);              \
      for (std::size_t i = 0; i < count; i += kBits) {                                     \
        Store(reinterpret_cast<Vector*>(to + i / 8),                                       \
              And(Load(reinterpret_cast<const Vector*>(mine + i / 8)),                     \
                  Read##Name(partner, i)));                                                \
      }                                                                                    \
    }                                                                                      \
  }                                                                                        \
  /* The terms' count fixed, so that the loop keeps their reads in */                      \
  /* registers. */                                                                         \
  template <std::size_t kTerms>                                                            \
  Target std::size_t FirstOfTerms##Name(const std::array<BitsFrom##Name, kMostMaskTerms>& at, \
                                        std::size_t starts) {                              \
    constexpr std::size_t kBits = 8 * sizeof(Vector);                                      \
    for (std::size_t t = 0; t < starts; t += kBits) {                                      \
      Vector all = Read##Name(at[0], t);                                                   \
      for (std::size_t p = 1; p < kTerms; ++p) all = And(all, Read##Name(at[p], t));       \
      if (None##Name(all)) continue;                                                       \
      alignas(32) std::array<std::uint64_t, sizeof(Vector) / 8> lanes;                     \
      Store(reinterpret_cast<Vector*>(lanes.data()), all);                                 \
      std::size_t lane = 0;                                                                \
      while (lanes[lane] == 0) ++lane;                                                     \
      return std::min(starts, t + 64 * lane +                                              \
                                  static_cast<std::size_t>(std::countr_zero(lanes[lane]))); \
    }                                                                                      \
    return starts;                                                                         \
  }                                                                                        \
  template <std::size_t... k>                                                              \
  constexpr auto TermSteps##Name(std::index_sequence<k...>) {                              \
    return std::array{&FirstOfTerms##Name<k + 1>...};                                      \
  }                                                                                        \
  Target std::size_t FirstInMasks##Name(const MaskPlan& masks, const BitMasks& in,         \
                                        std::size_t starts) {                              \
    static constexpr auto kSteps =                                                         \
        TermSteps##Name(std::make_index_sequence<kMostMaskTerms>());                       \
    std::array<BitsFrom##Name, kMostMaskTerms> at{};                                       \
    for (std::size_t p = 0; p < masks.terms; ++p) {                                        \
      at[p] = BitsOf##Name(in[masks.mask[p]].data(), masks.place[p]);                      \
    }                                                                                      \
    return kSteps[masks.terms - 1](at, starts);                                            \
  }                                                                                        \
  Target std::optional<std::size_t> MaskScan##Name(                                        \
      const SearchPlan& plan, std::span<const unsigned char> window, std::size_t from) {   \
    return MaskChunks<BitMasks, kBitChunk>(                                                \
        plan, window, from,                                                                \
        [&](const unsigned char* data, std::size_t count, BitMasks& out) {                 \
          BuildMasks##Name(plan.masks, data, count, out);                                  \
        },                                                                                 \
        [&](BitMasks& out, std::size_t count) { PairMasks##Name(plan.masks, count, out); }, \
        [&](const BitMasks& in, std::size_t starts) {                                      \
          return FirstInMasks##Name(plan.masks, in, starts);                               \
        });                                                                                \
  }

// MarkWord must have a bit for each byte of Vector: 16 for SSE2, 32 for AVX2. SSE2 passes an empty
// Target because it belongs to the x86-64 baseline, while each AVX2 function must carry the
// attribute for its intrinsics to compile.
PATCH_MASK_STEPS(Sse2, , __m128i, _mm_loadu_si128, _mm_storeu_si128, _mm_set1_epi8,
                 _mm_cmpeq_epi8, _mm_and_si128, _mm_or_si128, _mm_srl_epi64, _mm_sll_epi64,
                 _mm_movemask_epi8, std::uint16_t)
PATCH_MASK_STEPS(Avx2, __attribute__((target("avx2"))), __m256i, _mm256_loadu_si256,
                 _mm256_storeu_si256, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_and_si256,
                 _mm256_or_si256, _mm256_srl_epi64, _mm256_sll_epi64, _mm256_movemask_epi8,
                 std::uint32_t)
#undef PATCH_MASK_STEPS

std::optional<std::size_t> LinearScanSse2(const SearchPlan& plan,
                                          std::span<const unsigned char> window,
                                          std::size_t from) {
  // No mask bytes means there is no masks plan: PlanMasks clears the plan when the pattern has too
  // many distinct bytes, places or terms, and a pattern without literals never fills it. Shift-Or
  // has no SSE2 form here, so the portable scan takes over.
  if (plan.masks.bytes == 0) return LinearScanPortable(plan, window, from);
  return MaskScanSse2(plan, window, from);
}

// Chooses by what the plan holds: the masks scan whenever there is one, then vector Shift-Or by
// the number of state words, which fixes the lane rotation at compile time. Any other word count
// goes to the portable scan. Whichever is taken, the answer is the lowest match from `from` on.
std::optional<std::size_t> LinearScanAvx2(const SearchPlan& plan,
                                          std::span<const unsigned char> window,
                                          std::size_t from) {
  if (plan.masks.bytes != 0) return MaskScanAvx2(plan, window, from);
  switch (plan.stateWords) {
    case 2: return ShiftOrAvx2<2>(plan, window, from);
    case 3: return ShiftOrAvx2<3>(plan, window, from);
    case 4: return ShiftOrAvx2<4>(plan, window, from);
    default: return LinearScanPortable(plan, window, from);
  }
}

// Every load below reads bytes start + anchor (or second) up to 63 further,
// all before start + pattern length <= window size.

// Marks the places among the 32 from `at` that hold both bytes.
__attribute__((target("avx2"))) inline __m256i PairsAvx2(
    CandidatePair pair, const unsigned char* at, __m256i anchorBytes,
    __m256i secondBytes) {
  // Shifting both loads by their pattern offsets makes byte j of each stand for the same match
  // start, at + j. With anchor 3 and second 7, byte 5 of the result is set only if at[8] holds the
  // anchor byte and at[12] the second byte.
  const auto* anchors = reinterpret_cast<const __m256i*>(at + pair.anchor);
  const auto* seconds = reinterpret_cast<const __m256i*>(at + pair.second);
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(anchors), anchorBytes),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(seconds), secondBytes));
}

// Where a 16- or 32-byte stretch of data differs from the pattern: the
// lanes that are neither equal nor, when wildcards count, a 2E in the
// pattern. As in the portable step, the last stretch overlaps bytes
// already found equal, and what is too short for a stretch goes to the
// narrower step.
// The lanes of 16 bytes from `data` that differ from `pattern`, where a 2E
// in `pattern` does not count in the lanes `counts` sets.
inline unsigned MismatchesSse2(const unsigned char* data, const unsigned char* pattern,
                               __m128i counts) {
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
  const __m128i wildcard = _mm_set1_epi8(static_cast<char>(kWildcard));
  // `counts` is all ones or all zeros in a lane. Where it is zero, a 2E in the pattern is an
  // ordinary byte and must be equal, which the comparison of a literal run relies on.
  const __m128i fits =
      _mm_or_si128(_mm_cmpeq_epi8(d, p), _mm_and_si128(_mm_cmpeq_epi8(p, wildcard), counts));
  // movemask fills only the low 16 bits, so the complement sets the upper 16 as well; without the
  // mask, equal stretches would look different. If only byte 3 differs, movemask gives FFF7 and
  // the result is 0008.
  return ~static_cast<unsigned>(_mm_movemask_epi8(fits)) & 0xFFFFU;
}

// Returns the lowest place in [from, to) that differs, or `to` when none does; `from` must not be
// above `to`, as their difference is unsigned.
std::size_t FirstMismatchSse2(const unsigned char* data, const unsigned char* pattern,
                              std::size_t from, std::size_t to, bool wildcards) {
  // Below 16 bytes the closing stretch at to - 16 would begin before `from`, and could report a
  // mismatch the caller did not ask about or read ahead of the buffers.
  if (to - from < 16) return FirstMismatchPortable(data, pattern, from, to, wildcards);
  const __m128i counts = _mm_set1_epi8(wildcards ? -1 : 0);
  for (; from + 16 <= to; from += 16) {
    if (const unsigned bits = MismatchesSse2(data + from, pattern + from, counts)) {
      // Bit n stands for byte n of the stretch, so the lowest set bit is the first mismatch.
      return from + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  // From 0 to 40 the loop covers 0 to 31 and this stretch starts at 24. Its bytes 24 to 31 are
  // known to be equal, so the lowest set bit can only be at 32 or later.
  if (from < to) {
    const std::size_t last = to - 16;
    if (const unsigned bits = MismatchesSse2(data + last, pattern + last, counts)) {
      return last + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  return to;
}

// The same for 32 bytes; a lambda would not be compiled for AVX2.
__attribute__((target("avx2"))) inline std::uint32_t MismatchesAvx2(
    const unsigned char* data, const unsigned char* pattern, __m256i counts) {
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern));
  const __m256i wildcard = _mm256_set1_epi8(static_cast<char>(kWildcard));
  const __m256i fits = _mm256_or_si256(
      _mm256_cmpeq_epi8(d, p), _mm256_and_si256(_mm256_cmpeq_epi8(p, wildcard), counts));
  // All 32 bits of the movemask stand for bytes, so unlike the 16-byte step this needs no mask
  // after the complement.
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(fits));
}

// Keeps the contract of the SSE2 step at twice the width. Ranges of 16 to 31 bytes end up in that
// step, and shorter ones pass through it to the portable one.
__attribute__((target("avx2"))) std::size_t FirstMismatchAvx2(
    const unsigned char* data, const unsigned char* pattern, std::size_t from,
    std::size_t to, bool wildcards) {
  if (to - from < 32) return FirstMismatchSse2(data, pattern, from, to, wildcards);
  const __m256i counts = _mm256_set1_epi8(wildcards ? -1 : 0);
  for (; from + 32 <= to; from += 32) {
    if (const auto bits = MismatchesAvx2(data + from, pattern + from, counts)) {
      return from + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  if (from < to) {
    // From 0 to 70 the loop covers 0 to 63 and this stretch takes 38 to 69. It cannot begin before
    // the original `from`, because the range held at least 32 bytes.
    const std::size_t last = to - 32;
    if (const auto bits = MismatchesAvx2(data + last, pattern + last, counts)) {
      return last + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
  return to;
}

// The candidate steps check the stretch of a pattern of 16 bytes or more
// themselves, in line: a call in their loops would move their vectors out
// of registers. A shorter pattern is checked in full by the caller.
__attribute__((target("avx2"))) std::size_t NextCandidateAvx2(
    const SearchPlan& plan, CandidatePair pair, std::span<const unsigned char> window,
    std::size_t start, std::size_t end, std::size_t& failures) {
  const __m256i anchorBytes = _mm256_set1_epi8(static_cast<char>(plan.pattern[pair.anchor]));
  const __m256i secondBytes = _mm256_set1_epi8(static_cast<char>(plan.pattern[pair.second]));
  // All ones, since a stretch is taken from the whole pattern and may hold wildcards, which fit
  // any byte.
  const __m256i counts = _mm256_set1_epi8(-1);
  const __m128i halfCounts = _mm_set1_epi8(-1);
  const std::size_t width = StretchWidth(plan.pattern.size());
  const unsigned char* const stretch = plan.pattern.data() + pair.stretch;
  // `start` and `end` count match starts, not bytes. A block is taken only if all 64 of its starts
  // lie before `end`, which keeps the loads at the anchor and second offsets inside the window.
  for (; start + 64 <= end; start += 64) {
    const unsigned char* at = window.data() + start;
    const __m256i low = PairsAvx2(pair, at, anchorBytes, secondBytes);
    const __m256i high = PairsAvx2(pair, at + 32, anchorBytes, secondBytes);
    // One test on the two halves joined skips 64 starts at a time; the costlier bit masks are made
    // only for a block with a hit.
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any) != 0) [[likely]] continue;
    // movemask returns an int, so each half goes through uint32_t first. Otherwise a hit in byte
    // 31 of the low half would sign-extend and set all the upper bits. A hit in byte 5 of the high
    // half becomes bit 37, the start 37 past `start`.
    std::uint64_t hits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
    // hits & (hits - 1) drops the lowest set bit, so candidates are tried in ascending order and
    // none that could match is passed over.
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t candidate = start + static_cast<std::size_t>(std::countr_zero(hits));
      const unsigned char* data = window.data() + candidate + pair.stretch;
      // A hit is returned unchecked when the pattern is too short for a stretch, or once
      // `failures` has reached its limit. The count belongs to the caller, so it carries over from
      // call to call. What comes back is still only a candidate, even when its stretch agreed.
      if (width < 16 || failures == kMostStretchFailures ||
          (width == 32 ? MismatchesAvx2(data, stretch, counts)
                       : MismatchesSse2(data, stretch, halfCounts)) == 0) {
        return candidate;
      }
      ++failures;
    }
  }
  // `start` now stands at the first unchecked place, with fewer than 64 left, and the portable
  // step finishes them with the same failure count.
  return NextCandidatePortable(plan, pair, window, start, end, failures);
}

// The AVX2 step's search with blocks of 16 starts, giving the same order of candidates and the
// same failure limit. Up to 15 starts are left for the portable step.
std::size_t NextCandidateSse2(const SearchPlan& plan, CandidatePair pair,
                              std::span<const unsigned char> window,
                              std::size_t start, std::size_t end, std::size_t& failures) {
  const __m128i anchorBytes = _mm_set1_epi8(static_cast<char>(plan.pattern[pair.anchor]));
  const __m128i secondBytes = _mm_set1_epi8(static_cast<char>(plan.pattern[pair.second]));
  const __m128i counts = _mm_set1_epi8(-1);
  const std::size_t width = StretchWidth(plan.pattern.size());
  const unsigned char* const stretch = plan.pattern.data() + pair.stretch;
  for (; start + 16 <= end; start += 16) {
    const auto* anchors = reinterpret_cast<const __m128i*>(window.data() + start + pair.anchor);
    const auto* seconds = reinterpret_cast<const __m128i*>(window.data() + start + pair.second);
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(anchors), anchorBytes),
                      _mm_cmpeq_epi8(_mm_loadu_si128(seconds), secondBytes))));
    if (hits == 0) [[likely]] continue;
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t candidate = start + static_cast<std::size_t>(std::countr_zero(hits));
      const unsigned char* data = window.data() + candidate + pair.stretch;
      // A 32-byte stretch is compared as two halves of 16 whose mismatch bits are joined, so it
      // passes only if both are zero. The second half is read only at width 32, as a narrower
      // stretch may have no such bytes.
      if (width < 16 || failures == kMostStretchFailures ||
          (MismatchesSse2(data, stretch, counts) |
           (width == 32 ? MismatchesSse2(data + 16, stretch + 16, counts) : 0U)) == 0) {
        return candidate;
      }
      ++failures;
    }
  }
  return NextCandidatePortable(plan, pair, window, start, end, failures);
}

}  // namespace

// The three steps are handed out as one set, so a caller never has to mix widths itself. The
// vector steps pass short ranges and tails on to narrower ones, and kNone lands in the default
// with the portable steps.
Scanners ScannersFor(Vectors vectors) {
  switch (vectors) {
    case Vectors::kAvx2: return {NextCandidateAvx2, LinearScanAvx2, FirstMismatchAvx2};
    case Vectors::kSse2: return {NextCandidateSse2, LinearScanSse2, FirstMismatchSse2};
    default: return {NextCandidatePortable, LinearScanPortable, FirstMismatchPortable};
  }
}

}  // namespace scan

Vectors BestVectors() {
  // The static is initialised once, so the processor is asked only on the first call, and the
  // language makes that safe between threads. The answer is never kNone, because SSE2 is always
  // there on x86-64.
  static const Vectors best = __builtin_cpu_supports("avx2") ? Vectors::kAvx2 : Vectors::kSse2;
  return best;
}
