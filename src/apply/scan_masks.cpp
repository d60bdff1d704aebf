// The masks scan (scan.hpp): its plan, the pairs of its masks, and its
// portable steps, a machine word of places at a time. The small search has
// none of it.

#include <algorithm>
#include <bit>
#include <cstring>

#include "apply/scan_parts.hpp"

namespace scan {

namespace {

struct MaskTerm {
  std::uint16_t place = 0;
  std::uint8_t mask = 0;
};

// Distances tried for pairs: near ones, and the doublings of a run by turns.
constexpr std::uint16_t kPairDistances[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                            13, 14, 15, 16, 20, 24, 28, 32, 48, 64, 96, 128};

// The terms of mask m paired with those `apart` places on, first come first.
std::size_t Paired(std::span<const MaskTerm> terms, std::uint8_t m, std::uint16_t apart,
                   std::span<MaskTerm> out, std::uint8_t made) {
  std::array<std::int16_t, kLongestPattern> at{};  // term index + 1 by place, for mask m
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].mask == m) at[terms[i].place] = static_cast<std::int16_t>(i + 1);
  }
  std::array<bool, kMostMaskPlaces> used{};
  std::size_t count = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (used[i]) continue;
    const std::size_t partner = terms[i].mask == m && terms[i].place + apart < kLongestPattern
                                    ? static_cast<std::size_t>(at[terms[i].place + apart])
                                    : 0;
    if (partner != 0 && !used[partner - 1]) {
      used[partner - 1] = true;
      out[count++] = {terms[i].place, made};
      ++pairs;
    } else {
      out[count++] = terms[i];
    }
  }
  return pairs;
}

}  // namespace

void PlanMasks(SearchPlan& plan) {
  MaskPlan& masks = plan.masks;
  masks = {};
  std::array<MaskTerm, kMostMaskPlaces> terms{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < plan.pattern.size(); ++i) {
    if (!IsLiteral(plan.pattern, i)) continue;
    const unsigned char b = plan.pattern[i];
    std::size_t m = 0;
    while (m < masks.bytes && masks.byte[m] != b) ++m;
    if (m == kMostMaskBytes || count == kMostMaskPlaces) {
      masks = {};  // more than pays
      return;
    }
    if (m == masks.bytes) masks.byte[masks.bytes++] = b;
    terms[count++] = {static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(m)};
  }
  // Pairs while one saves at least two reads for each vector of places.
  std::array<MaskTerm, kMostMaskPlaces> next{};
  while (masks.bytes + masks.pairs < kMostMasks) {
    const auto made = static_cast<std::uint8_t>(masks.bytes + masks.pairs);
    std::size_t best = 1;
    MaskPair chosen;
    for (std::uint8_t m = 0; m < made; ++m) {
      for (const std::uint16_t apart : kPairDistances) {
        const std::size_t pairs = Paired(std::span(terms).first(count), m, apart, next, made);
        if (pairs > best) best = pairs, chosen = {m, apart};
      }
    }
    if (best == 1) break;
    Paired(std::span(terms).first(count), chosen.mask, chosen.apart, next, made);
    count -= best;
    std::copy_n(next.begin(), count, terms.begin());
    masks.pair[masks.pairs++] = chosen;
  }
  if (count > kMostMaskTerms) {
    masks = {};
    return;
  }
  masks.terms = count;
  for (std::size_t t = 0; t < count; ++t) {
    masks.place[t] = terms[t].place;
    masks.mask[t] = terms[t].mask;
  }
}

void PairMasks(const MaskPlan& masks, std::size_t count, Masks& out) {
  for (std::size_t k = 0; k < masks.pairs; ++k) {
    const MaskPair pair = masks.pair[k];
    const auto& from = out[pair.mask];
    auto& to = out[masks.bytes + k];
    // A machine word at a time; the last may run past `count`.
    for (std::size_t i = 0; i < count; i += sizeof(std::uint64_t)) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, from.data() + i, sizeof a);
      std::memcpy(&b, from.data() + i + pair.apart, sizeof b);
      a &= b;
      std::memcpy(to.data() + i, &a, sizeof a);
    }
  }
}

// Eight places at a time, a machine word of mask bytes each.
std::optional<std::size_t> MaskScanPortable(const SearchPlan& plan,
                                            std::span<const unsigned char> window,
                                            std::size_t from) {
  const MaskPlan& masks = plan.masks;
  const auto mark = [&](const unsigned char* data, std::size_t count, Masks& out) {
    for (std::size_t m = 0; m < masks.bytes; ++m) {
      for (std::size_t i = 0; i < count; ++i) out[m][i] = data[i] == masks.byte[m] ? 0xFF : 0;
    }
  };
  const auto first = [&](const Masks& in, std::size_t starts) {
    for (std::size_t t = 0; t < starts; t += 8) {
      std::uint64_t all = ~std::uint64_t{0};
      for (std::size_t p = 0; p < masks.terms; ++p) {
        std::uint64_t word;
        std::memcpy(&word, in[masks.mask[p]].data() + t + masks.place[p], sizeof word);
        all &= word;
      }
      if (all == 0) continue;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(all)
                                                                 : std::countl_zero(all);
      return std::min(starts, t + static_cast<std::size_t>(bit) / 8);
    }
    return starts;
  };
  const auto pair = [&](Masks& out, std::size_t count) { PairMasks(masks, count, out); };
  return MaskChunks<Masks, kMaskChunk>(plan, window, from, mark, pair, first);
}

}  // namespace scan
