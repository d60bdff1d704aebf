/*
 * Builds the table of grams that a sweep looks file bytes up in, and samples files for how common
 * each gram is. ClearGrams empties the table, AddStretch then links owners to grams and sets
 * filter bits, and NextFiltered runs through file bytes to the next place whose bit is set, from
 * where SweepBlock walks the bucket. Filter words and owner states are atomic because sweeping
 * threads share them; heads and lists are plain, so stretches must be added between sweeps.
 */
#include "apply/sweep.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Each thread's block with its reach on both sides, and the grams' last
// bytes; one sweep runs at a time in a process.
constexpr std::size_t kSweepBufferBytes = kSweepBlock + 2 * kSweepReach;
std::array<std::array<unsigned char, kSweepBufferBytes>, kMostReadThreads> sweepBuffers;

// The hash's top bits index the buckets and the filter.
static_assert(std::uint64_t{GramTable::kBuckets} << 19 == std::uint64_t{1} << 32);
static_assert(std::uint64_t{GramTable::kFilterBits} << 14 == std::uint64_t{1} << 32);
static_assert(kSweepBlock % kGramStep == 0, "every block starts at a place looked at");

// Adds one gram of an owner.
void AddGram(GramTable& table, std::uint32_t gram, std::uint16_t owner) {
  const std::size_t bucket = GramBucket(gram);
  std::uint16_t g = table.heads[bucket];
  while (g != GramTable::kNone && table.value[g] != gram) g = table.nextGram[g];
  if (g == GramTable::kNone) {
    // An owner takes a new slot only when its gram is not in the table yet, so grams never
    // outnumber owners and the limit in AddStretch bounds both.
    g = static_cast<std::uint16_t>(table.grams++);
    table.value[g] = gram;
    table.firstOwner[g] = GramTable::kNone;
    table.nextGram[g] = table.heads[bucket];
    table.heads[bucket] = g;
    const std::size_t bit = GramFilterBit(gram);
    table.filter[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
  table.gramOf[owner] = g;
  table.nextOwner[owner] = table.firstOwner[g];
  table.firstOwner[g] = owner;
}

}  // namespace

// Old entries stay in the arrays but nothing reaches them once the heads are kNone. The
// filterCount entries are left too: Sweep zeroes those it uses before counting.
void ClearGrams(GramTable& table) {
  ++table.epoch;
  table.grams = 0;
  table.owners = 0;
  for (auto& word : table.filter) word.store(0, std::memory_order_relaxed);
  table.heads.fill(GramTable::kNone);
}

std::uint32_t GramAt(const unsigned char* data) {
  std::uint32_t gram;
  std::memcpy(&gram, data, sizeof gram);
  return gram;
}

std::uint16_t AddStretch(GramTable& table, const unsigned char* stretch, std::uint32_t id,
                         const GramKey& key) {
  if (table.owners + kGramStep > kMostGramOwners) return GramTable::kNone;
  const auto first = static_cast<std::uint16_t>(table.owners);
  for (std::size_t k = 0; k < kGramStep; ++k) {
    const auto owner = static_cast<std::uint16_t>(table.owners++);
    table.ownerId[owner] = id;
    table.ownerAt[owner] = static_cast<std::uint8_t>(k);
    table.key[owner] = key;
    // The slot may still hold kDone or kGivenUp from an owner before the last clearing.
    table.state[owner].store(GramTable::kLive, std::memory_order_relaxed);
    AddGram(table, GramAt(stretch + k), owner);
  }
  return first;
}

// Holds until the next Sweep, which makes given-up owners live again. `owner` must be a place
// AddStretch gave, not kNone, which lies past the array.
bool StretchCrowded(const GramTable& table, std::uint16_t owner) {
  for (std::size_t k = 0; k < kGramStep; ++k) {
    if (table.state[owner + k].load(std::memory_order_relaxed) == GramTable::kGivenUp) return true;
  }
  return false;
}

std::size_t NextFiltered(const GramTable& table, const unsigned char* data, std::size_t from,
                         std::size_t to) {
  const auto passes = [&](std::uint32_t gram) {
    const std::size_t bit = GramFilterBit(gram);
    return (table.filter[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
  };
  // Four places from one load of eight bytes, tested together: the filter
  // lets few through, so one branch in four places is taken rarely.
  if constexpr (kGramStep == 1 && std::endian::native == std::endian::little) {
    // The fourth gram ends at from + 6, so the load covers all four. The shifts give what GramAt
    // reads only in little-endian order.
    for (; from + 8 <= to; from += 4) {
      std::uint64_t word;
      std::memcpy(&word, data + from, sizeof word);
      const auto any = passes(static_cast<std::uint32_t>(word)) |
                       passes(static_cast<std::uint32_t>(word >> 8)) |
                       passes(static_cast<std::uint32_t>(word >> 16)) |
                       passes(static_cast<std::uint32_t>(word >> 24));
      // `from` stays at this group, and the loop below finds which of the four passed.
      if (any) break;
    }
  }
  for (std::size_t i = from; i < to; i += kGramStep) {
    const std::size_t bit = GramFilterBit(GramAt(data + i));
    if ((table.filter[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1) return i;
  }
  return to;
}

std::span<unsigned char> SweepBuffer(std::size_t thread) { return sweepBuffers[thread]; }

bool SampleGrams(GramSample& sample, const PositionalSource& file, std::int64_t length) {
  std::array<unsigned char, GramSample::kSpotBytes> bytes{};
  const auto spots = static_cast<std::int64_t>(GramSample::kSpots);
  const auto spot = static_cast<std::int64_t>(bytes.size());
  // Spots never overlap: 1 MiB / 512 is 2048, raised to 4096, so the file is read whole; 8 MiB
  // gives spots 16384 apart.
  const std::int64_t apart = std::max(spot, length / spots);
  for (std::int64_t at = 0; at < length; at += apart) {
    const auto count = static_cast<std::size_t>(std::min(spot, length - at));
    if (file.readAt(file.self, at, std::span(bytes).first(count)) != count) return false;
    for (std::size_t i = 0; i + kGramBytes <= count; ++i) {
      std::uint16_t& slot = sample.counts[(GramAt(&bytes[i]) * 0x9E3779B1u) >> 16];
      // Stops at 65535, since a count that wrapped to 0 would make the commonest gram look rarest.
      if (slot != 0xFFFF) ++slot;
    }
  }
  return true;
}
