#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apply/description.hpp"
#include "apply/target.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::string AsText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// ------------------------------------------------------------ word sums

struct TotalCase {
  const char* name;
  bool oddPlace;
  Bytes run;
  std::uint16_t total;
};

class WordTotals : public testing::TestWithParam<TotalCase> {};

TEST_P(WordTotals, PlacesBytesOnTheWordGrid) {
  const std::int16_t offsetOdd = GetParam().oddPlace ? -1 : 0;
  EXPECT_EQ(getTotal(GetParam().run, offsetOdd), GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordTotals,
    testing::Values(
        TotalCase{"EvenSixNops", false, Bytes(6, 0x90), 0xB1B0},
        TotalCase{"EvenThreeNops", false, Bytes(3, 0x90), 0x9120},
        TotalCase{"OddThreeNops", true, Bytes(3, 0x90), 0x2090},
        TotalCase{"OddOneByteIsAHighByte", true, {0xA5}, 0xA500},
        TotalCase{"EvenOneByteIsALowByte", false, {0xA5}, 0x00A5},
        TotalCase{"HighValuesUnsigned", true, {0xFF, 0x80, 0x81}, 0x8080},
        TotalCase{"Empty", false, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WordTotals, CorrectionForTheJumpToNops) {
  const std::uint16_t oldTotal = getTotal(Bytes{0x74, 0x02}, 0);
  const std::uint16_t newTotal = getTotal(Bytes{0x90, 0x90}, 0);
  EXPECT_EQ(static_cast<std::uint16_t>(oldTotal - newTotal), 0x71E4);
}

// ------------------------------------------------------------ the search

TEST(StringMatch, WildcardMatchesAnythingElseMustBeEqual) {
  EXPECT_EQ(StringMatch(Bytes{0x41, 0x2E, 0x43}, Bytes{0x41, 0x00, 0x43}), 1);
  EXPECT_EQ(StringMatch(Bytes{0x41, 0x2E, 0x43}, Bytes{0x41, 0x2E, 0x44}), 0);
  EXPECT_EQ(StringMatch(Bytes{}, Bytes{}), 1);
}

std::optional<std::int64_t> Find(const Bytes& target, const Bytes& pattern) {
  FilePtr file = TempFileWith(AsText(target));
  std::int64_t position = -99;
  if (fpatmatch(file.get(), pattern, &position) == 0) {
    EXPECT_EQ(position, -99) << "left as it was when nothing is found";
    return std::nullopt;
  }
  return position;
}

struct SearchCase {
  const char* name;
  Bytes target;
  Bytes pattern;
  std::optional<std::int64_t> position;
};

class PatternSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(PatternSearch, FindsTheFirstMatch) {
  EXPECT_EQ(Find(GetParam().target, GetParam().pattern), GetParam().position);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatternSearch,
    testing::Values(
        SearchCase{"AtStart", {0x80, 0xFC, 0x00}, {0x80, 0xFC}, 0},
        SearchCase{"Overlapping", {0x80, 0x80, 0xFC}, {0x80, 0xFC}, 1},
        SearchCase{"FirstOfSeveralWins", {1, 5, 6, 5, 6, 5, 6}, {5, 6}, 1},
        SearchCase{"FirstByteLiteral", {0x41, 0x42, 0x2E, 0x42}, {0x2E, 0x42}, 2},
        SearchCase{"FirstByteWildcardNeverMatchesOthers", {0x41, 0x42}, {0x2E, 0x42},
                   std::nullopt},
        SearchCase{"TailWildcardMatchesAny", {9, 1, 0xFF, 3}, {1, 0x2E, 3}, 1},
        SearchCase{"TailWildcardMatches2E", {9, 1, 0x2E, 3}, {1, 0x2E, 3}, 1},
        SearchCase{"EndsAtLastByte", {0, 0, 0, 7, 8}, {7, 8}, 3},
        SearchCase{"CutOffByEndOfFile", {0, 0, 0, 7, 8}, {7, 8, 9}, std::nullopt},
        SearchCase{"Absent", {1, 2, 3, 4}, {2, 4}, std::nullopt},
        SearchCase{"EmptyTarget", {}, {1, 2}, std::nullopt},
        SearchCase{"TargetShorterThanPattern", {1}, {1, 2}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The target is read in blocks: matches that straddle a block boundary, or
// lie wholly in a later block, are found where they are.
TEST(PatternSearch, AcrossBlockBoundaries) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const Bytes pattern = {0xAB, 0x2E, 0xCD, 0xEF};
  for (const std::size_t at : {kBlock - 3, kBlock - 1, kBlock, 3 * kBlock + 17,
                               5 * kBlock - 4}) {
    Bytes target(5 * kBlock, 0xAB);  // every byte a candidate first byte
    target[at + 2] = 0xCD;
    target[at + 3] = 0xEF;
    EXPECT_EQ(Find(target, pattern), static_cast<std::int64_t>(at)) << at;
  }
}

// The search stage says which of its three outcomes it met, and prints
// nothing: the driver alone reports.
TEST(SearchStage, GivesItsOutcomeSilently) {
  FilePtr file = TempFileWith(AsText(Bytes{1, 2, 3, 4, 5}));
  std::int64_t position = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SearchStage(file.get(), Bytes{3}, &position), SearchResult::kBadPatternLength);
  EXPECT_EQ(SearchStage(file.get(), Bytes{4, 3}, &position), SearchResult::kMissing);
  EXPECT_EQ(position, -1);
  std::rewind(file.get());
  EXPECT_EQ(SearchStage(file.get(), Bytes{3, 4}, &position), SearchResult::kFound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(position, 2);
}

// ------------------------------------------------------------ the write stage

// Calls of the write stage that fail, counted from 1 per kind; every other
// call goes to the real file.
struct Faults {
  std::set<int> reads, writes, syncs;
  bool setLength = false;
  int readCalls = 0, writeCalls = 0, syncCalls = 0;
};

// A file whose calls fail as `faults` says.
struct FaultyFile {
  std::FILE* file;
  Faults faults;
};

FaultyFile& FaultyOf(void* self) { return *static_cast<FaultyFile*>(self); }

// The file's own calls, interrupts left alone: the test process keeps its
// own signals.
TargetAccess QuietAccess(std::FILE* file) {
  TargetAccess io = FileAccess(file);
  io.holdInterrupts = [] {};
  return io;
}

TargetAccess FaultyAccess(FaultyFile& target) {
  TargetAccess io = QuietAccess(target.file);
  io.self = &target;
  io.readAt = [](void* self, std::int64_t at, std::span<unsigned char> bytes) {
    FaultyFile& f = FaultyOf(self);
    return f.faults.reads.contains(++f.faults.readCalls) ? std::size_t{0}
                                                         : ReadAt(f.file, at, bytes);
  };
  io.writeAt = [](void* self, std::int64_t at, std::span<const unsigned char> bytes) {
    FaultyFile& f = FaultyOf(self);
    return !f.faults.writes.contains(++f.faults.writeCalls) && WriteAt(f.file, at, bytes);
  };
  io.length = [](void* self) { return FileLength(FaultyOf(self).file); };
  io.setLength = [](void* self, std::int64_t length) {
    FaultyFile& f = FaultyOf(self);
    return !f.faults.setLength && SetFileLength(f.file, length);
  };
  io.sync = [](void* self) {
    FaultyFile& f = FaultyOf(self);
    return !f.faults.syncs.contains(++f.faults.syncCalls) && SyncFile(f.file);
  };
  return io;
}

struct FaultCase {
  const char* name;
  Faults faults;
  std::int32_t offset;  // from the match at 30 in a 64-byte file
  WriteFailure failure;
  bool restored;
  bool executable = true;
};

class WriteStageFaults : public testing::TestWithParam<FaultCase> {};

Bytes Numbered(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return bytes;
}

// The same, as a DOS executable: its bytes 18 and 19 are the checksum word.
Bytes Executable(std::size_t count) {
  Bytes bytes = Numbered(count);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  return bytes;
}

Bytes Contents(std::FILE* file) {
  Bytes bytes(*FileLength(file));
  EXPECT_EQ(ReadAt(file, 0, bytes), bytes.size());
  return bytes;
}

std::uint16_t WordSum(const Bytes& bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) sum += i % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  return static_cast<std::uint16_t>(sum);
}

// The stage can run again and again in one process, at even and odd places:
// each run writes its patch, gives its two word sums, keeps the file's word
// sum, and prints nothing.
TEST(WriteStage, CompletesSilentlyAndGivesItsWordSums) {
  const Bytes before = Executable(64);
  FilePtr file = TempFileWith(AsText(before));
  ASSERT_TRUE(file);
  Bytes expected = before;
  const TargetAccess io = QuietAccess(file.get());
  for (const std::int32_t offset : {2, 3}) {
    PatchLines lines;
    std::memcpy(lines.patch.data(), "90 91 92\n", 9);
    const Bytes old(expected.begin() + 30 + offset, expected.begin() + 33 + offset);
    testing::internal::CaptureStdout();
    const WriteResult result = WriteStage(io, 30, offset, lines);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result.failure) << offset;
    EXPECT_TRUE(result.executable);
    const std::int16_t odd = offset % 2 != 0 ? -1 : 0;
    EXPECT_EQ(result.PatchTotal, getTotal(Bytes{0x90, 0x91, 0x92}, odd));
    EXPECT_EQ(result.OldTotal, getTotal(old, odd));
    const Bytes after = Contents(file.get());
    EXPECT_EQ(Bytes(after.begin() + 30 + offset, after.begin() + 33 + offset),
              (Bytes{0x90, 0x91, 0x92}));
    EXPECT_EQ(WordSum(after), WordSum(before));
    expected = after;
  }
}

// Only a file that began with a DOS executable's signature has its word at
// 18 corrected; every other file gets the patch and nothing else, however
// short, and whatever the patch writes over its first bytes.
struct KindCase {
  const char* name;
  Bytes file;
  std::int64_t place;
  Bytes patch;
  bool executable;
};

class WriteStageKinds : public testing::TestWithParam<KindCase> {};

TEST_P(WriteStageKinds, CorrectsTheWordOnlyInAnExecutable) {
  const KindCase& c = GetParam();
  FilePtr file = TempFileWith(AsText(c.file));
  ASSERT_TRUE(file);
  PatchLines lines;
  std::string hex;
  for (const unsigned char b : c.patch) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += {kDigits[b >> 4], kDigits[b & 15], ' '};
  }
  hex.back() = '\n';
  std::memcpy(lines.patch.data(), hex.data(), hex.size());
  const WriteResult result = WriteStage(QuietAccess(file.get()), c.place, 0, lines);
  ASSERT_FALSE(result.failure);
  EXPECT_EQ(result.executable, c.executable);

  const Bytes after = Contents(file.get());
  Bytes patched = c.file;
  patched.resize(std::max(patched.size(), static_cast<std::size_t>(c.place) + c.patch.size()));
  std::copy(c.patch.begin(), c.patch.end(), patched.begin() + c.place);
  if (c.executable) {  // the word aside, the same bytes
    EXPECT_EQ(WordSum(after), WordSum(c.file));
    ASSERT_GE(after.size(), 20u);
    patched[18] = after[18];
    patched[19] = after[19];
  }
  EXPECT_EQ(after, patched);
}

Bytes Starting(Bytes start, std::size_t count) {
  Bytes bytes = Numbered(count);
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteStageKinds,
    testing::Values(
        KindCase{"MZ", Starting({'M', 'Z'}, 64), 30, {0x90, 0x90}, true},
        KindCase{"ZM", Starting({'Z', 'M'}, 64), 31, {0x90, 0x90, 0x90}, true},
        KindCase{"Elf", Starting({0x7F, 'E', 'L', 'F'}, 64), 30, {0x90, 0x90}, false},
        KindCase{"OnlyHalfTheSignature", Starting({'M', 'M'}, 64), 30, {0x90}, false},
        KindCase{"ElfPatchOverItsWord", Starting({0x7F, 'E', 'L', 'F'}, 64), 17,
                 {0x3E, 0x00, 0x01}, false},
        KindCase{"TenBytes", Numbered(10), 4, {0x90, 0x90}, false},
        KindCase{"TwoBytes", Numbered(2), 0, {0x90, 0x90, 0x90}, false},
        KindCase{"OneByte", Numbered(1), 0, {0x4D}, false},
        KindCase{"SignatureWrittenIsNotCorrected", Numbered(64), 0, {'M', 'Z'}, false},
        KindCase{"SignatureOverwrittenIsCorrected", Starting({'M', 'Z'}, 64), 0, {0x7F, 'E'},
                 true},
        KindCase{"ShortExecutableGrownPastTheWord", Starting({'M', 'Z'}, 10), 8, Bytes(14, 0x90),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// An executable still shorter than 20 bytes after the patch has no word to
// read: refused before anything is written.
TEST(WriteStage, ShortExecutableIsRefusedUntouched) {
  const Bytes before = Starting({'M', 'Z'}, 10);
  FilePtr file = TempFileWith(AsText(before));
  ASSERT_TRUE(file);
  PatchLines lines;
  std::memcpy(lines.patch.data(), "90 90\n", 6);
  const WriteResult result = WriteStage(QuietAccess(file.get()), 4, 0, lines);
  EXPECT_EQ(result.failure, WriteFailure::kTooShort);
  EXPECT_TRUE(result.restored);
  EXPECT_EQ(Contents(file.get()), before);
}

// Each failure after the first write puts back the old bytes and length,
// then says which step failed; and whether the putting back failed too.
// The stage itself prints nothing.
TEST_P(WriteStageFaults, ReportsAndRestores) {
  const FaultCase& c = GetParam();
  const Bytes before = c.executable ? Executable(64) : Numbered(64);
  FilePtr file = TempFileWith(AsText(before));
  ASSERT_TRUE(file);
  PatchLines lines;
  std::memcpy(lines.patch.data(), "90 90 90 90\n", 12);
  FaultyFile target{file.get(), c.faults};

  testing::internal::CaptureStdout();
  const WriteResult result = WriteStage(FaultyAccess(target), 30, c.offset, lines);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(result.failure, c.failure);
  EXPECT_EQ(result.restored, c.restored);
  EXPECT_EQ(out, "");
  if (c.restored) {
    EXPECT_EQ(Contents(file.get()), before);
  } else {
    EXPECT_NE(Contents(file.get()), before);
  }
}

Faults Failing(std::set<int> reads, std::set<int> writes, std::set<int> syncs,
               bool setLength = false) {
  return {std::move(reads), std::move(writes), std::move(syncs), setLength, 0, 0, 0};
}

// Reads: 1 the header (the signature and the old word), 2 the old bytes, 3
// the checksum word after the patch. Writes: 1 the patch, 2 the checksum
// word, then the putting back. Syncs: 1 after the last write, 2 after the
// putting back. A file without the signature has no word to read or write.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteStageFaults,
    testing::Values(
        FaultCase{"HeaderUnreadableRefusesBeforeWriting", Failing({1}, {}, {}), 2,
                  WriteFailure::kUnreadable, true},
        FaultCase{"OldBytesUnreadableRefusesBeforeWriting", Failing({2}, {}, {}), 2,
                  WriteFailure::kUnreadable, true},
        FaultCase{"PlaceBeforeTheStartRefusesBeforeWriting", Failing({}, {}, {}), -31,
                  WriteFailure::kBeforeStart, true},
        FaultCase{"PatchWrite", Failing({}, {1}, {}), 2, WriteFailure::kPatchWrite, true},
        FaultCase{"ChecksumRead", Failing({3}, {}, {}), 2, WriteFailure::kChecksumRead, true},
        FaultCase{"ChecksumWrite", Failing({}, {2}, {}), 2, WriteFailure::kChecksumWrite, true},
        FaultCase{"SyncCountsAsChecksumWrite", Failing({}, {}, {1}), 2, WriteFailure::kChecksumWrite, true},
        FaultCase{"GrownFileGetsItsLengthBack", Failing({}, {2}, {}), 32, WriteFailure::kChecksumWrite,
                  true},
        FaultCase{"PuttingBackFails", Failing({}, {2, 3}, {}), 2, WriteFailure::kChecksumWrite, false},
        FaultCase{"LengthCannotBeSet", Failing({}, {2}, {}, true), 32, WriteFailure::kChecksumWrite,
                  false},
        FaultCase{"NoWordPatchWrite", Failing({}, {1}, {}), 2, WriteFailure::kPatchWrite, true,
                  false},
        FaultCase{"NoWordSyncCountsAsPatchWrite", Failing({}, {}, {1}), 32,
                  WriteFailure::kPatchWrite, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

