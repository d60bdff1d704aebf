/*
 * Finds patterns in a file while it is being patched, from one sweep made before the writes and
 * short looks around each write after it. StartSetSearch clears the state, SampleSetFile counts
 * the file's grams, AddSetPattern chooses each pattern's stretch by those counts, and
 * SweepSetPatterns keeps the lowest places. From then on each write has to go through
 * NoteSetWrite, or FindSetPattern would miss places that touch it. All of them share one
 * SetSearch, and a pattern that the sweep or the notes cannot answer for is searched for alone.
 */
#include "sets/set_search.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Places that touch the first bytes are looked for there on every find:
// an executable's every member rewrites its checksum word.
constexpr std::int64_t kFirstBytes = kChecksumEnd;
// How far around a write a pattern that touches it may start or end.
constexpr std::int64_t kReach = static_cast<std::int64_t>(kMostLineBytes) - 1;

std::span<const unsigned char> PatternOf(const SetSearch& search, std::size_t id) {
  return std::span(search.bytes[id]).first(search.lengths[id]);
}

// The two smallest places met so far.
struct TwoFirst {
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t second = std::numeric_limits<std::int64_t>::max();
  void Add(std::int64_t at) {
    // The looks of FindSetPattern overlap, so one place may arrive twice; counted twice, it would
    // pass for a second match.
    if (at == first || at == second) return;
    if (at < first) {
      second = first;
      first = at;
    } else if (at < second) {
      second = at;
    }
  }
  // An untouched maximum means no place and leaves the field unset. A second place may have been
  // met without being asked for, and is then held back.
  FoundPlaces Places(bool wantSecond) const {
    constexpr auto kNone = std::numeric_limits<std::int64_t>::max();
    FoundPlaces found;
    if (first != kNone) found.first = first;
    if (wantSecond && second != kNone) found.second = second;
    return found;
  }
};

// The stretch of literal bytes whose gram the sample met least often.
std::optional<std::size_t> RarestStretch(const GramSample& sample,
                                         std::span<const unsigned char> pattern) {
  std::optional<std::size_t> rarest;
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0, run = 0; i < pattern.size(); ++i) {
    run = PatternLiteralAt(pattern, i) ? run + 1 : 0;
    if (run < kStretchBytes) continue;
    // The run ends at i, so with stretches of 4 bytes a run reaching 4 at i = 5 starts at 2. On
    // equal counts the earlier stretch stays.
    const std::size_t at = i + 1 - kStretchBytes;
    const std::uint32_t count = SampledCount(sample, GramAt(&pattern[at]));
    if (count < fewest) {
      fewest = count;
      rarest = at;
    }
  }
  return rarest;
}

// Eight of the pattern's bytes around its gram, its wildcards left out.
GramKey KeyOf(std::span<const unsigned char> pattern, std::size_t gramAt) {
  if (pattern.size() < 8) return {};
  // The window moves back where fewer than 8 bytes follow the gram: for a pattern of 10 bytes with
  // its gram at 6, from is 2 and back is 4. Wildcards keep a zero mask.
  const std::size_t from = std::min(gramAt, pattern.size() - 8);
  std::array<unsigned char, 8> bytes{};
  std::array<unsigned char, 8> mask{};
  for (std::size_t k = 0; k < 8; ++k) {
    if (!PatternLiteralAt(pattern, from + k)) continue;
    bytes[k] = pattern[from + k];
    mask[k] = 0xFF;
  }
  // Compared as the file's bytes are loaded: in the machine's own order.
  GramKey key;
  std::memcpy(&key.bytes, bytes.data(), sizeof key.bytes);
  std::memcpy(&key.mask, mask.data(), sizeof key.mask);
  key.back = static_cast<std::int16_t>(gramAt - from);
  return key;
}

// Whether the pattern lies at the start of `bytes`, as the applier matches
// it: its first byte always literal, a 2E after it any byte.
bool LiesAtStart(std::span<const unsigned char> pattern, std::span<const unsigned char> bytes) {
  return bytes[0] == pattern[0] && StringMatch(pattern, bytes) != 0;
}

bool LiesInPatched(const PatchedFile& patched, std::span<const unsigned char> pattern,
                   std::int64_t at) {
  std::array<unsigned char, kMostLineBytes> bytes{};
  const auto here = std::span(bytes).first(pattern.size());
  // A short read, as at the end of the file, counts as no match.
  return PatchedReadAt(patched, at, here) == here.size() && LiesAtStart(pattern, here);
}

// Every place in [from, to) of the patched file where the pattern starts.
void FindBetween(const PatchedFile& patched, std::span<const unsigned char> pattern,
                 std::int64_t from, std::int64_t to, TwoFirst& found) {
  from = std::max<std::int64_t>(from, 0);
  // A place at or past the second one already met could change nothing, and a pattern starting
  // later than length - size would run off the end.
  to = std::min(to, std::min(found.second, patched.length - std::ssize(pattern) + 1));
  std::array<unsigned char, 4 * kMostLineBytes> bytes{};
  while (from < to) {
    const auto starts = static_cast<std::size_t>(
        std::min<std::int64_t>(to - from, static_cast<std::int64_t>(bytes.size() - pattern.size() + 1)));
    // Each window carries size - 1 bytes beyond its last start, so a pattern lying across two
    // windows is still compared whole; the next window begins at the first start not yet tried.
    const auto window = std::span(bytes).first(starts + pattern.size() - 1);
    const std::size_t got = PatchedReadAt(patched, from, window);
    for (std::size_t i = 0; i + pattern.size() <= got && i < starts; ++i) {
      if (LiesAtStart(pattern, window.subspan(i))) {
        found.Add(from + static_cast<std::int64_t>(i));
      }
    }
    if (got < window.size()) return;
    from += static_cast<std::int64_t>(starts);
  }
}

// The gram's entry in the table, or kNone.
std::uint16_t GramIndex(const GramTable& table, std::uint32_t gram) {
  for (std::uint16_t g = table.heads[GramBucket(gram)]; g != GramTable::kNone;
       g = table.nextGram[g]) {
    if (table.value[g] == gram) return g;
  }
  return GramTable::kNone;
}

// Needs `placing` held. The kept places stay in ascending order whatever order they arrive in,
// while placeCount goes on past kKept to show that some were dropped. With 10, 20, 30, 40 kept, 25
// pushes out 40, leaves 10, 20, 25, 30 and makes the count 5.
void KeepHeld(SetSearch& search, std::size_t id, std::int64_t at) {
  auto& kept = search.places[id];
  const std::size_t count = std::min<std::size_t>(search.placeCount[id], SetSearch::kKept);
  if (std::find(kept.begin(), kept.begin() + count, at) != kept.begin() + count) return;
  ++search.placeCount[id];
  std::size_t i = count;
  if (i == SetSearch::kKept) {
    if (at > kept[i - 1]) return;
    --i;
  }
  for (; i > 0 && kept[i - 1] > at; --i) kept[i] = kept[i - 1];
  kept[i] = at;
}

// A failed exchange writes the value it saw into `free`, so it is set back to false before each
// new try. Acquire and release make one thread's changes to the lists visible to the next.
void Keep(SetSearch& search, std::size_t id, std::int64_t at) {
  bool free = false;
  while (!search.placing.compare_exchange_weak(free, true, std::memory_order_acquire)) free = false;
  KeepHeld(search, id, at);
  search.placing.store(false, std::memory_order_release);
}

// The places of the file's own bytes that the writes left as they were.
void FindUnwritten(SetSearch& search, const PatchedFile& patched, std::size_t id,
                   std::size_t threads, bool second, TwoFirst& found) {
  const auto pattern = PatternOf(search, id);
  const std::size_t count = std::min<std::size_t>(search.placeCount[id], SetSearch::kKept);
  std::size_t valid = 0;
  // The kept places are ascending, so the first ones still valid are the lowest and the loop can
  // stop at one or two.
  for (std::size_t k = 0; k < count && valid < (second ? 2u : 1u); ++k) {
    if (!LiesInPatched(patched, pattern, search.places[id][k])) continue;
    found.Add(search.places[id][k]);
    ++valid;
  }
  // A count within kKept means that no place was dropped, so the kept ones are the whole answer.
  // Beyond it, count equals kKept, and the search can go on just after the last kept place.
  if (valid == (second ? 2u : 1u) || search.placeCount[id] <= SetSearch::kKept) return;
  // More places than were kept, and the kept ones written over.
  const std::int64_t from = search.places[id][count - 1] + 1;
  const std::optional<std::int64_t> next = SearchAt(PatchedSource(patched), from, pattern, threads);
  if (!next) return;
  found.Add(*next);
  // With one kept place valid, *next already makes the second; only with none valid is another
  // search needed.
  if (second && valid == 0) {
    if (const auto after = SearchAt(PatchedSource(patched), *next + 1, pattern, threads)) {
      found.Add(*after);
    }
  }
}

// The notesFull flag can be set between two finds, so a pattern answered from the sweep before may
// be searched for alone later.
bool SearchedAlone(const SetSearch& search, std::size_t id) {
  const std::uint16_t owner = search.owner[id];
  return !search.swept || owner == GramTable::kNone || search.notesFull ||
         StretchCrowded(search.grams, owner);
}

}  // namespace

void StartSetSearch(SetSearch& search) {
  search.patterns = 0;
  search.swept = false;
  search.writes = 0;
  search.notes = 0;
  search.notesFull = false;
  search.sample.counts.fill(0);
  ClearGrams(search.grams);
  // Its checks compare a pattern in place.
  search.grams.cheapChecks = true;
}

bool SampleSetFile(SetSearch& search, const PatchedFile& patched) {
  return SampleGrams(search.sample, PatchedSource(patched), patched.fileLength);
}

// Ids are given in the order of adding, from 0. The pattern must fit in kMostLineBytes and the set
// in kMostSetPatterns. It is copied first because the stretch is added from the copy.
void AddSetPattern(SetSearch& search, std::span<const unsigned char> pattern) {
  const std::size_t id = search.patterns++;
  std::copy(pattern.begin(), pattern.end(), search.bytes[id].begin());
  search.lengths[id] = static_cast<std::uint16_t>(pattern.size());
  search.placeCount[id] = 0;
  const std::optional<std::size_t> stretch = RarestStretch(search.sample, pattern);
  search.gramAt[id] = static_cast<std::uint16_t>(stretch.value_or(0));
  search.owner[id] = stretch ? AddStretch(search.grams, &search.bytes[id][*stretch],
                                          static_cast<std::uint32_t>(id),
                                          KeyOf(pattern, *stretch))
                             : GramTable::kNone;
}

bool SweepSetPatterns(SetSearch& search, const PatchedFile& patched, std::size_t threads) {
  search.firstNote.fill(SetSearch::kNoNote);
  search.lastWrite.fill(0xFFFF);
  // With no stretch to look for, `swept` stays false, which sends each find to a search of its
  // own; this is no failure.
  if (search.grams.owners == 0) return true;
  search.swept = Sweep(search.grams, PatchedSource(patched), patched.fileLength, threads,
                       [&](std::uint32_t id, const GramPlace& place) {
    const auto pattern = PatternOf(search, id);
    // The sweep reports where the gram lies, not the pattern: a gram 2 bytes in, met at 100, puts
    // the start at 98. A negative start would lie before the file.
    const std::int64_t at = place.at - search.gramAt[id];
    if (at < 0) return true;
    // Near a block's edge a long pattern may reach past the bytes in hand.
    const bool lies = at - place.aroundAt >= 0 &&
                              at + std::ssize(pattern) <= place.aroundAt + std::ssize(place.around)
                          ? PatternLiesAt(pattern, place, at)
                          : LiesInPatched(patched, pattern, at);
    if (lies) Keep(search, id, at);
    return true;
  });
  return search.swept;
}

// Call it after the write is made, since the grams are taken from the bytes as they then stand.
// Without a sweep there is nothing to note, as the finds do not use the notes.
void NoteSetWrite(SetSearch& search, const PatchedFile& patched, std::int64_t at,
                  std::int64_t end) {
  if (!search.swept || search.notesFull) return;
  if (search.writes == search.writeAt.size()) {
    // An incomplete list could hide a place, so once the writes or notes run out, the notes are
    // given up for all patterns.
    search.notesFull = true;
    return;
  }
  const auto write = static_cast<std::uint16_t>(search.writes++);
  search.writeAt[write] = at;
  search.writeEnd[write] = end;
  std::array<unsigned char, 4 * kMostLineBytes> bytes{};
  const std::int64_t from = std::max<std::int64_t>(0, at - kReach);
  for (std::int64_t start = from; start < end + kReach;) {
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(end + kReach - start + kGramBytes - 1, std::ssize(bytes)));
    const std::size_t got = PatchedReadAt(patched, start, std::span(bytes).first(count));
    for (std::size_t i = 0; i + kGramBytes <= got; ++i) {
      const std::uint16_t g = GramIndex(search.grams, GramAt(&bytes[i]));
      // One note for each gram and write is enough, since FindSetPattern looks through all of that
      // write's surroundings anyway.
      if (g == GramTable::kNone || search.lastWrite[g] == write) continue;
      if (search.notes == SetSearch::kMostNotes) {
        search.notesFull = true;
        return;
      }
      search.lastWrite[g] = write;
      const auto note = static_cast<std::uint32_t>(search.notes++);
      search.noteWrite[note] = write;
      // The new note goes to the head of the gram's list, so the latest write is looked at first.
      search.nextNote[note] = search.firstNote[g];
      search.firstNote[g] = note;
    }
    if (got < count || got < kGramBytes) return;
    // Steps back by a gram less one byte, so that a gram across two blocks is seen: with grams of
    // 4 bytes and 100 bytes read, starts 0 to 96 are done and the next is 97.
    start += static_cast<std::int64_t>(got - (kGramBytes - 1));
  }
}

FoundPlaces FindSetPattern(SetSearch& search, const PatchedFile& patched, std::size_t id,
                           std::size_t threads, bool second) {
  const auto pattern = PatternOf(search, id);
  if (SearchedAlone(search, id)) return SearchPatched(patched, pattern, threads, second);
  TwoFirst found;
  const auto length = std::ssize(pattern);
  FindBetween(patched, pattern, 0, kFirstBytes, found);
  FindUnwritten(search, patched, id, threads, second, found);
  // The owner is not kNone here, as SearchedAlone has already turned that case away.
  const std::uint16_t g = search.grams.gramOf[search.owner[id]];
  for (std::uint32_t n = search.firstNote[g]; n != SetSearch::kNoNote; n = search.nextNote[n]) {
    const std::uint16_t w = search.noteWrite[n];
    // These are the starts at which the pattern touches the write: for a write of [100, 102) and 5
    // bytes of pattern, 96 to 101.
    FindBetween(patched, pattern, search.writeAt[w] - length + 1, search.writeEnd[w], found);
  }
  // Past the file's own end every byte is written, if only as a zero.
  if (patched.length > patched.fileLength) {
    const PositionalSource source = PatchedSource(patched);
    // Begins at the first start that reaches past the file's own bytes: with a fileLength of 1000
    // and 5 bytes of pattern, 996.
    const auto next = SearchAt(source, patched.fileLength - length + 1, pattern, threads);
    if (next) found.Add(*next);
    if (next && second) {
      if (const auto after = SearchAt(source, *next + 1, pattern, threads)) found.Add(*after);
    }
  }
  return found.Places(second);
}
