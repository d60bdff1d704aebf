/*
 * Turns the differing bytes of an original and its modified file into changes of bounded length,
 * one for each call, and holds the versions to the same change. NextChanges gets a change from
 * NextChange for each version and measures it against version 0's; where they part,
 * WhereChangesDiffer describes the spot. The state is only read here: a search starts at
 * state.next[v], so the same change comes back until the caller moves that offset on. CountChanges
 * walks the first pair by the same rules but keeps no bytes.
 */
#include "make/compare.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/blocks.hpp"
#include "make/block_compare.hpp"
#include "make/difference_map.hpp"
#include "platform/platform.hpp"

namespace {

// The first byte in [from, end) where the two files differ, an
// executable's checksum word aside, or where a read fell short (which the
// caller then reads again and reports).
std::optional<std::int64_t> FirstDifference(const Image& image, DifferenceMap* map,
                                            std::int64_t from, std::int64_t end,
                                            std::size_t threads) {
  if (from >= end) return std::nullopt;
  // A map once begun goes on to the end. (Only builds with a plan have one,
  // and difference_map.cpp.)
  if constexpr (kMakerPlans) {
    if (map != nullptr && threads > 1 && (map->blocks > 0 || end - from >= kThreadedSearchFrom)) {
      return MappedDifference(image, *map, from, end, threads);
    }
  }
  // Changes often lie close together: the first stretch on this thread,
  // in blocks that grow from small ones, so that a difference found at once
  // costs no threads and little reading.
  if (threads > 1 && end - from >= kThreadedSearchFrom) {
    const std::int64_t near = from + kThreadedSearchFrom / 8;
    // Block sizes start at 1/16 of kCompareBlock and double up to a whole one, the last read cut
    // off at `near`. `from` moves along, so the search below starts at the first byte not yet
    // compared.
    for (std::size_t size = kCompareBlock / 16; from < near;
         size = std::min(2 * size, kCompareBlock)) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(near - from, static_cast<std::int64_t>(size)));
      if (const std::optional<std::int64_t> found = DifferenceInBlock(image, from, want, 0)) {
        return found;
      }
      from += static_cast<std::int64_t>(want);
    }
  }
  // Tested again because `from` may have moved: a stretch of exactly kThreadedSearchFrom has 7/8
  // left by now and finishes on one thread.
  const bool threaded = end - from >= kThreadedSearchFrom;
  return FirstSettled(threaded ? threads : 1, kMostReadThreads,
                      [&](std::size_t thread, std::uint64_t block) {
    const std::int64_t at = from + static_cast<std::int64_t>(block * kCompareBlock);
    if (at >= end) return BlockOutcome{true, std::nullopt};
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(kCompareBlock)));
    const std::optional<std::int64_t> found = DifferenceInBlock(image, at, want, thread);
    // A block settles the search by holding a difference or by reaching `end`; one in between
    // without a difference leaves it open.
    return BlockOutcome{found.has_value() || at + static_cast<std::int64_t>(want) >= end, found};
  });
}

// The bytes from `at` that a change starting there can take in.
constexpr std::size_t kChangeReach = kMostPatchBytes + kEqualBytesBetween;

}  // namespace

MakeOutcome NextChange(const MakeState& state, std::size_t v, std::optional<Change>& out) {
  const Image& image = state.images[v];
  const Version& files = image.files;
  const std::int64_t oldEnd = state.originalLength[v];
  const std::int64_t newEnd = state.modifiedLength[v];
  for (std::int64_t from = state.next[v];;) {
    DifferenceMap* const map = state.differences ? &state.differences[v] : nullptr;
    // Without a difference in the shared part, the change starts at the first appended byte, or at
    // `from` when that is already past the original's end. With oldEnd 100 and newEnd 120, a
    // search from 40 gives 100 and one from 110 gives 110. With both ends at 100 it gives 100,
    // which is not below newEnd, so no change is left.
    std::int64_t p = FirstDifference(image, map, from, oldEnd, state.threads)
                         .value_or(std::max(from, oldEnd));
    if (p >= newEnd) {
      out.reset();
      return {};
    }
    std::array<unsigned char, kChangeReach> a{};
    std::array<unsigned char, kChangeReach> b{};
    const auto oldHere = static_cast<std::size_t>(
        std::clamp<std::int64_t>(oldEnd - p, 0, static_cast<std::int64_t>(kChangeReach)));
    const auto newHere = static_cast<std::size_t>(
        std::min<std::int64_t>(newEnd - p, static_cast<std::int64_t>(kChangeReach)));
    if (ReadAt(files.original, p, std::span(a).first(oldHere)) != oldHere) {
      return Failed(MakeFailure::kUnreadable, v, Side::kOriginal);
    }
    if (ReadAt(files.modified, p, std::span(b).first(newHere)) != newHere) {
      return Failed(MakeFailure::kUnreadable, v, Side::kModified);
    }
    const auto changed = [&](std::size_t i) {
      // The length test must come first: past the original's end a[i] is only the array's zero,
      // and an appended zero byte would pass for equal.
      return i >= oldHere ||
             (!InChecksumWord(image.executable, p + static_cast<std::int64_t>(i)) &&
              a[i] != b[i]);
    };
    if (!changed(0)) {  // a read that fell short the first time
      from = p + 1;
      continue;
    }
    std::size_t last = 1;  // one past the last changed byte
    // Each changed byte moves the stopping point on, and equal bytes between two changed ones
    // become part of the change. If kEqualBytesBetween were 8, changed bytes at 0 and 5 would give
    // last = 6 and the loop would look as far as 13; a changed byte at 9 after one at 0 would be
    // left for the next change.
    for (std::size_t i = 1; i < newHere && i < kMostPatchBytes && i < last + kEqualBytesBetween;
         ++i) {
      if (changed(i)) last = i + 1;
    }
    Change change;
    change.start = p;
    change.length = last;
    std::copy_n(b.begin(), last, change.bytes.begin());
    out = change;
    return {};
  }
}

// The starts are left out on purpose, since the same change may sit at another offset in each
// version. Equal lengths are checked first, which keeps the comparison within both changes.
bool SameChange(const Change& a, const Change& b) {
  return a.length == b.length && std::equal(a.bytes.begin(), a.bytes.begin() + a.length,
                                            b.bytes.begin());
}

ChangesDiffer WhereChangesDiffer(const MakeState& state, std::size_t v,
                                 const std::optional<Change>& mine,
                                 const std::optional<Change>& first) {
  ChangesDiffer d;
  const std::size_t mineLength = mine ? mine->length : 0;
  const std::size_t firstLength = first ? first->length : 0;
  // Counts the leading bytes the two changes share. New bytes 10 20 30 against 10 25 give i = 1,
  // with 20 and 25 as the parting bytes; 10 20 against 10 20 30 give i = 2 and no byte for the
  // shorter one. A missing change has length 0, so i stays 0 and its place is the end of its
  // modified file.
  std::size_t i = 0;
  while (i < mineLength && i < firstLength && mine->bytes[i] == first->bytes[i]) ++i;
  d.at = (mine ? mine->start : state.modifiedLength[v]) + static_cast<std::int64_t>(i);
  d.firstAt = (first ? first->start : state.modifiedLength[0]) + static_cast<std::int64_t>(i);
  if (i < mineLength) d.byte = mine->bytes[i];
  if (i < firstLength) d.firstByte = first->bytes[i];
  if (mine && first) {
    std::array<unsigned char, kMostPatchBytes> old{};
    const auto bytes = std::span(old).first(first->length);
    d.looksSwapped = ReadAt(state.images[v].files.original, mine->start, bytes) == bytes.size() &&
                     std::equal(bytes.begin(), bytes.end(), first->bytes.begin());
  }
  return d;
}

MakeOutcome NextChanges(const MakeState& state,
                        std::array<std::optional<Change>, kMostVersions>& changes) {
  for (std::size_t v = 0; v < state.versions; ++v) {
    const MakeOutcome read = NextChange(state, v, changes[v]);
    if (read.failure) return read;
    // Version 0 comes first, so changes[0] is filled before another version is measured against
    // it. Having a change where version 0 has none, or the reverse, counts as a difference too.
    if (changes[v].has_value() != changes[0].has_value() ||
        (changes[v] && !SameChange(*changes[v], *changes[0]))) {
      MakeOutcome differ = Failed(MakeFailure::kVersionsDiffer, v, Side::kModified);
      differ.differ = WhereChangesDiffer(state, v, changes[v], changes[0]);
      return differ;
    }
  }
  MakeOutcome outcome;
  outcome.done = !changes[0];
  return outcome;
}

std::int64_t CountChanges(const MakeState& state, std::int64_t most) {
  const Image& image = state.images[0];
  const std::int64_t oldEnd = state.originalLength[0];
  const std::int64_t newEnd = state.modifiedLength[0];
  const auto a = OriginalBlock(0);
  const auto b = ModifiedBlock(0);
  std::int64_t count = 0;
  // Both offsets outlive the block loop, so a change that runs across a block boundary is counted
  // once.
  std::int64_t start = -1;  // the change being counted, or none
  std::int64_t last = 0;    // one past its last changed byte
  for (std::int64_t at = state.next[0]; at < newEnd && count < most;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kCompareBlock, newEnd - at));
    const auto old = static_cast<std::size_t>(std::clamp<std::int64_t>(oldEnd - at, 0, want));
    if (ReadAt(image.files.original, at, std::span(a).first(old)) != old ||
        ReadAt(image.files.modified, at, std::span(b).first(want)) != want) {
      // A failed read is not reported: the count so far is returned.
      break;
    }
    for (std::size_t i = 0; i < want && count < most; ++i) {
      const std::int64_t x = at + static_cast<std::int64_t>(i);
      // Equal stretches are passed over a word at a time.
      if (start < 0 && i + 8 <= old && std::memcmp(&a[i], &b[i], 8) == 0 &&
          !InChecksumWord(image.executable, x) && !InChecksumWord(image.executable, x + 7)) {
        i += 7;
        continue;
      }
      const bool changed = i >= old || (!InChecksumWord(image.executable, x) && a[i] != b[i]);
      // Ends a change where NextChange would. If kEqualBytesBetween were 8, a lone changed byte at
      // 100 would leave last = 101 and end at 109, which can then open a change of its own.
      if (start >= 0 && (x - start == static_cast<std::int64_t>(kMostPatchBytes) ||
                         x == last + static_cast<std::int64_t>(kEqualBytesBetween))) {
        start = -1;  // that change ended; this byte may start the next
      }
      if (!changed) continue;
      if (start < 0) {
        start = x;
        ++count;
      }
      last = x + 1;
    }
    at += static_cast<std::int64_t>(want);
  }
  return count;
}
