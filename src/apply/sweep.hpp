// One pass over a file for many patterns at once, so that the maker's cost
// grows with the file plus its changes rather than with their product.
//
// Each pattern (or family of patterns) stands in a table by a gram: four
// literal bytes side by side that every pattern of the family holds, and a
// key: eight more of them, a few bytes from the gram. Every place of the
// file is first looked up in a filter of one bit per hash, which lets
// through a few places in a hundred on data unlike the grams, then in the
// hash's bucket; where a gram is there, each owner compares its key in one
// load, and only where that matches does its own check compare in full,
// with the file's bytes around the place in hand. (Only every fourth place
// would need a look if every family held seven literal bytes side by side;
// one 2E in a window of eight, a wildcard in every longer pattern, breaks
// that for a few changes in a hundred on random data, and those would each
// need a search of their own.)
//
// Real files repeat: zeros, padding, code tails that every library has. So
// a check that has learnt all it can is done with, a gram whose owners are
// all done with leaves the filter, and a run of one byte that no owner
// looks for is passed over. The worst case stays bounded: an owner looked
// at so often that its looks cost more than a plain search would is given
// up for the file, and the caller answers for it otherwise (the maker: its
// lengths one by one, then the plain search, which answers the same).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "apply/target.hpp"
#include "common/blocks.hpp"
#include "common/limits.hpp"

inline constexpr std::size_t kGramBytes = 4;
// The places looked at, and the literal bytes a family needs for that.
inline constexpr std::size_t kGramStep = 1;
inline constexpr std::size_t kStretchBytes = kGramBytes + kGramStep - 1;
// The most owners one table holds. An owner is one thing a sweep looks
// for, by a gram of its own for each place of its stretch where a gram
// starts (kGramStep): a group of lengths of one of the maker's chains of
// windows (kGroups for each chain, kChains for each change, or a round's
// chains before the changes), a patch file's pattern in the maker's check,
// or a member's pattern in a set.
inline constexpr std::size_t kMostGramOwners = 24576;
// What an owner's check may look at on each side of its gram's place.
inline constexpr std::size_t kSweepReach = 128;
// Fewer owners than this are each searched for alone: a sweep costs about
// as much as four of the search's own passes over the file.
inline constexpr std::size_t kSweptFrom = 4;
// An owner is looked at this many times in a file, at most, before it is
// given up. Most looks end at the owner's key, eight bytes compared at
// once; a look past it to the owner's full check counts for many.
inline constexpr std::uint32_t kCrowdedLooks = 1 << 16;
inline constexpr std::uint32_t kCheckLooks = 32;
// What a check costs where it is a pattern compared in place (a set's
// search): about as much as a look.
inline constexpr std::uint32_t kCheapCheckLooks = 2;

// Eight bytes an owner's patterns all hold, `back` bytes before its gram's
// place, where `mask` has ones: a place where they differ needs no check.
struct GramKey {
  std::uint64_t bytes = 0;
  std::uint64_t mask = 0;  // none: every place is checked
  std::int16_t back = 0;
};

struct GramTable {
  static constexpr std::size_t kFilterBits = std::size_t{1} << 18;
  static constexpr std::size_t kBuckets = std::size_t{1} << 13;
  static constexpr std::uint16_t kNone = 0xFFFF;
  static_assert(kMostGramOwners < kNone);

  std::size_t grams = 0;   // distinct grams
  bool cheapChecks = false;  // its checks cost kCheapCheckLooks, not kCheckLooks
  std::uint32_t epoch = 0;  // counts the clearings: whose owners are here
  std::size_t owners = 0;  // owners, each of one gram
  // A bit for each hash of the grams whose owners are still looked for,
  // and how many such grams each bit stands for: a bit goes once the last
  // of them is done with, and the places it let through pass unlooked at.
  std::array<std::atomic<std::uint64_t>, kFilterBits / 64> filter{};
  std::array<std::atomic<std::uint16_t>, kFilterBits> filterCount{};
  std::array<std::uint16_t, kBuckets> heads{};         // a bucket's first gram
  std::array<std::uint32_t, kMostGramOwners> value{};  // each gram's bytes
  std::array<std::uint16_t, kMostGramOwners> nextGram{};
  std::array<std::uint16_t, kMostGramOwners> firstOwner{};
  std::array<std::uint16_t, kMostGramOwners> nextOwner{};
  std::array<std::uint32_t, kMostGramOwners> ownerId{};  // what the caller calls it
  std::array<std::uint8_t, kMostGramOwners> ownerAt{};   // where in the stretch
  std::array<std::uint16_t, kMostGramOwners> gramOf{};   // each owner's gram
  std::array<GramKey, kMostGramOwners> key{};
  // Each owner's state: looked for, done (its check has learnt all it can,
  // for every sweep to come), or given up in this sweep. A gram none of
  // whose owners is looked for any more is skipped.
  enum : std::uint8_t { kLive, kDone, kGivenUp };
  std::array<std::atomic<std::uint8_t>, kMostGramOwners> state{};
  std::array<std::atomic<std::uint32_t>, kMostGramOwners> looks{};
  std::array<std::atomic<std::uint32_t>, kMostGramOwners> live{};  // per gram
};

// How common each gram is, from a sample of the files: the sweep stands a
// chain for its rarest bytes, so that few are given up as too common.
struct GramSample {
  static constexpr std::size_t kSlots = std::size_t{1} << 16;
  static constexpr std::size_t kSpots = 512;        // places sampled in a file
  static constexpr std::size_t kSpotBytes = 4096;   // bytes read at each
  std::array<std::uint16_t, kSlots> counts{};
};

// Adds a sample of the file's first `length` bytes; false when a read
// falls short.
bool SampleGrams(GramSample& sample, const PositionalSource& file, std::int64_t length);
inline std::uint32_t SampledCount(const GramSample& sample, std::uint32_t gram) {
  return sample.counts[(gram * 0x9E3779B1u) >> 16];
}

// An empty table.
void ClearGrams(GramTable& table);
// Adds the stretch of kStretchBytes at `stretch`, called `id` in the
// checks, with its key; gives its place in the table, kNone when the table
// is full.
std::uint16_t AddStretch(GramTable& table, const unsigned char* stretch, std::uint32_t id,
                         const GramKey& key = {});
// Whether the stretch at `owner` was given up as too common in the last
// sweep.
bool StretchCrowded(const GramTable& table, std::uint16_t owner);

// The first place in [from, to), from `from` on in steps of kGramStep, of
// `data` whose gram may be in the table: `to` or past it when there is
// none. `data` holds kGramBytes - 1 bytes past `to`.
std::size_t NextFiltered(const GramTable& table, const unsigned char* data, std::size_t from,
                         std::size_t to);

// The gram at `data`, as the table keeps it, and its bucket.
std::uint32_t GramAt(const unsigned char* data);
inline std::size_t GramBucket(std::uint32_t gram) { return (gram * 0x9E3779B1u) >> 19; }
inline std::size_t GramFilterBit(std::uint32_t gram) { return (gram * 0x9E3779B1u) >> 14; }

// Each thread's block and the reach on both sides.
std::span<unsigned char> SweepBuffer(std::size_t thread);
inline constexpr std::size_t kSweepBlock = kThreadedSearchBlock;

// What a check is given: the place in the file where its stretch would
// start, and the file's bytes around it, `around[0]` being the file's byte
// `aroundAt`.
struct GramPlace {
  std::int64_t at = 0;
  std::int64_t aroundAt = 0;
  std::span<const unsigned char> around;
};

// Whether the key may match at the gram found at buffer[i]; a key that
// would reach past the buffer is not compared.
inline bool KeyMatches(const GramKey& key, std::span<const unsigned char> buffer, std::size_t i) {
  const auto at = static_cast<std::ptrdiff_t>(i) - key.back;
  if (key.mask == 0 || at < 0 || at + 8 > std::ssize(buffer)) return true;
  std::uint64_t word;
  std::memcpy(&word, buffer.data() + at, sizeof word);
  return ((word ^ key.bytes) & key.mask) == 0;
}

// Whether byte i of a pattern must be matched: the first always, a 2E
// after it never.
inline bool PatternLiteralAt(std::span<const unsigned char> pattern, std::size_t i) {
  return i == 0 || pattern[i] != kWildcard;
}

// The first place in a pattern where kStretchBytes literal bytes stand side
// by side, to stand for it in a sweep.
inline std::optional<std::size_t> LiteralStretchOf(std::span<const unsigned char> pattern) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    run = PatternLiteralAt(pattern, i) ? run + 1 : 0;
    if (run == kStretchBytes) return i + 1 - kStretchBytes;
  }
  return std::nullopt;
}

// Whether the pattern lies at `at` in the bytes around a gram's place;
// false too where it reaches past them.
inline bool PatternLiesAt(std::span<const unsigned char> pattern, const GramPlace& place,
                          std::int64_t at) {
  const std::int64_t x = at - place.aroundAt;
  if (x < 0 || x + std::ssize(pattern) > std::ssize(place.around)) return false;
  const auto bytes = place.around.subspan(static_cast<std::size_t>(x), pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (bytes[i] != pattern[i] && PatternLiteralAt(pattern, i)) return false;
  }
  return true;
}

// An owner no longer looked for, done or given up; the first thread to say
// so counts it off its gram.
inline void Retire(GramTable& table, std::uint16_t owner, std::uint8_t why) {
  std::uint8_t live = GramTable::kLive;
  if (!table.state[owner].compare_exchange_strong(live, why, std::memory_order_relaxed)) return;
  const std::uint16_t g = table.gramOf[owner];
  if (table.live[g].fetch_sub(1, std::memory_order_relaxed) != 1) return;
  const std::size_t bit = GramFilterBit(table.value[g]);
  if (table.filterCount[bit].fetch_sub(1, std::memory_order_relaxed) == 1) {
    table.filter[bit / 64].fetch_and(~(std::uint64_t{1} << (bit % 64)), std::memory_order_relaxed);
  }
}

// The places of one block, [from, to) of `buffer`, which holds the file's
// bytes from `readFrom`: each gram's owners checked where it is found.
template <typename Check>
void SweepBlock(GramTable& table, std::span<const unsigned char> buffer, std::int64_t readFrom,
                std::size_t from, std::size_t to, const Check& check) {
  for (std::size_t i = NextFiltered(table, buffer.data(), from, to); i < to;
       i = NextFiltered(table, buffer.data(), i + kGramStep, to)) {
    const std::uint32_t gram = GramAt(buffer.data() + i);
    bool looked = false;
    for (std::uint16_t g = table.heads[GramBucket(gram)]; g != GramTable::kNone;
         g = table.nextGram[g]) {
      if (table.value[g] != gram || table.live[g].load(std::memory_order_relaxed) == 0) continue;
      looked = true;
      for (std::uint16_t o = table.firstOwner[g]; o != GramTable::kNone; o = table.nextOwner[o]) {
        if (table.state[o].load(std::memory_order_relaxed) != GramTable::kLive) continue;
        const bool match = KeyMatches(table.key[o], buffer, i);
        const std::uint32_t cost =
            !match ? 1 : table.cheapChecks ? kCheapCheckLooks : kCheckLooks;
        if (table.looks[o].fetch_add(cost, std::memory_order_relaxed) + cost > kCrowdedLooks) {
          Retire(table, o, GramTable::kGivenUp);
          continue;
        }
        if (!match) continue;
        const std::int64_t at = readFrom + static_cast<std::int64_t>(i) - table.ownerAt[o];
        if (!check(table.ownerId[o], GramPlace{at, readFrom, buffer})) {
          Retire(table, o, GramTable::kDone);
        }
      }
    }
    // A run of one byte value (zeros, padding) that no owner looks for is
    // passed over at once: every place in it has the same gram.
    if (!looked && gram == (gram & 0xFF) * 0x01010101u) {
      while (i + kGramBytes < to && buffer[i + kGramBytes] == buffer[i]) ++i;
    }
  }
}

// Calls check(id, place) for each owner of each gram at every kGramStep-th
// place of the file's first `length` bytes where its key matches, on
// `threads` threads at once, until its gram is crowded or a check says it
// has learnt all it can (returns false): once for each place where a
// stretch is found.
// False when a read falls short.
template <typename Check>
bool Sweep(GramTable& table, const PositionalSource& file, std::int64_t length, std::size_t threads,
           const Check& check) {
  for (std::size_t g = 0; g < table.grams; ++g) table.live[g].store(0, std::memory_order_relaxed);
  for (std::size_t o = 0; o < table.owners; ++o) {
    table.looks[o].store(0, std::memory_order_relaxed);
    if (table.state[o].load(std::memory_order_relaxed) == GramTable::kDone) continue;
    table.state[o].store(GramTable::kLive, std::memory_order_relaxed);
    table.live[table.gramOf[o]].fetch_add(1, std::memory_order_relaxed);
  }
  // The filter lets through only the grams with owners still looked for.
  for (std::size_t g = 0; g < table.grams; ++g) {
    const std::size_t bit = GramFilterBit(table.value[g]);
    table.filter[bit / 64].store(0, std::memory_order_relaxed);
    table.filterCount[bit].store(0, std::memory_order_relaxed);
  }
  for (std::size_t g = 0; g < table.grams; ++g) {
    if (table.live[g].load(std::memory_order_relaxed) == 0) continue;
    const std::size_t bit = GramFilterBit(table.value[g]);
    table.filterCount[bit].fetch_add(1, std::memory_order_relaxed);
    table.filter[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
  std::atomic<bool> failed{false};
  const std::uint64_t blocks = (static_cast<std::uint64_t>(length) + kSweepBlock - 1) / kSweepBlock;
  const bool threaded = length >= kThreadedSearchFrom;
  const auto sweepBlock = [&](std::size_t thread, std::uint64_t block) {
    if (block >= blocks || failed.load(std::memory_order_relaxed)) {
      return BlockOutcome{true, std::nullopt};
    }
    const auto start = static_cast<std::int64_t>(block * kSweepBlock);
    const std::int64_t end = std::min<std::int64_t>(length, start + kSweepBlock);
    const std::int64_t readFrom = std::max<std::int64_t>(0, start - kSweepReach);
    const std::int64_t readTo = std::min<std::int64_t>(length, end + kSweepReach);
    const std::span<unsigned char> buffer =
        SweepBuffer(thread).first(static_cast<std::size_t>(readTo - readFrom));
    if (file.readAt(file.self, readFrom, buffer) != buffer.size()) {
      failed.store(true);
      return BlockOutcome{true, std::nullopt};
    }
    // Grams that would run past the file are not looked at.
    const std::int64_t lastGram = std::min<std::int64_t>(end, length - (kGramBytes - 1));
    SweepBlock(table, buffer, readFrom, static_cast<std::size_t>(start - readFrom),
               static_cast<std::size_t>(std::max(start, lastGram) - readFrom), check);
    return BlockOutcome{false, std::nullopt};
  };
  FirstSettled(threaded ? threads : 1, kMostReadThreads, sweepBlock);
  return !failed.load();
}
