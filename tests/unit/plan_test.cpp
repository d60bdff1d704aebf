// The maker's plan, which sweeps each file once for the windows of every
// change, against the plain search of each window on its own: the same
// patches, change by change, on data made to defeat the sweep.

#include "make/maker.hpp"
#include "make/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apply/description.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The sequence of std::mt19937 is fixed by the standard, so the same size and seed give the same
// bytes on every run and host. Each 32-bit draw is cut to its lowest eight bits.
Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

struct Pair {
  Bytes original;
  Bytes modified;
};

// What one call of the maker gave.
struct Made {
  // The defaulted comparison takes in every field, so one added here is compared between the two
  // runs without further work.
  std::optional<MakeFailure> failure;
  bool done = false;
  Bytes pattern;
  std::int32_t offset = 0;
  Bytes bytes;
  std::vector<std::int64_t> place;
  bool patchesAgain = false;
  bool foundAgain = false;  // the last resort: no window was found once
  bool operator==(const Made&) const = default;
};

// Tells a failed comparison in GoogleTest's output. It leaves out the replacement bytes,
// patchesAgain and foundAgain, so two results that differ only there print alike.
std::ostream& operator<<(std::ostream& out, const Made& made) {
  out << (made.done ? "done" : made.failure ? "failed" : "patch") << " at";
  for (const std::int64_t p : made.place) out << ' ' << p;
  out << " offset " << made.offset << " pattern";
  for (const unsigned char b : made.pattern) out << ' ' << static_cast<int>(b);
  return out;
}

struct MakerRun {
  std::vector<Made> made;
  std::size_t swept = 0;  // chains the plan answers for
};

// Runs the maker from start to end over temporary copies of the pairs and keeps what each call
// gave. With `planned` unset the plan object never reaches the maker, its count of changes stays
// at nothing, and `swept` must come out as 0.
MakerRun MakeAll(const std::vector<Pair>& pairs, bool planned) {
  // Owns the open files through the whole run; the versions below hold only raw pointers to them.
  // The vector may grow meanwhile, since it moves the owners and not the files.
  std::vector<FilePtr> files;
  std::vector<Version> versions;
  for (const Pair& pair : pairs) {
    files.push_back(
        TempFileWith({reinterpret_cast<const char*>(pair.original.data()), pair.original.size()}));
    files.push_back(
        TempFileWith({reinterpret_cast<const char*>(pair.modified.data()), pair.modified.size()}));
    versions.push_back({files[files.size() - 2].get(), files.back().get()});
  }
  const auto state = std::make_unique<MakeState>();
  const auto plan = std::make_unique<MakePlan>();
  if (planned) state->plan = plan.get();
  MakerRun run;
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value: a failed start
  // is recorded and the run goes on.
  EXPECT_FALSE(StartMaking(*state, versions).failure);
  // Counted after StartMaking and before the first patch is asked for.
  for (std::size_t k = 0; k < plan->count; ++k) {
    for (const PlannedChain& chain : plan->changes[k].chains) run.swept += chain.swept;
  }
  // One call more than the most patches, so that a run that uses them all can still report that it
  // is done. The bound also ends a run that never says so.
  for (std::size_t i = 0; i <= kMostPatches; ++i) {
    MadePatch patch;
    const MakeOutcome outcome = MakeNextPatch(*state, patch);
    Made made;
    made.failure = outcome.failure;
    made.done = outcome.done;
    // Only a real patch fills the remaining fields. After a failure or at the end they keep their
    // defaults, so whatever the maker left in `patch` cannot make two equal outcomes differ.
    if (!outcome.failure && !outcome.done) {
      made.pattern.assign(patch.pattern.begin(), patch.pattern.begin() + patch.patternLength);
      made.offset = patch.offset;
      made.bytes.assign(patch.bytes.begin(), patch.bytes.begin() + patch.length);
      // One place for each version, in the order of the pairs; entries past that belong to no
      // version of this run.
      made.place.assign(patch.place.begin(), patch.place.begin() + pairs.size());
      made.patchesAgain = patch.patchesAgain;
      made.foundAgain = patch.foundAgainAt.has_value();
    }
    // The closing call is kept too, so the last element tells how the run ended, and a run that
    // stops early differs in length from one that goes on.
    run.made.push_back(made);
    if (outcome.failure || outcome.done) break;
  }
  return run;
}

// `count` places in [from, to), apart by at least `apart`, in order.
std::vector<std::size_t> Places(std::size_t count, std::size_t from, std::size_t to,
                                std::size_t apart, unsigned seed) {
  // Draws until enough places fit, so the range must have room or this never returns. Forty places
  // 4096 apart bar at most 40 * 8191 = 327640 positions, well under the 1040384 that WithCopy
  // offers.
  std::mt19937 random(seed);
  std::vector<std::size_t> places;
  while (places.size() < count) {
    const std::size_t p = from + random() % (to - from);
    bool free = true;
    // Written as sums because a difference of unsigned places would wrap. With `apart` 300 and
    // 1000 taken, 701 and 1299 are refused, 700 and 1300 pass; with `apart` 1 the places are
    // merely distinct.
    for (const std::size_t q : places) free = free && (p + apart <= q || q + apart <= p);
    if (free) places.push_back(p);
  }
  std::sort(places.begin(), places.end());
  return places;
}

// Each byte at the places changed to another, by how many came before.
Bytes Changed(Bytes bytes, const std::vector<std::size_t>& places) {
  for (std::size_t k = 0; k < places.size(); ++k) {
    // The step is 1 to 200, never a multiple of 256, so the byte cannot come out unchanged, even
    // where the sum wraps: FF at the first place becomes 00. A place listed twice would be stepped
    // twice.
    bytes[places[k]] = static_cast<unsigned char>(bytes[places[k]] + 1 + k % 200);
  }
  return bytes;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The data comes from a function, so that its megabytes are built when the case runs and not when
// the cases are registered. The name becomes part of the test's name and so must keep to letters,
// digits and underscores.
struct PlanCase {
  const char* name;
  std::function<std::vector<Pair>()> pairs;
  // False asks for nothing: the test does not then require that no chain was swept.
  bool sweeps;  // the plan must answer for some chains
};

class PlanAnswers : public testing::TestWithParam<PlanCase> {};

// Where the pattern matches the bytes: its first byte as itself, 2E after
// it as any byte.
std::vector<std::size_t> PlacesOf(const Bytes& pattern, const Bytes& bytes) {
  // A plain scan that shares no code with the maker's searches, so an error in those cannot hide
  // itself here. It returns every match, since a second one matters as much as a missing one.
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at + pattern.size() <= bytes.size(); ++at) {
    std::size_t i = 0;
    // A pattern 2E 2E 90 thus matches 2E 41 90 but not 41 41 90: the leading 2E stands for itself,
    // the second for any byte.
    while (i < pattern.size() &&
           (pattern[i] == bytes[at + i] || (i > 0 && pattern[i] == kWildcard))) {
      ++i;
    }
    if (i == pattern.size()) places.push_back(at);
  }
  return places;
}

// Each pattern is found once in each original as the earlier patches leave
// it, at its place, but where the maker said that no window is.
void ExpectEachFoundOnce(const std::vector<Pair>& pairs, const std::vector<Made>& made) {
  // Each version gets an image of its own, which the patches change one after another.
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    Bytes image = pairs[v].original;
    if (image.size() >= 2 && ((image[0] == 'M' && image[1] == 'Z') ||
                              (image[0] == 'Z' && image[1] == 'M'))) {
      continue;  // the checksum word there is the patches'
    }
    for (const Made& m : made) {
      // An outcome without a patch has no places, so reading place[v] would run past the end of an
      // empty vector.
      if (m.done || m.failure) break;
      // The offset counts from the pattern's start to the bytes replaced and may be negative:
      // place 300000 with offset 12 means a pattern at 299988, with offset -8 one at 300008.
      const auto at = static_cast<std::size_t>(m.place[v] - m.offset);
      // Only the count is waived here. The patch is still applied below, since later patterns are
      // searched for in the image it leaves.
      if (!m.foundAgain) {
        EXPECT_EQ(PlacesOf(m.pattern, image), std::vector<std::size_t>{at}) << m;
      }
      // Grows the image for bytes past its end, as in the appended case, and never shortens it.
      // This follows the search, because a pattern describes the bytes before its own patch.
      image.resize(std::max(image.size(), static_cast<std::size_t>(m.place[v]) + m.bytes.size()));
      std::copy(m.bytes.begin(), m.bytes.end(), image.begin() + m.place[v]);
    }
  }
}

TEST_P(PlanAnswers, SameAsEachWindowSearchedAlone) {
  const std::vector<Pair> pairs = GetParam().pairs();
  const MakerRun plain = MakeAll(pairs, false);
  const MakerRun planned = MakeAll(pairs, true);
  // Checking the planned run is enough: the comparisons below carry the result over to the plain
  // one.
  ExpectEachFoundOnce(pairs, planned.made);
  EXPECT_EQ(plain.swept, 0u);
  if (GetParam().sweeps) {
    EXPECT_GT(planned.swept, 0u);
  }
  // Must stop the test on a difference, as the loop indexes both runs by the length of one.
  ASSERT_EQ(planned.made.size(), plain.made.size());
  for (std::size_t i = 0; i < plain.made.size(); ++i) {
    ASSERT_EQ(planned.made[i], plain.made[i]) << "call " << i;
  }
  // As the runs are equal by now, this says of both that they ended done, and not by a failure or
  // at the bound on calls.
  EXPECT_TRUE(plain.made.back().done) << plain.made.back();
}

// Each byte equals the one `period` further on, so stretches recur all through the file: a period
// of 4096 fits 256 times into 1 MiB.
Bytes Repeated(std::size_t period, std::size_t size, unsigned seed) {
  const Bytes block = Random(period, seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = block[i % period];
  return bytes;
}

std::vector<Pair> OnePair(const Bytes& original, const std::vector<std::size_t>& places) {
  return {{original, Changed(original, places)}};
}

// The original with a copy of its own bytes around `from` written at `to`,
// and the modified file the same but for the changes.
std::vector<Pair> WithCopy(std::size_t from, std::size_t to, std::size_t length, bool inModified) {
  Bytes original = Random(kMiB, 31);
  std::vector<std::size_t> changes = Places(40, 4096, kMiB - 4096, 4096, 32);
  changes.push_back(from);
  std::sort(changes.begin(), changes.end());
  Bytes modified = Changed(original, changes);
  Bytes& into = inModified ? modified : original;
  // Takes the bytes on both sides of the change, as they are before it: with 300000, 700000 and
  // 120, bytes 299940 to 300059 go to 700000. The two ranges must not overlap, since both may lie
  // in the same vector.
  std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(from - length / 2), length,
              into.begin() + static_cast<std::ptrdiff_t>(to));
  // The modified file was made before the copy went into the original. Without making it again,
  // the copied stretch would itself count as a change.
  if (!inModified) {
    modified = Changed(original, changes);
  }
  return {{original, modified}};
}

INSTANTIATE_TEST_SUITE_P(
    Maker, PlanAnswers,
    testing::Values(
        PlanCase{"random", [] { return OnePair(Random(kMiB, 1), Places(200, 0, kMiB, 1, 2)); },
                 true},
        PlanCase{"threaded_sweep",
                 [] { return OnePair(Random(9 * kMiB, 3), Places(30, 0, 9 * kMiB, 1, 4)); }, true},
        PlanCase{"repeating_4096",
                 [] { return OnePair(Repeated(4096, kMiB, 5), Places(60, 0, kMiB, 1, 6)); }, false},
        PlanCase{"repeating_1000_with_a_few_unlike",
                 [] {
                   Bytes original = Repeated(1000, kMiB, 7);
                   // The exclusive or always alters the byte, so about one byte in 3500 breaks the
                   // repetition, and windows that take one in can differ from their copies a
                   // period away.
                   for (const std::size_t p : Places(300, 0, kMiB, 1, 8)) original[p] ^= 0x55;
                   return OnePair(original, Places(80, 0, kMiB, 1, 9));
                 },
                 true},
        PlanCase{"zeros", [] { return OnePair(Bytes(kMiB), Places(60, 0, kMiB, 1, 10)); }, false},
        PlanCase{"zeros_and_random_stretches",
                 [] {
                   Bytes original(kMiB);
                   const Bytes noise = Random(kMiB, 11);
                   // Leaves 128 islands of 64 random bytes, each followed by 8128 zeros.
                   for (std::size_t i = 0; i < kMiB; i += 8192) {
                     std::copy_n(noise.begin() + static_cast<std::ptrdiff_t>(i), 64,
                                 original.begin() + static_cast<std::ptrdiff_t>(i));
                   }
                   return OnePair(original, Places(80, 0, kMiB, 1, 12));
                 },
                 true},
        PlanCase{"changes_close_together",
                 [] {
                   std::vector<std::size_t> places;
                   for (std::size_t at = 5000; at < kMiB - 5000; at += 20011) {
                     // Gaps from 1 to 40 bytes, eight changes within 112 bytes, so that the
                     // windows around neighbouring changes crowd each other. There are 52 such
                     // groups, 416 changes in all.
                     for (const std::size_t d : {0, 9, 18, 30, 45, 70, 110, 111}) {
                       places.push_back(at + d);
                     }
                   }
                   return OnePair(Random(kMiB, 13), places);
                 },
                 true},
        PlanCase{"changes_at_block_edges",
                 [] {
                   std::vector<std::size_t> places;
                   for (std::size_t edge = 16384; edge < 9 * kMiB; edge *= 2) {
                     // The offsets turn unsigned here, and the sum wraps back to the place meant:
                     // 16384 and -130 give 16254. The edges double from 16 KiB to 8 MiB, ten of
                     // them with nine changes each.
                     for (const std::size_t d : {-130, -100, -99, -4, -1, 0, 3, 97, 128}) {
                       places.push_back(
                           static_cast<std::size_t>(static_cast<std::int64_t>(edge) + d));
                     }
                   }
                   return OnePair(Random(9 * kMiB + 4096, 14), places);
                 },
                 true},
        PlanCase{"changes_across_the_end_of_the_difference_map",
                 [] {
                   // The map covers this much from where the comparison starts;
                   // past it, the map is made again from the next change on.
                   constexpr auto kMapped = static_cast<std::size_t>(DifferenceMap::kBlock) *
                                            DifferenceMap::kBlocks;
                   std::vector<std::size_t> places = {5000, kMapped / 2};
                   // Changes just before, on and just after the end of the map, and some further
                   // off on both sides; negative offsets wrap back as in the case above.
                   for (const std::size_t d : {-16390, -200, -99, -1, 0, 1, 16383, 16384, 40000})
                     places.push_back(static_cast<std::size_t>(static_cast<std::int64_t>(kMapped) + d));
                   return OnePair(Random(kMapped + kMiB, 25), places);
                 },
                 true},
        PlanCase{"2E_bytes_around_the_changes",
                 [] {
                   Bytes original = Random(kMiB, 15);
                   // Any five bytes in a row now hold a 2E, which past a pattern's first byte
                   // matches everything, so windows say less than their length suggests.
                   for (std::size_t i = 0; i < original.size(); i += 5) original[i] = 0x2E;
                   return OnePair(original, Places(100, 0, kMiB, 1, 16));
                 },
                 true},
        PlanCase{"ends_and_executable_header",
                 [] {
                   Bytes original = Random(kMiB, 17);
                   // With these two letters ExpectEachFoundOnce passes the file over, so this case
                   // rests on the two runs agreeing. The first change is at 3, which leaves the
                   // letters alone in both files.
                   original[0] = 'M';
                   original[1] = 'Z';
                   std::vector<std::size_t> places = {3, 17, 21, 40, 150, 230, 300};
                   for (const std::size_t p : Places(40, 400, kMiB - 400, 1, 18))
                     places.push_back(p);
                   // The last of these is the file's final byte, with nothing after it for a
                   // window to use.
                   for (const std::size_t p : {kMiB - 300, kMiB - 150, kMiB - 1})
                     places.push_back(p);
                   return OnePair(original, places);
                 },
                 true},
        PlanCase{"appended",
                 [] {
                   std::vector<Pair> pairs = OnePair(Random(kMiB, 19), Places(30, 0, kMiB, 1, 20));
                   const Bytes tail = Random(350, 21);
                   // The modified file is now longer than the original, so the last patches write
                   // where the original has no bytes.
                   pairs[0].modified.insert(pairs[0].modified.end(), tail.begin(), tail.end());
                   return pairs;
                 },
                 true},
        PlanCase{"window_copied_into_the_modified_file",
                 [] { return WithCopy(300000, 700000, 120, true); }, true},
        PlanCase{"window_copied_later_in_the_original",
                 [] { return WithCopy(300000, 700000, 120, false); }, true},
        PlanCase{"window_copied_earlier_in_the_original",
                 [] { return WithCopy(700000, 300000, 120, false); }, true},
        PlanCase{"window_copied_just_before_its_change",
                 [] { return WithCopy(300000, 299700, 120, false); }, true},
        PlanCase{"blocks_copied",
                 [] {
                   // A block that the file holds three times, with changes in
                   // each copy: the windows that place lie where a copy starts.
                   Bytes original = Random(kMiB, 26);
                   const Bytes block = Random(4096, 27);
                   for (const std::size_t at : {100000, 400000, 800000})
                     std::copy(block.begin(), block.end(), original.begin() + at);
                   std::vector<std::size_t> places = Places(30, 0, kMiB, 1, 28);
                   // The same four places in each copy, the last being the block's final byte,
                   // where a window can reach out into bytes that the copies do not share.
                   for (const std::size_t at : {100000, 400000, 800000})
                     for (const std::size_t d : {10, 500, 3000, 4095}) places.push_back(at + d);
                   std::sort(places.begin(), places.end());
                   return OnePair(original, places);
                 },
                 true},
        PlanCase{"shared_tails_and_padding",
                 [] {
                   // Pieces of code that end alike, each padded with zeros, as
                   // libraries joined together are; changes in the tails, the
                   // padding and the code.
                   const Bytes tail = Random(12, 29);
                   Bytes original;
                   std::vector<std::size_t> places;
                   std::mt19937 random(30);
                   while (original.size() < kMiB) {
                     const Bytes code = Random(2000 + random() % 20000, random());
                     original.insert(original.end(), code.begin(), code.end());
                     // Each place is taken right after its part is appended, while the end of the
                     // data is the end of that part: here the last 500 bytes of code, which is at
                     // least 2000 long, then the tail's 12, then the last 150 of at least 200
                     // zeros. The places so come out in ascending order.
                     places.push_back(original.size() - 1 - random() % 500);
                     original.insert(original.end(), tail.begin(), tail.end());
                     places.push_back(original.size() - 1 - random() % 12);
                     original.resize(original.size() + 200 + random() % 3000, 0);
                     places.push_back(original.size() - 1 - random() % 150);
                   }
                   return OnePair(original, places);
                 },
                 true},
        PlanCase{"few_words_only",
                 [] {
                   // Sixteen words of four bytes in any order: every four
                   // bytes side by side are common, and only longer windows
                   // are found once.
                   const Bytes words = Random(64, 31);
                   std::mt19937 random(32);
                   Bytes original(kMiB);
                   for (std::size_t i = 0; i < original.size(); i += 4) {
                     // The file holds 262144 words, and four in a row have 65536 forms, so a given
                     // run of four turns up about four times; five in a row have about a million,
                     // and most are rare enough to be found once.
                     std::copy_n(words.begin() + 4 * (random() % 16), 4, original.begin() + i);
                   }
                   return OnePair(original, Places(80, 0, kMiB, 1, 33));
                 },
                 true},
        PlanCase{"two_versions",
                 [] {
                   const Bytes first = Random(kMiB, 22);
                   const std::vector<std::size_t> places = Places(50, 2000, kMiB - 2000, 300, 23);
                   // The second version: 777 bytes more in front, and bytes of its
                   // own beside some changes, where the patterns take xx.
                   Bytes second = Random(777, 24);
                   second.insert(second.end(), first.begin(), first.end());
                   // Every other change gets an unlike byte five places after it. Changes are at
                   // least 300 apart, so this never touches another change.
                   for (std::size_t k = 0; k < places.size(); k += 2)
                     second[777 + places[k] + 5] ^= 1;
                   std::vector<std::size_t> shifted;
                   for (const std::size_t p : places) shifted.push_back(p + 777);
                   // The same change has the same index and the same old byte in both versions, so
                   // Changed gives it the same new byte, and one patch can serve both.
                   return std::vector<Pair>{{first, Changed(first, places)},
                                            {second, Changed(second, shifted)}};
                 },
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
