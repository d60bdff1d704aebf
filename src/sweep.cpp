/*
 * Keeps the table of four-byte grams that a sweep looks for, and the buffers it reads into.
 * AddGram enters a gram under an id and sets its filter bit; NextFiltered then skips data by that
 * filter alone, leaving the exact comparison to the bucket lists.
 */
#include "sweep.hpp"

#include <cstring>

namespace {

// Each thread's block with its reach on both sides, and the grams' last
// bytes; one sweep runs at a time in a process.
constexpr std::size_t kSweepBufferBytes = kSweepBlock + 2 * kSweepReach;
std::array<std::array<unsigned char, kSweepBufferBytes>, kMaxSearchThreads> sweepBuffers;

// Holds only for 4096 buckets, the 12 bits that a shift by 20 leaves of 32; the next line likewise
// demands 131072 filter bits.
static_assert(GramTable::kBuckets << 20 == std::size_t{1} << 32);
static_assert(GramTable::kFilterBits << 15 == std::size_t{1} << 32);

}  // namespace

void ClearGrams(GramTable& table) {
  table.grams = 0;
  table.owners = 0;
  table.filter.fill(0);
  table.heads.fill(GramTable::kNone);
}

std::uint32_t GramAt(const unsigned char* data) {
  std::uint32_t gram;
  std::memcpy(&gram, data, sizeof gram);
  return gram;
}

// Equal grams share one entry, with their owners chained newest first: ids 3 and 7 on one gram
// become owners 0 and 1 of gram 0. A full table gives kNone.
std::uint16_t AddGram(GramTable& table, const unsigned char* bytes, std::uint32_t id) {
  if (table.owners == kMostGramOwners) return GramTable::kNone;
  const std::uint32_t gram = GramAt(bytes);
  const std::size_t bucket = GramBucket(gram);
  std::uint16_t g = table.heads[bucket];
  while (g != GramTable::kNone && table.value[g] != gram) g = table.nextGram[g];
  if (g == GramTable::kNone) {
    g = static_cast<std::uint16_t>(table.grams++);
    table.value[g] = gram;
    table.firstOwner[g] = GramTable::kNone;
    table.nextGram[g] = table.heads[bucket];
    table.heads[bucket] = g;
    const std::size_t bit = GramFilterBit(gram);
    table.filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  const auto owner = static_cast<std::uint16_t>(table.owners++);
  table.ownerId[owner] = id;
  table.gramOf[owner] = g;
  table.nextOwner[owner] = table.firstOwner[g];
  table.firstOwner[g] = owner;
  return owner;
}

bool OwnerCrowded(const GramTable& table, std::uint16_t owner) {
  return table.crowded[table.gramOf[owner]].load(std::memory_order_relaxed);
}

// A clear bit proves the gram absent; a set one may belong to another gram. Reads three bytes past
// the last position tried.
std::size_t NextFiltered(const GramTable& table, const unsigned char* data, std::size_t from,
                         std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t bit = GramFilterBit(GramAt(data + i));
    if ((table.filter[bit / 64] >> (bit % 64)) & 1) return i;
  }
  return to;
}

std::span<unsigned char> SweepBuffer(std::size_t thread) { return sweepBuffers[thread]; }
