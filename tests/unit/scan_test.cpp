// The fast search against the plain scan it replaces: the first byte
// compared literally, every later 2E matching anything, the lowest match
// lying wholly inside the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apply/scan.hpp"
#include "apply/scan_parts.hpp"
#include "apply/target.hpp"
#include "platform/platform.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::optional<std::size_t> ReferenceScan(const Bytes& data, const Bytes& pattern,
                                         std::size_t from = 0) {
  for (std::size_t start = from; start + pattern.size() <= data.size(); ++start) {
    bool matches = data[start] == pattern[0];
    for (std::size_t i = 1; matches && i < pattern.size(); ++i) {
      matches = pattern[i] == kWildcard || pattern[i] == data[start + i];
    }
    if (matches) return start;
  }
  return std::nullopt;
}

// Few byte values, so that candidates, near-matches and matches are common;
// 2E among them, as a target byte and as a wildcard. 97 is one of the bytes
// the prefilter prefers, 00 one it avoids.
constexpr unsigned char kAlphabet[] = {0x97, 0x00, kWildcard, 0x41};

struct Case {
  Bytes data;
  Bytes pattern;
};

class CaseMaker {
 public:
  explicit CaseMaker(std::uint32_t seed) : random_(seed) {}

  // Lengths around the 64-byte words of the linear scan's state, and the
  // largest the search accepts.
  Case Next(std::size_t maxData) {
    static constexpr std::size_t kLengths[] = {2, 3, 5, 16, 63, 64, 65, 128, 129, 150, 300};
    const std::size_t length = Pick(2) == 0 ? 2 + Pick(14) : kLengths[Pick(std::size(kLengths))];
    Case made{Bytes(Pick(maxData + 1)), Bytes(length)};
    const std::size_t kinds = 1 + Pick(std::size(kAlphabet));  // fewer values, denser
    for (auto& b : made.data) b = kAlphabet[Pick(kinds)];
    for (auto& b : made.pattern) b = kAlphabet[Pick(kinds)];
    // Long runs of one byte: what makes candidates come densely.
    if (Pick(3) == 0) std::fill(made.data.begin(), made.data.end(), made.pattern[Pick(length)]);
    if (Pick(2) == 0) Plant(made);
    return made;
  }

 private:
  std::size_t Pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
  }

  // A copy of the pattern, or of its start cut off by the end of the data.
  void Plant(Case& made) {
    const std::size_t length = made.pattern.size();
    if (made.data.empty()) return;
    const bool atEnd = Pick(3) == 0;
    const std::size_t start = atEnd ? made.data.size() - std::min(made.data.size(), length - Pick(2))
                                    : Pick(made.data.size());
    for (std::size_t i = 0; i < length && start + i < made.data.size(); ++i) {
      if (i == 0 || made.pattern[i] != kWildcard) made.data[start + i] = made.pattern[i];
    }
  }

  std::mt19937 random_;
};

std::string Describe(const Case& c) {
  std::ostringstream text;
  text << "data length " << c.data.size() << ", pattern";
  for (const unsigned char b : c.pattern) text << ' ' << static_cast<int>(b);
  return text.str();
}

std::vector<Vectors> EveryVectorSet() {
  std::vector<Vectors> sets = {Vectors::kNone};
  if (BestVectors() >= Vectors::kSse2) sets.push_back(Vectors::kSse2);
  if (BestVectors() >= Vectors::kAvx2) sets.push_back(Vectors::kAvx2);
  return sets;
}

// The switch to the linear scan moves with the budget: at once, as built,
// and never. Every set of vector instructions this processor has is used.
TEST(FastSearch, SameAnswersAsThePlainScan) {
  constexpr std::size_t kBudgets[] = {0, kPrefilterBudget,
                                      std::numeric_limits<std::size_t>::max()};
  static SearchPlan plan;
  CaseMaker maker(20261222);
  for (int round = 0; round < 6000; ++round) {
    const Case c = maker.Next(round % 10 == 0 ? 5000 : 400);
    const auto expected = ReferenceScan(c.data, c.pattern);
    for (const Vectors vectors : EveryVectorSet()) {
      PlanSearch(c.pattern, plan, vectors);
      for (const std::size_t budget : kBudgets) {
        ASSERT_EQ(FindFirst(plan, c.data, budget), expected)
            << Describe(c) << ", budget " << budget << ", vectors "
            << static_cast<int>(vectors) << ", round " << round;
      }
      if (c.data.size() >= c.pattern.size()) {  // as the linear scan expects
        ASSERT_EQ(plan.linearScan(plan, c.data, 0), expected) << Describe(c);
      }
      ASSERT_EQ(scan::FindThroughRun(plan, c.data, 0, 0), expected) << Describe(c);
    }
  }
}

// The masks scan on its own, and the Shift-Or scan it stands in for, on
// patterns of one to four distinct literal bytes, with wildcards by turns,
// in runs and at random, on data of the same bytes: long enough for several
// chunks of masks, matches planted across a chunk's edge, from every kind
// of start.
TEST(MaskScan, SameAnswersAsThePlainScan) {
  static SearchPlan plan;
  std::mt19937 random(20261225);
  const auto pick = [&random](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
  };
  constexpr unsigned char kBytes[] = {0x81, 0x41, kWildcard, 0x00};
  std::size_t masked = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t kinds = 1 + pick(4);
    Bytes pattern(2 + pick(round % 5 == 0 ? 298 : 120));
    const std::size_t gap = pick(4);  // wildcards between literal places
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const bool wild = i > 0 && (gap == 0 ? pick(3) == 0 : i % (gap + 1) != 0);
      pattern[i] = wild ? kWildcard : kBytes[pick(kinds)];
    }
    // Several chunks of either kind of masks: the portable steps' byte
    // masks, the vector steps' bit masks.
    Bytes data(pick(round % 8 == 0 ? 2 * kBitChunk + 1000 : round % 4 == 0 ? 9000 : 2500));
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = pick(8) != 0 ? kBytes[0] : kBytes[pick(kinds)];
    }
    if (!data.empty() && pick(2) == 0) {  // a copy, often across a chunk's edge
      const std::size_t chunk = pick(2) == 0 ? kMaskChunk : kBitChunk;
      const std::size_t at = pick(3) == 0 ? chunk * (1 + pick(3)) - pick(pattern.size())
                                          : pick(data.size());
      for (std::size_t i = 0; i < pattern.size() && at + i < data.size(); ++i) {
        if (i == 0 || pattern[i] != kWildcard) data[at + i] = pattern[i];
      }
    }
    if (data.size() < pattern.size()) continue;  // as the linear scan expects
    const std::size_t from = pick(3) == 0 ? pick(data.size() - pattern.size() + 2) : 0;
    const auto expected = ReferenceScan(data, pattern, from);
    for (const Vectors vectors : EveryVectorSet()) {
      PlanSearch(pattern, plan, vectors);
      masked += plan.masks.bytes != 0;
      ASSERT_EQ(plan.linearScan(plan, data, from), expected)
          << Describe({data, pattern}) << ", from " << from << ", round " << round
          << ", vectors " << static_cast<int>(vectors) << ", masks " << plan.masks.bytes;
      plan.masks = {};  // the Shift-Or scan
      ASSERT_EQ(plan.linearScan(plan, data, from), expected)
          << Describe({data, pattern}) << ", from " << from << ", round " << round;
    }
  }
  EXPECT_GT(masked, 1000u) << "patterns the masks scan takes";
}

// The masks planned for 81 and a wildcard by turns, 49 times, then 81: the
// 50 literal places paired down to a few reads.
TEST(MaskScan, PlacesByTurnsArePaired) {
  static SearchPlan plan;
  Bytes pattern;
  for (int i = 0; i < 49; ++i) pattern.insert(pattern.end(), {0x81, kWildcard});
  pattern.push_back(0x81);
  PlanSearch(pattern, plan);
  EXPECT_EQ(plan.masks.bytes, 1u);
  EXPECT_LE(plan.masks.terms, 6u);
  EXPECT_GE(plan.masks.pairs, 4u);
}

// The run's two-way search on its own, never handing over: runs that
// repeat with short periods and ones that do not, on data of the same two
// or three bytes, from every kind of start.
TEST(RunSearch, SameAnswersAsThePlainScan) {
  static SearchPlan plan;
  std::mt19937 random(1207);
  const auto pick = [&random](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
  };
  constexpr unsigned char kBytes[] = {0x41, 0x97, 0x00};
  for (int round = 0; round < 20000; ++round) {
    const std::size_t kinds = 2 + pick(2);
    Bytes pattern(2 + pick(round % 7 == 0 ? 299 : 40));
    // A short piece repeated, now and then with one byte changed.
    const std::size_t piece = 1 + pick(5);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      pattern[i] = i < piece ? kBytes[pick(kinds)] : pattern[i - piece];
    }
    if (pick(2) == 0) pattern[pick(pattern.size())] = kBytes[pick(kinds)];
    if (pick(3) == 0) pattern[1 + pick(pattern.size() - 1)] = kWildcard;
    Bytes data(pick(round % 10 == 0 ? 4000 : 300));
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = pick(4) != 0 && i >= pattern.size() ? data[i - pattern.size() + pick(2)]
                                                    : kBytes[pick(kinds)];
    }
    const std::size_t from = pick(3) == 0 ? pick(data.size() + 1) : 0;
    const auto expected = ReferenceScan(data, pattern, from);
    for (const Vectors vectors : EveryVectorSet()) {
      PlanSearch(pattern, plan, vectors);
      ASSERT_EQ(scan::FindThroughRun(plan, data, from, std::numeric_limits<std::size_t>::max()),
                expected)
          << Describe({data, pattern}) << ", from " << from << ", round " << round;
    }
  }
}

// One byte over and over with another every `period` bytes, and patterns
// made against each way of the search: that byte alone, ending in another,
// broken in the middle, with wildcards at every other place, starting with
// a literal 2E. Without a match, with one early, with one just across a
// block edge, and with one at the very end. Each way on its own and the
// whole search with the switches early, as built and never, on every set
// of vector instructions; through the file, on blocks whose edge the
// planted match crosses.
TEST(FastSearch, DataMadeAgainstEachWay) {
  static constexpr unsigned char kByte = 0x81;
  static constexpr unsigned char kBreak = 0x41;
  constexpr std::size_t kSize = 6000;
  constexpr std::size_t kBlock = 4096;
  const auto patternOf = [](int kind, std::size_t length) {
    Bytes pattern(length, kByte);
    switch (kind) {
      case 0: break;
      case 1: pattern.back() = 0x00; break;
      case 2: pattern.back() = kBreak; break;
      case 3: pattern[length / 2] = kBreak; break;
      case 4:
        for (std::size_t i = 1; i < length; i += 2) pattern[i] = kWildcard;
        pattern.back() = 0x00;
        break;
      default: pattern[0] = kWildcard; break;
    }
    return pattern;
  };
  static SearchPlan plan;
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  for (const std::size_t length : {2, 17, 65, 149, 300}) {
    for (int kind = 0; kind < 6; ++kind) {
      const Bytes pattern = patternOf(kind, length);
      for (const std::size_t period : {std::size_t{1}, std::size_t{2}, std::size_t{16},
                                       std::size_t{33}, length - 1, length, length + 1}) {
        Bytes background(kSize, kByte);
        for (std::size_t i = period - 1; i < kSize; i += period) background[i] = kBreak;
        for (const std::size_t at : {kSize, std::size_t{37}, kBlock - length / 2,
                                     kSize - length}) {
          Bytes data = background;
          if (at < kSize) {
            for (std::size_t i = 0; i < length; ++i) {
              if (i == 0 || pattern[i] != kWildcard) data[at + i] = pattern[i];
            }
          }
          const auto expected = ReferenceScan(data, pattern);
          const std::string where = Describe({data, pattern}) + ", period " +
                                    std::to_string(period) + ", planted at " + std::to_string(at);
          for (const Vectors vectors : EveryVectorSet()) {
            PlanSearch(pattern, plan, vectors);
            for (const std::size_t budget : {std::size_t{0}, std::size_t{64}, kPrefilterBudget,
                                             kNever}) {
              ASSERT_EQ(FindFirst(plan, data, budget), expected) << where << ", budget " << budget;
            }
            ASSERT_EQ(plan.linearScan(plan, data, 0), expected) << where;
            for (const std::size_t budget : {std::size_t{0}, kNever}) {
              ASSERT_EQ(scan::FindThroughRun(plan, data, 0, budget), expected)
                  << where << ", run budget " << budget;
            }
          }
          if (at != kBlock - length / 2) continue;
          FilePtr file = TempFileWith(std::string(data.begin(), data.end()));
          for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
            std::rewind(file.get());
            std::int64_t position = -1;
            ASSERT_EQ(fpatmatch(file.get(), pattern, &position, kBlock, threads),
                      expected ? 1 : 0)
                << where;
            ASSERT_EQ(position, expected ? static_cast<std::int64_t>(*expected) : -1) << where;
          }
        }
      }
    }
  }
}

// The comparison step of each set of vector instructions against a byte at
// a time, over every stretch of a short buffer, with and without
// wildcards: the first difference, wherever it lies.
TEST(FastSearch, FirstMismatchOfEveryStep) {
  std::mt19937 random(77);
  Bytes data(100);
  Bytes pattern(100);
  for (int round = 0; round < 300; ++round) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<unsigned char>(0x40 + random() % 2);
      pattern[i] = random() % 8 == 0 ? kWildcard : random() % 16 == 0 ? data[i] ^ 1 : data[i];
    }
    for (const Vectors vectors : EveryVectorSet()) {
      const scan::Scanners steps = scan::ScannersFor(vectors);
      for (std::size_t from = 0; from < data.size(); from += 1 + random() % 7) {
        for (std::size_t to = from; to <= data.size(); to += 1 + random() % 5) {
          for (const bool wildcards : {false, true}) {
            std::size_t expected = from;
            while (expected < to && (data[expected] == pattern[expected] ||
                                     (wildcards && pattern[expected] == kWildcard))) {
              ++expected;
            }
            ASSERT_EQ(steps.firstMismatch(data.data(), pattern.data(), from, to, wildcards),
                      expected)
                << "from " << from << " to " << to << ", vectors " << static_cast<int>(vectors);
          }
        }
      }
    }
  }
}

// Data made of the bytes the fixed table thinks rarest, so that candidates
// come densely and the search picks another pair from the data, then data
// where that pair comes densely too; matches before, at and after the
// switches.
TEST(FastSearch, AnotherPairWhereCandidatesComeDensely) {
  Bytes pattern(21, 0x97);
  pattern.back() = 0x00;
  const auto fill = [](std::initializer_list<std::pair<std::size_t, unsigned char>> runs) {
    Bytes data;
    for (const auto& [count, byte] : runs) data.insert(data.end(), count, byte);
    return data;
  };
  const auto planted = [&pattern](Bytes data, std::size_t at) {
    std::copy(pattern.begin(), pattern.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    return data;
  };
  std::vector<Bytes> targets = {
      fill({{9000, 0x97}}),
      planted(fill({{9000, 0x97}}), 1),
      planted(fill({{9000, 0x97}}), 12),
      planted(fill({{9000, 0x97}}), 30),
      planted(fill({{9000, 0x97}}), 8000),
      fill({{5000, 0x97}, {5000, 0x00}}),
      planted(fill({{5000, 0x97}, {5000, 0x41}, {5000, 0x00}}), 14000),
      fill({{3000, 0x97}, {3000, 0x00}, {3000, 0x97}, {1, 0x00}}),
  };
  // Nineteen 97 and a 00, over and over: dense for both pairs, never a
  // match, until one at the end.
  Bytes cycles;
  for (int i = 0; i < 500; ++i) {
    cycles.insert(cycles.end(), 19, 0x97);
    cycles.push_back(0x00);
  }
  targets.push_back(cycles);
  cycles.insert(cycles.end(), pattern.begin(), pattern.end());
  targets.push_back(cycles);
  static SearchPlan plan;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (const Vectors vectors : {Vectors::kNone, BestVectors()}) {
      PlanSearch(pattern, plan, vectors);
      for (const std::size_t budget : {std::size_t{0}, std::size_t{64}, kPrefilterBudget}) {
        EXPECT_EQ(FindFirst(plan, targets[t], budget), ReferenceScan(targets[t], pattern))
            << "target " << t << ", budget " << budget;
      }
    }
  }
}

// Blocks as small as one byte, so that the carried bytes are crossed by
// matches and by candidates all the time; on one thread through the stream,
// and on several, each reading its blocks at their positions, where many
// small blocks keep every thread busy and the lowest block with a match
// must win whichever thread finishes first.
TEST(FastSearch, SameAnswersAcrossSmallBlocksAndThreads) {
  constexpr std::size_t kBlocks[] = {1, 2, 3, 7, 64, 301, kSearchBlock};
  // Starting threads is slow (under an emulator most of all), so each case
  // runs every block size on one thread, and one pair of block size and
  // thread count in turn on several.
  constexpr std::size_t kThreads[] = {2, 3, kMostReadThreads};
  CaseMaker maker(1989);
  for (int round = 0; round < 1500; ++round) {
    const Case c = maker.Next(round % 10 == 0 ? 3000 : 400);
    if (c.pattern.size() > kTextBufferSize) continue;
    const auto expected = ReferenceScan(c.data, c.pattern);
    FilePtr file = TempFileWith(std::string(c.data.begin(), c.data.end()));
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (const std::size_t block : kBlocks) runs.emplace_back(block, 1);
    runs.emplace_back(kBlocks[round % std::size(kBlocks)], kThreads[round % std::size(kThreads)]);
    for (const auto& [block, threads] : runs) {
      std::rewind(file.get());
      std::int64_t position = -7;
      const std::int16_t found = fpatmatch(file.get(), c.pattern, &position, block, threads);
      ASSERT_EQ(found, expected ? 1 : 0)
          << Describe(c) << ", block " << block << ", threads " << threads;
      ASSERT_EQ(position, expected ? static_cast<std::int64_t>(*expected) : -7)
          << Describe(c) << ", block " << block << ", threads " << threads;
    }
  }
}

// The edges that random cases may miss: a match ending at the last byte,
// and one cut off by the end, for every block size around the pattern's
// (every third on several threads), so that the last block, one thread's
// when there are several, ends at the end of the file, before and after it.
TEST(FastSearch, MatchAtTheVeryEndAndCutOffByIt) {
  const Bytes pattern = {0x97, 0x41, kWildcard, 0x00, 0x97};
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    for (std::size_t block = 1; block <= 12; block += threads) {
      for (std::size_t size = pattern.size(); size < 40; ++size) {
        Bytes data(size, 0x97);
        std::copy(pattern.begin(), pattern.end(), data.end() - 5);
        data[size - 3] = 0x63;  // under the wildcard
        const std::string where = std::to_string(block) + " " + std::to_string(size) + " " +
                                  std::to_string(threads);
        FilePtr file = TempFileWith(std::string(data.begin(), data.end()));
        std::int64_t position = -1;
        ASSERT_EQ(fpatmatch(file.get(), pattern, &position, block, threads), 1) << where;
        EXPECT_EQ(position, static_cast<std::int64_t>(size - 5)) << where;

        data.pop_back();
        file = TempFileWith(std::string(data.begin(), data.end()));
        EXPECT_EQ(fpatmatch(file.get(), pattern, &position, block, threads), 0) << where;
      }
    }
  }
}

// Matches in many blocks, the first of them far into the file: however the
// blocks are shared out, the first match is the answer.
TEST(FastSearch, LowestBlockWithAMatchWins) {
  constexpr std::size_t kBlock = 4096;
  const Bytes pattern = {0x41, 0x97, kWildcard, 0x00};
  for (const std::size_t first : {std::size_t{0}, 5 * kBlock - 2, 37 * kBlock + 100}) {
    Bytes data(64 * kBlock, 0x41);
    for (std::size_t at = first; at + 4 <= data.size(); at += 3 * kBlock + 17) {
      data[at + 1] = 0x97;
      data[at + 3] = 0x00;
    }
    FilePtr file = TempFileWith(std::string(data.begin(), data.end()));
    for (int repeat = 0; repeat < 10; ++repeat) {
      std::rewind(file.get());
      std::int64_t position = -1;
      ASSERT_EQ(fpatmatch(file.get(), pattern, &position, kBlock, kMostReadThreads), 1);
      ASSERT_EQ(position, static_cast<std::int64_t>(first)) << "repeat " << repeat;
    }
  }
}

// Threads only where they pay: never for a small file (nor for a pipe, in
// posix_test.cpp), and on a large file two for each core that can read in
// parallel, at most the cap.
TEST(FastSearch, ThreadsOnlyForLargeFilesThatReadInParallel) {
  FilePtr small = TempFileWith(std::string(4096, 'x'));
  EXPECT_EQ(SearchThreads(small.get()), 1U);

  FilePtr large(std::tmpfile());
  ASSERT_TRUE(large);
  ASSERT_TRUE(SetFileLength(large.get(), kThreadedSearchFrom));
  const std::size_t cores = ConcurrentReads(large.get());
  EXPECT_EQ(SearchThreads(large.get()), cores == 1 ? 1 : std::min(2 * cores, kMostReadThreads));
  // From a place where less than the threshold is left, one thread again.
  ASSERT_TRUE(SeekTo(large.get(), 1));
  EXPECT_EQ(SearchThreads(large.get()), 1U);
}

// Scanning starts where the stream stands, and positions count from the
// start of the file.
TEST(FastSearch, PositionsCountFromTheStartOfTheFile) {
  Bytes data(1000, 0x41);
  data[10] = data[700] = 0x97;
  FilePtr file = TempFileWith(std::string(data.begin(), data.end()));
  std::fseek(file.get(), 11, SEEK_SET);
  std::int64_t position = 0;
  ASSERT_EQ(fpatmatch(file.get(), Bytes{0x97, 0x41}, &position, 64), 1);
  EXPECT_EQ(position, 700);
}

}  // namespace
