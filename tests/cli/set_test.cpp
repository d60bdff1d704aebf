// patchset from the outside: sets made by mkpatch and written by hand,
// applied as one and compared with patch applied file by file; sets that
// are not whole; files that already have them; faults during the write.
//   set_tests --patchset="<command>" --mkpatch="<command>" --patch="<command>"
//             [--eol=crlf] [--dos] [--small]

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "cli/cli_fixtures.hpp"

namespace {

std::vector<std::string> patchset;
std::vector<std::string> mkpatch;
std::vector<std::string> patchTool;
bool smallOnly = false;

Bytes Random(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

std::string Numbered(const std::string& base, std::size_t i) {
  return base + std::to_string(i) + ".PAT";
}

// A set written by mkpatch as FIX.PAT (FIX1.PAT, ...) in `folder`; gives
// its files in order.
std::vector<std::string> MakeSet(const fs::path& folder, const Bytes& original,
                                 const Bytes& modified, const std::string& name = "FIX") {
  WriteAll(folder / "A.BIN", original);
  WriteAll(folder / "B.BIN", modified);
  const ToolRun made = RunCommand(mkpatch, folder, {"A.BIN", "B.BIN", name + ".PAT"});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  fs::remove(folder / "A.BIN");
  fs::remove(folder / "B.BIN");
  if (fs::exists(folder / (name + ".PAT"))) return {name + ".PAT"};
  std::vector<std::string> files;
  for (std::size_t i = 1; fs::exists(folder / Numbered(name, i)); ++i) {
    files.push_back(Numbered(name, i));
  }
  return files;
}

// The target as patch leaves it, the files applied one by one in order;
// nothing when one of them fails.
std::optional<Bytes> AppliedOneByOne(const fs::path& folder, const Bytes& target,
                                     const std::vector<std::string>& files) {
  WriteAll(folder / "LOOP.BIN", target);
  for (const std::string& file : files) {
    if (RunCommand(patchTool, folder, {"LOOP.BIN", file}).status != 0) return std::nullopt;
  }
  Bytes result = ReadAll(folder / "LOOP.BIN");
  fs::remove(folder / "LOOP.BIN");
  return result;
}

ToolRun ApplySet(const fs::path& folder, std::vector<std::string> args,
                 const RunOptions& options = {}) {
  return RunCommand(patchset, folder, args, options);
}

// Bytes with a change of `count` bytes at each place.
Bytes Changed(Bytes bytes, const std::vector<std::size_t>& places, std::size_t count = 1) {
  for (const std::size_t at : places) {
    for (std::size_t k = 0; k < count && at + k < bytes.size(); ++k) bytes[at + k] ^= 0x5A;
  }
  return bytes;
}

// A block of `period` bytes over and over, as padding and tables repeat.
Bytes Repeating(std::size_t count, std::size_t period, unsigned seed) {
  const Bytes block = Random(period, seed);
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = block[i % period];
  return bytes;
}

struct MadeCase {
  const char* name;
  Bytes original;
  Bytes modified;
};

void PrintTo(const MadeCase& c, std::ostream* out) { *out << c.name; }

std::vector<MadeCase> MadeCases() {
  const Bytes random = Random(smallOnly ? 20000 : 300000, 7);
  std::vector<std::size_t> scattered;
  for (std::size_t i = 0; i < 12; ++i) scattered.push_back(97 + i * (random.size() / 13));
  const Bytes repeating = Repeating(random.size(), 16, 3);
  Bytes program = StartingWith(Random(8192, 11), Program());
  Bytes longer = Random(4000, 5);
  Bytes grown = Changed(longer, {10, 1500});
  grown.resize(4600, 0x77);
  Bytes zeros(random.size(), 0);
  for (std::size_t i = 0; i < 6; ++i) zeros[1000 + i * 3001] = static_cast<unsigned char>(i + 1);
  return {
      {"RandomData", random, Changed(random, scattered)},
      // Every copy of the block alike: each pattern must find its own.
      {"RepeatingBlocks", repeating, Changed(repeating, {160, 480, 800, 5000, 5016, 9000})},
      // The checksum word corrected once per file, as patch does.
      {"DosExecutable", program, Changed(program, {0x40, 0x400, 0x900, 0x1200, 0x1F00})},
      {"GrowsPastTheEnd", longer, grown},
      // Changes nine bytes apart: each file's pattern covers the one before.
      {"DenseChanges", random, Changed(random, {200, 209, 218, 227, 236, 245, 254})},
      {"Padding", zeros, Changed(zeros, {999, 4001, 7002, 10003})},
  };
}

class MadeSets : public testing::TestWithParam<MadeCase> {};

// The set applied as one gives what patch gives file by file, whether it is
// named by its set name or by its files in any order; run again, it finds
// the whole set there and writes nothing.
TEST_P(MadeSets, ApplyAsTheFilesDoOneByOne) {
  const MadeCase& c = GetParam();
  const Workspace space;
  const std::vector<std::string> files = MakeSet(space.folder, c.original, c.modified);
  ASSERT_FALSE(files.empty());
  const std::optional<Bytes> expected = AppliedOneByOne(space.folder, c.original, files);
  ASSERT_TRUE(expected);

  std::vector<std::string> shuffled = files;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
  for (const auto& names : {std::vector<std::string>{"FIX.PAT"}, shuffled}) {
    WriteAll(space.folder / "T.BIN", c.original);
    std::vector<std::string> args = {"T.BIN"};
    args.insert(args.end(), names.begin(), names.end());
    const ToolRun run = ApplySet(space.folder, args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == *expected) << names.size() << " names";
    EXPECT_NE(run.out.find(files.size() == 1 ? "The patch file applied."
                                             : "All " + std::to_string(files.size()) +
                                                   " patch files applied."),
              std::string::npos)
        << run.out;
  }
  const ToolRun again = ApplySet(space.folder, {"T.BIN", "FIX.PAT"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("The file already has"), std::string::npos) << again.out;
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == *expected);
}

INSTANTIATE_TEST_SUITE_P(Pairs, MadeSets, testing::ValuesIn(MadeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A patch file written by hand: its three lines.
struct Member {
  std::string pattern;
  std::string offset;
  std::string patch;
};

struct HandCase {
  const char* name;
  Bytes original;
  std::vector<Member> members;
};

void PrintTo(const HandCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> WriteMembers(const fs::path& folder, const std::vector<Member>& members) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < members.size(); ++i) {
    files.push_back(Numbered("H", i + 1));
    WriteAll(folder / files.back(), members[i].pattern + lineEnd + members[i].offset + lineEnd +
                                        members[i].patch + lineEnd);
  }
  return files;
}

std::vector<HandCase> HandCases() {
  const Bytes sequence = Sequence(64, 0x40);
  Bytes twice = Sequence(32, 0x40);
  twice.insert(twice.end(), twice.begin(), twice.end());
  return {
      // Member 2's pattern exists only once member 1 has written it.
      {"PatternMadeByAnEarlierMember", sequence,
       {{"41 42 43 44", "1", "AA BB CC"}, {"41 AA BB CC 45", "4", "DD"},
        {"48 49", "0", "01"}, {"4A 4B", "0", "02"}}},
      // Member 1 spoils the first place of member 2's pattern: the second wins.
      {"FirstPlaceWrittenOver", twice,
       {{"40 41 42 43", "2", "00"}, {"40 41 42 43", "0", "11"},
        {"44 45", "0", "22"}, {"46 47", "0", "33"}}},
      // Members whose places overlap, and wildcards.
      {"OverlappingPlaces", sequence,
       {{"50 51 xx 53", "0", "90 91 92 93 94"}, {"92 xx 94", "-1", "80 81"},
        {"80 81 93", "1", "70 71 72 73"}, {"40 41", "0", "3F"}}},
      // A patch line of pairs without spaces: 120 bytes, more than a line
      // with spaces holds.
      {"PatchLineOfPairsWithoutSpaces", sequence,
       {{"48 49", "0", "01"}, {"4A 4B", "0", "02"}, {"4C 4D", "0", "03"},
        {"7E 7F", "2", std::string(240, 'A')}}},
      // Past the end, then a pattern in the zeros between.
      {"GrowthPastTheEnd", sequence,
       {{"7E 7F", "10", "EE EE"}, {"00 00 00 EE", "3", "DD"}, {"40 41", "0", "30"},
        {"DD EE", "-4", "CC"}}},
  };
}

class HandSets : public testing::TestWithParam<HandCase> {};

TEST_P(HandSets, ApplyAsTheFilesDoOneByOne) {
  const HandCase& c = GetParam();
  const Workspace space;
  const std::vector<std::string> files = WriteMembers(space.folder, c.members);
  const std::optional<Bytes> expected = AppliedOneByOne(space.folder, c.original, files);
  ASSERT_TRUE(expected) << "the case's files must apply one by one";
  WriteAll(space.folder / "T.BIN", c.original);
  const ToolRun run = ApplySet(space.folder, {"T.BIN", "H.PAT"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == *expected) << run.out;
}

INSTANTIATE_TEST_SUITE_P(ByHand, HandSets, testing::ValuesIn(HandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sets not whole

struct Unwhole {
  const char* name;
  // What is done to a set of five made as FIX.PAT, before it is applied.
  void (*spoil)(const fs::path& folder);
  std::vector<std::string> names;  // given to patchset after the target
  std::string says;                // on standard error
  bool byRecords = true;  // told by the record the maker writes after the lines
};

void PrintTo(const Unwhole& c, std::ostream* out) { *out << c.name; }

const Bytes kSetOriginal = Random(40000, 21);
const Bytes kSetModified = Changed(kSetOriginal, {100, 5000, 10000, 20000, 30000});

std::vector<Unwhole> UnwholeCases() {
  return {
      {"MissingMember", [](const fs::path& f) { fs::remove(f / "FIX3.PAT"); },
       {"FIX1.PAT", "FIX2.PAT", "FIX4.PAT", "FIX5.PAT"},
       "patchset: file 3 of the set is not among those named: the set has 5 patch files"},
      {"MissingLastMember", [](const fs::path& f) { fs::remove(f / "FIX5.PAT"); },
       {"FIX.PAT"}, "patchset: FIX5.PAT is missing: the set has 5 patch files"},
      // A set of three made over the old five: FIX4 and FIX5 are left.
      {"StrayOfAnOlderSet",
       [](const fs::path& f) {
         MakeSet(f, kSetOriginal, Changed(kSetOriginal, {100, 5000, 10000}));
       },
       {"FIX.PAT"}, "patchset: FIX4.PAT: is file 4 of 5 of another set than FIX1.PAT (file 1 of 3)"},
      {"MixedFromTwoRuns",
       [](const fs::path& f) {
         const Workspace other;
         MakeSet(other.folder, kSetOriginal, Changed(kSetOriginal, {100, 5000, 10001, 20000, 30000}));
         fs::copy_file(other.folder / "FIX3.PAT", f / "FIX3.PAT",
                       fs::copy_options::overwrite_existing);
       },
       {"FIX.PAT"}, "patchset: FIX3.PAT: is file 3 of 5 of another set than FIX1.PAT"},
      {"MemberWithoutRecord",
       [](const fs::path& f) {
         Bytes text = ReadAll(f / "FIX2.PAT");
         const std::string lines(text.begin(), text.end());
         std::size_t cut = 0;
         for (int i = 0; i < 3; ++i) cut = lines.find('\n', cut) + 1;
         WriteAll(f / "FIX2.PAT", lines.substr(0, cut));
       },
       {"FIX.PAT"}, "patchset: FIX2.PAT: carries no set record"},
      // A set of one made beside the five.
      {"BothForms", [](const fs::path& f) { MakeSet(f, kSetOriginal, Changed(kSetOriginal, {100})); },
       {"FIX.PAT"}, "patchset: FIX.PAT: both it and FIX1.PAT lie here", false},
      {"MemberCopiedToTheSetName",
       [](const fs::path& f) { fs::copy_file(f / "FIX1.PAT", f / "FIX.PAT"); }, {"FIX.PAT"},
       "patchset: FIX.PAT: is file 1 of 5 of a set"},
      {"MemberNamedAsTheSet", [](const fs::path&) {}, {"FIX2.PAT"},
       "patchset: FIX2.PAT: is file 2 of 5 of a set: give the name given to mkpatch"},
      {"NoSuchSet", [](const fs::path&) {}, {"OTHER.PAT"},
       "patchset: OTHER.PAT: no such patch file, nor a set's first file OTHER1.PAT", false},
      {"NamedTwice", [](const fs::path&) {},
       {"FIX1.PAT", "FIX2.PAT", "FIX2.PAT", "FIX3.PAT", "FIX4.PAT"},
       "patchset: FIX2.PAT: named twice", false},
  };
}

class UnwholeSets : public testing::TestWithParam<Unwhole> {};

// Found before anything is written, and named.
TEST_P(UnwholeSets, AreRefusedBeforeAnythingIsWritten) {
  const Unwhole& c = GetParam();
  if (c.byRecords && dosTool) GTEST_SKIP() << "the DOS maker writes no set record";
  const Workspace space;
  ASSERT_EQ(MakeSet(space.folder, kSetOriginal, kSetModified).size(), 5u);
  c.spoil(space.folder);
  WriteAll(space.folder / "T.BIN", kSetOriginal);
  std::vector<std::string> args = {"T.BIN"};
  args.insert(args.end(), c.names.begin(), c.names.end());
  const ToolRun run = ApplySet(space.folder, args);
  EXPECT_EQ(run.status, 1);
  const std::string& said = dosTool ? run.out : run.err;
  EXPECT_NE(said.find(c.says), std::string::npos) << said;
  EXPECT_NE(said.find("nothing was written"), std::string::npos) << said;
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == kSetOriginal);
}

INSTANTIATE_TEST_SUITE_P(Refusals, UnwholeSets, testing::ValuesIn(UnwholeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the file

struct SetFolder {
  Workspace space;
  std::vector<std::string> files = MakeSet(space.folder, kSetOriginal, kSetModified);
  fs::path Target() const { return space.folder / "T.BIN"; }
};

// A member that does not apply stops the set: its report as patch prints
// it, then where the set stopped; the file is as it was.
TEST(SetFile, MemberThatFailsLeavesTheFileAsItWas) {
  const SetFolder set;
  Bytes target = kSetOriginal;
  for (std::size_t k = 0; k < 40; ++k) target[9990 + k] ^= 0xFF;  // where FIX3.PAT looks
  WriteAll(set.Target(), target);
  const ToolRun run = ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(InLineEnds(kMissingPattern)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The set stops at FIX3.PAT (file 3 of 5): nothing was written"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadAll(set.Target()) == target);
}

// A set applied part way, by patch, is completed; its first files are named
// as already there.
TEST(SetFile, SetAppliedPartWayIsCompleted) {
  const SetFolder set;
  WriteAll(set.Target(), kSetOriginal);
  for (const char* file : {"FIX1.PAT", "FIX2.PAT"}) {
    ASSERT_EQ(RunCommand(patchTool, set.space.folder, {"T.BIN", file}).status, 0);
  }
  const ToolRun run = ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("FIX2.PAT: already in the file"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 patch files applied; the first 2 were already in the file."),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadAll(set.Target()) == kSetModified);
}

// Any other mix is refused, naming which files are there and which not.
TEST(SetFile, OtherMixIsRefused) {
  const SetFolder set;
  WriteAll(set.Target(), kSetOriginal);
  ASSERT_EQ(RunCommand(patchTool, set.space.folder, {"T.BIN", "FIX2.PAT"}).status, 0);
  const Bytes before = ReadAll(set.Target());
  const ToolRun run = ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("files 2 are already in it, files 1, 3-5 are not."), std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadAll(set.Target()) == before);
}

// Two runs at once on one file: one applies the set, the other waits for
// it and then finds the set there.
TEST(SetFile, TwoRunsAtOnceApplyItOnce) {
  if (dosTool) GTEST_SKIP() << "each DOSBox is a DOS of its own, with no lock between them";
  const SetFolder set;
  WriteAll(set.Target(), kSetOriginal);
  ToolRun first;
  ToolRun second;
  std::thread other([&] { second = ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"}); });
  first = ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"});
  other.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  const std::string both = first.out + second.out;
  EXPECT_NE(both.find("All 5 patch files applied."), std::string::npos) << both;
  EXPECT_NE(both.find("The file already has all 5"), std::string::npos) << both;
  EXPECT_TRUE(ReadAll(set.Target()) == kSetModified);
}

TEST(SetFile, HelpAndVersionSucceed) {
  const Workspace space;
  const ToolRun help = ApplySet(space.folder, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(InLineEnds("Usage: patchset <filename> <setname>\n"), 0), 0u) << help.out;
  const ToolRun version = ApplySet(space.folder, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("patchset ", 0), 0u) << version.out;
  EXPECT_EQ(ApplySet(space.folder, {"T.BIN"}).status, 1);
}

// ---------------------------------------------------------------- faults

// A set whose write stage writes five stretches; strace sees the tool's
// own calls only when it is started directly.
struct TracedSet : testing::Test {
  void SetUp() override {
    if (patchset.size() != 1) GTEST_SKIP() << "the tool runs under an emulator";
    strace = FindProgram("strace");
    if (!strace) SKIP_OR_FAIL_IN_CI("needs strace (apt-get install strace)");
    WriteAll(set.Target(), kSetOriginal);
  }
  ToolRun Run(const std::string& inject) {
    RunOptions options;
    options.wrapper = {*strace, "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o",
                       "/dev/null", "-e", "trace=pwrite64,fsync,fdatasync", "-e", inject};
    return ApplySet(set.space.folder, {"T.BIN", "FIX.PAT"}, options);
  }
  SetFolder set;
  std::optional<std::string> strace;
};

// A write that fails part way, or the sync: every stretch already written
// is taken back.
TEST_F(TracedSet, FailedWriteTakesTheWholeSetBack) {
  for (const std::string inject : {"inject=pwrite64:error=ENOSPC:when=1",
                                   "inject=pwrite64:error=EIO:when=4",
                                   "inject=fsync:error=EIO:when=1",
                                   "inject=fdatasync:error=EIO:when=1"}) {
    WriteAll(set.Target(), kSetOriginal);
    const ToolRun run = Run(inject);
    const bool synced = inject.find("sync") != std::string::npos;
    if (synced && run.status == 0) continue;  // the host syncs by the other call
    EXPECT_EQ(run.status, 1) << inject << run.out;
    EXPECT_NE(run.out.find("Nothing of the set was written; the file is as it was."),
              std::string::npos)
        << inject << run.out;
    EXPECT_TRUE(ReadAll(set.Target()) == kSetOriginal) << inject;
  }
}

// An interrupt between the writes waits for the set to be whole.
TEST_F(TracedSet, InterruptBetweenWritesCompletesTheSet) {
  for (const std::string signal : {"SIGINT", "SIGTERM", "SIGHUP"}) {
    WriteAll(set.Target(), kSetOriginal);
    const ToolRun run = Run("inject=pwrite64:signal=" + signal + ":when=2");
    EXPECT_EQ(run.signal, 0) << signal;
    EXPECT_EQ(run.status, 0) << signal << run.out;
    EXPECT_TRUE(ReadAll(set.Target()) == kSetModified) << signal;
  }
}

// ---------------------------------------------------------------- sets as mkpatch leaves them

// strace, kills and locks reach the tool when it is this system's own.
bool NativePosix() {
  return mkpatch.size() == 1 && patchset.size() == 1 && !dosTool && lineEnd == "\n";
}

// An old set of three patch files in a folder, and a new one of three
// other changes about to be written over it.
struct OldAndNew {
  Workspace space;
  Bytes original = Random(64 << 10, 61);
  Bytes oldModified = Changed(original, {1000, 9000, 30000});
  Bytes newModified = Changed(original, {2000, 12000, 50000});
  std::vector<Bytes> oldFiles;
  std::vector<Bytes> newFiles;

  OldAndNew() {
    newFiles = Read(MakeSet(space.folder, original, newModified));
    oldFiles = Read(MakeSet(space.folder, original, oldModified));
    WriteAll(space.folder / "ORIG.BIN", original);
    WriteAll(space.folder / "NEW.BIN", newModified);
  }
  std::vector<Bytes> Read(const std::vector<std::string>& names) const {
    std::vector<Bytes> files;
    for (const std::string& name : names) files.push_back(ReadAll(space.folder / name));
    return files;
  }
  ToolRun MakeNew(const RunOptions& options = {}) const {
    return RunCommand(mkpatch, space.folder, {"ORIG.BIN", "NEW.BIN", "FIX.PAT"}, options);
  }

  // Every name holds a whole file of one run or the other. A mix of both
  // is refused by patchset and --check, naming the files; a set of one run
  // applies as that run made it.
  void ExpectWholeFiles(const std::string& context) const {
    std::size_t olds = 0;
    std::size_t news = 0;
    for (std::size_t i = 0; i < oldFiles.size(); ++i) {
      const Bytes now = ReadAll(space.folder / Numbered("FIX", i + 1));
      EXPECT_TRUE(now == oldFiles[i] || now == newFiles[i]) << context << ": file " << i + 1;
      olds += now == oldFiles[i];
      news += now == newFiles[i];
    }
    WriteAll(space.folder / "T.BIN", original);
    const ToolRun applied = ApplySet(space.folder, {"T.BIN", "FIX.PAT"});
    const ToolRun checked = RunCommand(mkpatch, space.folder, {"--check", "FIX.PAT", "T.BIN"});
    if (olds > 0 && news > 0) {
      EXPECT_EQ(applied.status, 1) << context;
      EXPECT_NE(applied.err.find("of another set than"), std::string::npos) << context << applied.err;
      EXPECT_EQ(checked.status, 1) << context;
      EXPECT_NE(checked.err.find("of another set than"), std::string::npos) << context << checked.err;
      EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == original) << context;
    } else {
      EXPECT_EQ(applied.status, 0) << context << applied.out << applied.err;
      EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == (news > 0 ? newModified : oldModified))
          << context;
    }
    fs::remove(space.folder / "T.BIN");
  }
};

// The maker killed at each step that changes the names: the step's call
// is never made. Afterwards a new run completes, over whatever was left.
class KilledMaker : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(KilledMaker, LeavesEveryNameWhole) {
  if (!NativePosix()) GTEST_SKIP() << "strace follows a native maker";
  const std::optional<std::string> strace = FindProgram("strace");
  if (!strace) SKIP_OR_FAIL_IN_CI("needs strace (apt-get install strace)");
  const OldAndNew sets;
  RunOptions options;
  options.wrapper = {*strace, "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
  for (std::string word : GetParam()) {
    if (word == "{}") word = fs::canonical(sets.space.folder).string();
    options.wrapper.push_back(word);
  }
  const ToolRun killed = sets.MakeNew(options);
  EXPECT_NE(killed.status, 0) << killed.out;
  sets.ExpectWholeFiles("after the kill");
  const bool leftBehind = std::any_of(fs::directory_iterator(sets.space.folder), {},
                                      [](const fs::directory_entry& entry) {
                                        return entry.path().extension() == ".TMP";
                                      });
  const ToolRun again = sets.MakeNew();
  EXPECT_EQ(again.status, 0) << again.err;
  // What the killed run left is named, and left alone.
  EXPECT_EQ(again.out.find("have the names of mkpatch's") != std::string::npos, leftBehind)
      << again.out;
  EXPECT_TRUE(sets.Read({"FIX1.PAT", "FIX2.PAT", "FIX3.PAT"}) == sets.newFiles);
  EXPECT_FALSE(fs::exists(sets.space.folder / "MKPATCH.LCK")) << "the lock reused and removed";
}

// Links keep the old files, renames place the new, the folder's sync and
// the kept files' removal follow.
INSTANTIATE_TEST_SUITE_P(
    MakerSets, KilledMaker,
    testing::Values(std::vector<std::string>{"-e", "inject=link:signal=SIGKILL:when=1"},
                    std::vector<std::string>{"-e", "inject=link:signal=SIGKILL:when=3"},
                    std::vector<std::string>{"-e", "inject=rename:signal=SIGKILL:when=1"},
                    std::vector<std::string>{"-e", "inject=rename:signal=SIGKILL:when=2"},
                    std::vector<std::string>{"-e", "inject=rename:signal=SIGKILL:when=3"},
                    std::vector<std::string>{"-P", "{}", "-e", "inject=fsync:signal=SIGKILL"},
                    std::vector<std::string>{"-P", "MKP00004.TMP", "-e",
                                             "inject=unlink:signal=SIGKILL"}),
    [](const auto& info) {
      std::string name;
      for (const char c : info.param.back().substr(7)) name += std::isalnum(c) ? c : '_';
      return name;
    });

// SIGKILL at random moments of a run of many changes: whatever moment it
// meets, every name holds a whole file, and a mix is refused.
TEST(MakerSets, KilledAtRandomMomentsLeavesEveryNameWhole) {
  if (!NativePosix() || smallOnly) GTEST_SKIP() << "POSIX signals, on a large pair";
  const Workspace space;
  std::mt19937 random(63);
  const Bytes original = Random(std::size_t{2} << 20, 64);
  std::vector<std::size_t> places;
  for (int i = 0; i < 300; ++i) places.push_back(random() % original.size());
  std::sort(places.begin(), places.end());
  const Bytes modified = Changed(original, places);
  const std::vector<std::string> names = MakeSet(space.folder, original, modified);
  std::vector<Bytes> before;
  for (const std::string& name : names) before.push_back(ReadAll(space.folder / name));
  WriteAll(space.folder / "ORIG.BIN", original);
  const Bytes other = Changed(original, {places.begin(), places.begin() + 150});
  WriteAll(space.folder / "OTHER.BIN", other);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunCommand(mkpatch, space.folder, {"ORIG.BIN", "OTHER.BIN", "NEW.PAT"}).status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  int mixed = 0;
  for (int i = 0; i < 12; ++i) {
    // The old set back, then the run of another modified file over it.
    for (std::size_t k = 0; k < names.size(); ++k) WriteAll(space.folder / names[k], before[k]);
    for (const auto& entry : fs::directory_iterator(space.folder)) {
      if (entry.path().filename().string().rfind("MKP", 0) == 0) fs::remove(entry.path());
    }
    RunOptions options;
    options.signal = SIGKILL;
    options.signalAfter = std::chrono::duration_cast<std::chrono::microseconds>(
        whole * std::uniform_real_distribution<double>(0.3, 1.1)(random));
    RunCommand(mkpatch, space.folder, {"ORIG.BIN", "OTHER.BIN", "FIX.PAT"}, options);
    std::size_t olds = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const Bytes now = ReadAll(space.folder / names[k]);
      olds += now == before[k];
      const Bytes made = k < 150 ? ReadAll(space.folder / Numbered("NEW", k + 1)) : Bytes{};
      EXPECT_TRUE(now == before[k] || now == made) << names[k] << " is neither";
    }
    if (olds == names.size()) continue;
    WriteAll(space.folder / "T.BIN", original);
    const ToolRun applied = ApplySet(space.folder, {"T.BIN", "FIX.PAT"});
    EXPECT_EQ(applied.status, 1) << "a set of two runs";
    EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == original);
    ++mixed;
  }
  RecordProperty("runs_killed_with_names_changed", mixed);
}

// Runs at once on one patch name, each of its own modified file: one after
// another, each reports its own whole set, and the last one's is what the
// folder holds.
class MakersAtOnce : public testing::TestWithParam<int> {};

TEST_P(MakersAtOnce, NeverMixTheirSets) {
  if (dosTool) GTEST_SKIP() << "each DOSBox is a DOS of its own, with no lock between them";
  const int runs = smallOnly ? std::min(GetParam(), 2) : GetParam();
  const Workspace space;
  const Bytes original = Random(256 << 10, 65);
  WriteAll(space.folder / "ORIG.BIN", original);
  std::vector<Bytes> modified;
  for (int k = 0; k < runs; ++k) {
    // Forty changes each, far enough apart to make forty patch files: a
    // run with fewer would leave the others' last files beside its set.
    std::mt19937 random(static_cast<unsigned>(70 + k));
    std::vector<std::size_t> places;
    const std::size_t apart = original.size() / 40;
    for (std::size_t i = 0; i < 40; ++i) places.push_back(i * apart + random() % (apart / 2));
    modified.push_back(Changed(original, places));
    WriteAll(space.folder / ("MOD" + std::to_string(k) + ".BIN"), modified.back());
  }
  std::vector<ToolRun> made(static_cast<std::size_t>(runs));
  std::vector<std::thread> threads;
  for (int k = 0; k < runs; ++k) {
    threads.emplace_back([&, k] {
      made[static_cast<std::size_t>(k)] = RunCommand(
          mkpatch, space.folder, {"ORIG.BIN", "MOD" + std::to_string(k) + ".BIN", "FIX.PAT"});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string waiting =
      "mkpatch: FIX.PAT: another mkpatch run is writing patch files in its folder; waiting "
      "for it to end" + lineEnd;
  for (const ToolRun& run : made) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("40 patch files written"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty() || run.err == waiting) << run.err;
  }
  for (const auto& entry : fs::directory_iterator(space.folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("FIX", 0) == 0 || name.ends_with(".BIN")) << name << " left";
  }
  WriteAll(space.folder / "T.BIN", original);
  const ToolRun applied = ApplySet(space.folder, {"T.BIN", "FIX.PAT"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  const Bytes result = ReadAll(space.folder / "T.BIN");
  EXPECT_TRUE(std::find(modified.begin(), modified.end(), result) != modified.end())
      << "the set of one run";
}

INSTANTIATE_TEST_SUITE_P(MakerSets, MakersAtOnce, testing::Values(2, 8),
                         [](const auto& info) { return std::to_string(info.param) + "_runs"; });

// Whether some process waits for a lock that another holds.
bool SomeoneWaitsForALock() {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) return true;
  }
  return false;
}

// A run that meets the folder's lock held says so and waits, writing
// nothing until the lock is let go; then it completes and removes the lock.
TEST(MakerSets, RunWaitsForTheFoldersLock) {
  if (!NativePosix()) GTEST_SKIP() << "a POSIX lock taken by the test itself";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kSetOriginal);
  WriteAll(space.folder / "MOD.BIN", kSetModified);
  const fs::path lock = space.folder / "MKPATCH.LCK";
  const int held = open(lock.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ToolRun run;
  std::thread maker([&] { run = RunCommand(mkpatch, space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}); });
  for (int i = 0; i < 1200 && !SomeoneWaitsForALock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(fs::exists(space.folder / "FIX1.PAT")) << "written while waiting";
  // As a run lets its lock go: the file first.
  fs::remove(lock);
  close(held);
  maker.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "mkpatch: FIX.PAT: another mkpatch run is writing patch files in its "
                     "folder; waiting for it to end\n");
  EXPECT_TRUE(fs::exists(space.folder / "FIX5.PAT"));
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--patchset=", 0) == 0) patchset = CommandWords(arg.substr(11));
    if (arg.rfind("--mkpatch=", 0) == 0) mkpatch = CommandWords(arg.substr(10));
    if (arg.rfind("--patch=", 0) == 0) patchTool = CommandWords(arg.substr(8));
    if (arg == "--eol=crlf") lineEnd = "\r\n";
    if (arg == "--dos") dosTool = true;
    if (arg == "--small") smallOnly = true;
  }
  if (patchset.empty() || mkpatch.empty() || patchTool.empty()) {
    std::fprintf(stderr,
                 "usage: set_tests --patchset=\"<command>\" --mkpatch=\"<command>\" "
                 "--patch=\"<command>\" [--eol=crlf] [--dos] [--small]\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
