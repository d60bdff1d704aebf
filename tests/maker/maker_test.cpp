// The patch maker from the outside: round trips through patch itself,
// versions, refusals, and --check.
//   maker_tests --mkpatch="<command>" --patch="<command>" [--eol=crlf] [--dos]
//               [--examples=<folder>] [--small]
// --small keeps to files a slow emulator handles in a few seconds; --no-check
// is for a build without --check.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "cli/cli_fixtures.hpp"

namespace {

std::vector<std::string> mkpatch;
std::vector<std::string> patchTool;
fs::path examples;
bool smallOnly = false;
bool noCheck = false;

ToolRun Make(const fs::path& folder, const std::vector<std::string>& args) {
  return RunCommand(mkpatch, folder, args);
}

ToolRun Apply(const fs::path& folder, const std::string& target, const std::string& patch) {
  return RunCommand(patchTool, folder, {target, patch});
}

Bytes Random(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The patch files a run wrote, in the order they apply: FIX.PAT, or
// FIX1.PAT, FIX2.PAT, ...
std::vector<std::string> PatchFiles(const fs::path& folder) {
  if (fs::exists(folder / "FIX.PAT")) return {"FIX.PAT"};
  std::vector<std::string> names;
  for (int i = 1; fs::exists(folder / ("FIX" + std::to_string(i) + ".PAT")); ++i) {
    names.push_back("FIX" + std::to_string(i) + ".PAT");
  }
  return names;
}

const std::string kPatchesAgain = "this patch would patch again";

// Makes the patch files for original -> modified, applies them with patch to
// a copy of the original, and checks the result; then runs the set again on
// the patched file, which must change nothing. Gives the maker's report.
std::string RoundTrip(const Bytes& original, const Bytes& modified,
                      std::size_t expectedFiles = 0) {
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", original);
  WriteAll(space.folder / "MOD.BIN", modified);
  const ToolRun made = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  const std::vector<std::string> files = PatchFiles(space.folder);
  EXPECT_FALSE(files.empty());
  if (expectedFiles != 0) {
    EXPECT_EQ(files.size(), expectedFiles) << made.out;
  }
  fs::copy_file(space.folder / "ORIG.BIN", space.folder / "T.BIN");
  for (const std::string& file : files) {
    const ToolRun applied = Apply(space.folder, "T.BIN", file);
    EXPECT_EQ(applied.status, 0) << file << "\n" << applied.out;
  }
  const Bytes patched = ReadAll(space.folder / "T.BIN");
  EXPECT_EQ(patched.size(), modified.size());
  if (IsExecutable(original)) {
    EXPECT_TRUE(WithoutChecksumWord(patched) == WithoutChecksumWord(modified));
    EXPECT_EQ(WordSum(patched), WordSum(original));
  } else {
    EXPECT_TRUE(patched == modified) << "a file without the signature, byte for byte";
  }

  const bool again = made.out.find(kPatchesAgain) != std::string::npos;
  for (const std::string& file : files) {
    const ToolRun second = Apply(space.folder, "T.BIN", file);
    if (!again) {
      EXPECT_EQ(second.status, 1) << file << ": found again\n" << second.out;
    }
  }
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == patched) << "a second run changed the file";
  return made.out;
}

Bytes With(Bytes bytes, std::size_t at, const Bytes& change) {
  if (bytes.size() < at + change.size()) bytes.resize(at + change.size());
  std::copy(change.begin(), change.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  const char* name;
  std::size_t size;
  std::vector<std::pair<std::size_t, Bytes>> changes;
  std::size_t appended;
  std::size_t files;  // patch files expected
  bool large;         // too slow for --small
};

class RoundTrips : public testing::TestWithParam<RoundTripCase> {};

// Each case on a file without the signature, whose bytes 18 and 19 are
// bytes like any other, and on a DOS executable, whose checksum word the
// patches correct.
TEST_P(RoundTrips, PatchGivesTheModifiedFile) {
  const RoundTripCase& c = GetParam();
  if (c.large && smallOnly) GTEST_SKIP() << "large file";
  for (const bool executable : {false, true}) {
    SCOPED_TRACE(executable ? "an executable" : "no signature");
    Bytes original = Random(c.size, 7);
    if (executable) original = With(original, 0, {'M', 'Z'});
    Bytes modified = original;
    for (const auto& [at, bytes] : c.changes) modified = With(modified, at, bytes);
    const Bytes tail = Random(c.appended, 11);
    modified.insert(modified.end(), tail.begin(), tail.end());
    const std::string report = RoundTrip(original, modified, c.files);
    EXPECT_EQ(report.find(kPatchesAgain) == std::string::npos, c.appended == 0) << report;
  }
}

const Bytes kTwo = {0x90, 0x90};

INSTANTIATE_TEST_SUITE_P(
    Maker, RoundTrips,
    testing::Values(
        RoundTripCase{"tiny", 40, {{30, kTwo}}, 0, 1, false},
        RoundTripCase{"near_changes_one_patch", 4096, {{1000, kTwo}, {1009, kTwo}}, 0, 1, false},
        RoundTripCase{"eight_equal_bytes_apart", 4096, {{1000, kTwo}, {1010, kTwo}}, 0, 2, false},
        RoundTripCase{"far_changes", 65536, {{100, kTwo}, {30000, kTwo}, {65000, kTwo}}, 0, 3,
                      false},
        RoundTripCase{"at_offset_0", 4096, {{0, {0x5A, 0x4D}}}, 0, 1, false},
        RoundTripCase{"across_16_to_23", 4096, {{16, Sequence(8, 0x10)}}, 0, 1, false},
        RoundTripCase{"last_bytes", 4096, {{4093, {1, 2, 3}}}, 0, 1, false},
        RoundTripCase{"appended", 4096, {}, 30, 1, false},
        RoundTripCase{"changed_then_appended", 4096, {{4090, kTwo}}, 150, 2, false},
        RoundTripCase{"change_of_100", 4096, {{2000, Sequence(100, 1)}}, 0, 1, false},
        RoundTripCase{"change_of_200", 4096, {{2000, Sequence(200, 1)}}, 0, 2, false},
        RoundTripCase{"few_mib_near_the_end", std::size_t{3} << 20,
                      {{(std::size_t{3} << 20) - 5000, kTwo}}, 0, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Many changes in one pair, each a patch file: all applied in order give
// the modified file, and run again find nothing (of a thousand, every
// tenth is run again).
TEST(Maker, ManyChanges) {
  if (smallOnly) GTEST_SKIP() << "a thousand runs of patch";
  const auto pair = [](std::size_t count) {
    const Bytes original = Random(std::size_t{4} << 20, 41);
    Bytes modified = original;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = 1000 + k * ((modified.size() - 2000) / count) + k % 7;
      modified[at] = static_cast<unsigned char>(modified[at] ^ (1 + k % 255));
    }
    return std::pair{original, modified};
  };
  const auto [original, modified] = pair(100);
  RoundTrip(original, modified, 100);

  const auto [before, after] = pair(1000);
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", before);
  WriteAll(space.folder / "MOD.BIN", after);
  const ToolRun made = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.find(kPatchesAgain), std::string::npos);
  const std::vector<std::string> files = PatchFiles(space.folder);
  ASSERT_EQ(files.size(), 1000u);
  fs::copy_file(space.folder / "ORIG.BIN", space.folder / "T.BIN");
  for (const std::string& file : files) {
    ASSERT_EQ(Apply(space.folder, "T.BIN", file).status, 0) << file;
  }
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == after);
  for (std::size_t i = 0; i < files.size(); i += 10) {
    EXPECT_EQ(Apply(space.folder, "T.BIN", files[i]).status, 1) << files[i] << ": found again";
  }
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == after);
}

TEST(Maker, ShippedExample) {
  if (examples.empty()) GTEST_SKIP() << "no --examples folder";
  const Workspace space;
  fs::copy_file(examples / "hello.exe", space.folder / "REG.EXE");
  fs::copy_file(examples / "register.pat", space.folder / "REG.PAT");
  ASSERT_EQ(Apply(space.folder, "REG.EXE", "REG.PAT").status, 0);
  RoundTrip(ReadAll(examples / "hello.exe"), ReadAll(space.folder / "REG.EXE"), 1);
  // The way back: the two files the other way round.
  RoundTrip(ReadAll(space.folder / "REG.EXE"), ReadAll(examples / "hello.exe"), 1);
}

// Without the signature bytes 18 and 19 are the file's own: a change there
// is patched like any other, and no checksum note is printed. A file too
// short for a checksum word is patched too.
TEST(Maker, FileWithoutSignatureHasNoChecksumWord) {
  const Bytes original = Random(4096, 31);
  std::string report = RoundTrip(original, With(original, 18, {0x3E, 0x00}), 1);
  EXPECT_EQ(report.find("Note:"), std::string::npos) << report;
  report = RoundTrip(original, With(original, 17, {1, 2, 3, 4}), 1);
  EXPECT_EQ(report.find("Note:"), std::string::npos) << report;
  RoundTrip(Random(10, 32), With(Random(10, 32), 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1);
}

// Each pair follows its own original: one patch file for an executable and
// a copy of it without the signature, each patched as its kind asks.
TEST(Maker, VersionsOfBothKinds) {
  const Workspace space;
  const Bytes executable = With(Random(4096, 51), 0, {'M', 'Z'});
  const Bytes plain = With(executable, 0, {'P', 'K'});
  WriteAll(space.folder / "A.EXE", executable);
  WriteAll(space.folder / "AMOD.EXE", With(executable, 3000, {1, 2, 3}));
  WriteAll(space.folder / "B.BIN", plain);
  WriteAll(space.folder / "BMOD.BIN", With(plain, 3000, {1, 2, 3}));
  const ToolRun made =
      Make(space.folder, {"A.EXE", "AMOD.EXE", "FIX.PAT", "B.BIN", "BMOD.BIN"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_EQ(Apply(space.folder, "A.EXE", "FIX.PAT").status, 0);
  ASSERT_EQ(Apply(space.folder, "B.BIN", "FIX.PAT").status, 0);
  const Bytes a = ReadAll(space.folder / "A.EXE");
  EXPECT_TRUE(WithoutChecksumWord(a) == WithoutChecksumWord(ReadAll(space.folder / "AMOD.EXE")));
  EXPECT_EQ(WordSum(a), WordSum(executable));
  EXPECT_TRUE(ReadAll(space.folder / "B.BIN") == ReadAll(space.folder / "BMOD.BIN"));
  EXPECT_NE(made.out.find("Note: AMOD.EXE holds the checksum word"), std::string::npos)
      << made.out;
  EXPECT_EQ(made.out.find("Note: BMOD.BIN"), std::string::npos) << made.out;
}

// Where no pattern around the change is found first at its own place, the
// window before it is taken, with a warning.
TEST(Maker, ChangeInsideEqualBytesFallsBackToAWindowBefore) {
  Bytes zeros = Random(64, 3);
  zeros.resize(8192, 0);
  std::string report = RoundTrip(zeros, With(zeros, 5000, {0x41}), 1);
  EXPECT_NE(report.find(kPatchesAgain), std::string::npos) << report;

  const Bytes block = Random(256, 5);
  Bytes blocks;
  for (int i = 0; i < 16; ++i) blocks.insert(blocks.end(), block.begin(), block.end());
  report = RoundTrip(blocks, With(blocks, 9 * 256 + 100, {0x41}), 1);
  EXPECT_NE(report.find(kPatchesAgain), std::string::npos) << report;
}

TEST(Maker, ChangeAmong2EBytes) {
  Bytes original = Random(4096, 9);
  std::fill_n(original.begin() + 2000, 64, 0x2E);
  RoundTrip(original, With(original, 2030, {0x41}), 1);
  RoundTrip(original, With(original, 2000, {0x41, 0x42}), 1);
}

// A second build: bytes inserted before the change, and an address near it
// that differs. One patch file serves both, the address written "xx".
TEST(Maker, VersionsShareOnePatchFile) {
  const Workspace space;
  const Bytes first = Random(8192, 21);
  Bytes second = first;
  const Bytes inserted = Random(37, 22);
  second.insert(second.begin() + 1000, inserted.begin(), inserted.end());
  second[5037 + 4] ^= 0x55;  // the address differs
  second[5037 + 5] ^= 0x55;
  const Bytes change = {0xEB, 0xFE};
  WriteAll(space.folder / "A.BIN", first);
  WriteAll(space.folder / "AMOD.BIN", With(first, 5000, change));
  WriteAll(space.folder / "B.BIN", second);
  WriteAll(space.folder / "BMOD.BIN", With(second, 5037, change));
  const ToolRun made =
      Make(space.folder, {"A.BIN", "AMOD.BIN", "FIX.PAT", "B.BIN", "BMOD.BIN"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const Bytes file = ReadAll(space.folder / "FIX.PAT");
  const std::string text(file.begin(), file.end());
  const std::string patternLine = text.substr(0, text.find('\n'));
  EXPECT_NE(patternLine.find("xx"), std::string::npos) << text;
  for (const auto& [target, wanted] : {std::pair{"A.BIN", "AMOD.BIN"},
                                       std::pair{"B.BIN", "BMOD.BIN"}}) {
    ASSERT_EQ(Apply(space.folder, target, "FIX.PAT").status, 0);
    EXPECT_TRUE(WithoutChecksumWord(ReadAll(space.folder / target)) ==
                WithoutChecksumWord(ReadAll(space.folder / wanted)))
        << target;
  }
}

// Names in other scripts, several patch files numbered among them, shown
// as given (on Windows as the UTF-16 names' UTF-8).
TEST(Maker, NamesInAnyScript) {
  if (dosTool) GTEST_SKIP() << "DOS names are 8.3";
  const Workspace space;
  const Bytes original = Random(4096, 41);
  WriteAll(space.folder / "原版 файл.bin", original);
  WriteAll(space.folder / "modifié 😀.bin", With(With(original, 100, kTwo), 3000, kTwo));
  const ToolRun made = Make(space.folder, {"原版 файл.bin", "modifié 😀.bin", "修正.pat"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("修正1.pat:"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("in 原版 файл.bin; checked: patched, it gives modifié 😀.bin."),
            std::string::npos)
      << made.out;
  fs::copy_file(space.folder / "原版 файл.bin", space.folder / "T.BIN");
  for (const char* file : {"修正1.pat", "修正2.pat"}) {
    EXPECT_EQ(Apply(space.folder, "T.BIN", file).status, 0) << file;
  }
  EXPECT_TRUE(WithoutChecksumWord(ReadAll(space.folder / "T.BIN")) ==
              WithoutChecksumWord(ReadAll(space.folder / "modifié 😀.bin")));
}

// ---------------------------------------------------------------- refusals

// A refusal's message: "mkpatch: NAME: REASON", then, where the system gave
// a reason, ": " and the host's own words for it; then any further lines
// (`more`, with their line ends).
void ExpectMessage(const std::string& err, const std::string& start, bool systemReason,
                   const std::string& more = "") {
  if (!systemReason) {
    EXPECT_EQ(err, start + lineEnd + more);
    return;
  }
  ASSERT_EQ(err.rfind(start + ": ", 0), 0u) << err;
  const std::size_t end = err.find(lineEnd, start.size());
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_GT(end, start.size() + 2) << "no reason: " << err;
  EXPECT_EQ(err.substr(end + lineEnd.size()), more);
}

struct Refusal {
  const char* name;
  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<std::string> args;
  std::string named;   // the file the message names
  std::string reason;  // part of the message
  bool systemReason = false;  // followed by the system's reason
  std::string more = "";      // a line after it
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, StatusMessageAndNoFileLeft) {
  const Refusal& r = GetParam();
  const Workspace space;
  for (const auto& [name, bytes] : r.files) WriteAll(space.folder / name, bytes);
  const auto before = FilesIn(space.folder);
  const ToolRun run = Make(space.folder, r.args);
  EXPECT_EQ(run.status, 1);
  // DOS's shell cannot take standard error into a file: the DOS build
  // prints its messages on standard output. A build without --check says
  // only that.
  if (!noCheck || r.args[0] != "--check") {
    ExpectMessage(dosTool ? run.out : run.err, "mkpatch: " + r.named + ": " + r.reason,
                  r.systemReason, InLineEnds(r.more));
  }
  EXPECT_EQ(FilesIn(space.folder), before);
  for (const auto& [name, bytes] : r.files) {
    EXPECT_TRUE(ReadAll(space.folder / name) == bytes) << name << " changed";
  }
}

const Bytes kFile = Random(4096, 31);
const Bytes kChanged = With(kFile, 3000, {1, 2, 3});
const Bytes kChangedOtherwise = With(kFile, 3000, {1, 2, 4});
const Bytes kTwoChanges = With(With(kFile, 100, {7}), 3000, {1, 2, 3});
const Bytes kExecutable = With(kFile, 0, {'M', 'Z'});
Bytes WithWord(Bytes bytes) {
  bytes[18] ^= 0xFF;
  return bytes;
}
std::string HexByte(unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 0xF]};
}
const std::string kSignatureChanged =
    "adds or removes the DOS executable signature (MZ or ZM) at offset 0 and changes more: patch "
    "would treat the checksum word of the later patches otherwise; make the change at "
    "offset 0 a patch of its own";

INSTANTIATE_TEST_SUITE_P(
    Maker, Refusals,
    testing::Values(
        Refusal{"original_missing", {{"MOD.BIN", kChanged}}, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"},
                "ORIG.BIN", "the original cannot be read", true},
        Refusal{"modified_missing", {{"ORIG.BIN", kFile}}, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"},
                "MOD.BIN", "the modified file cannot be read", true},
        Refusal{"second_original_missing",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}, {"MOD2.BIN", kChanged}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT", "ORIG2.BIN", "MOD2.BIN"}, "ORIG2.BIN",
                "original 2 cannot be read", true},
        // The usual slip: the patch name given first.
        Refusal{"patch_name_first", {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}},
                {"NEW.PAT", "ORIG.BIN", "MOD.BIN"}, "NEW.PAT", "the original cannot be read",
                true, "(the patch name comes last: mkpatch <original> <modified> <patchname>)\n"},
        Refusal{"modified_shorter",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", Bytes(kFile.begin(), kFile.end() - 1)}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "MOD.BIN",
                "is shorter than its original; a patch cannot shorten a file (were the two "
                "given the wrong way round?)"},
        Refusal{"same", {{"ORIG.BIN", kFile}, {"MOD.BIN", kFile}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "MOD.BIN",
                "is the same as its original: nothing to patch"},
        Refusal{"checksum_word_only",
                {{"ORIG.BIN", kExecutable}, {"MOD.BIN", WithWord(kExecutable)}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "MOD.BIN",
                "differs from its original only in the checksum word: nothing to patch"},
        Refusal{"versions_differ_in_bytes",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}, {"MOD2.BIN", kChangedOtherwise}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT", "ORIG.BIN", "MOD2.BIN"}, "MOD2.BIN",
                "makes another change than MOD.BIN: at offset bba it has 04, where MOD.BIN at "
                "offset bba has 03; every pair must make the same change"},
        Refusal{"versions_differ_in_number",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged},
                 {"MOD2.BIN", With(kChanged, 100, {9})}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT", "ORIG.BIN", "MOD2.BIN"}, "MOD2.BIN",
                "makes another change than MOD.BIN: at offset 64 it has 09, where MOD.BIN at "
                "offset bb8 has 01; every pair must make the same change"},
        Refusal{"version_without_the_change",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}, {"ORIG2.BIN", kFile}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT", "ORIG.BIN", "ORIG2.BIN"}, "ORIG2.BIN",
                "makes another change than MOD.BIN: at offset 1000 it has no change, where "
                "MOD.BIN at offset bb8 has 01; every pair must make the same change"},
        Refusal{"version_given_the_wrong_way_round",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}, {"ORIG2.BIN", kFile},
                 {"MOD2.BIN", kChanged}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT", "MOD2.BIN", "ORIG2.BIN"}, "ORIG2.BIN",
                "makes another change than MOD.BIN: at offset bb8 it has " + HexByte(kFile[3000]) +
                    ", where MOD.BIN at offset bb8 has 01; every pair must make the same change "
                    "(MOD2.BIN holds the new bytes there: were the two given the wrong way "
                    "round?)"},
        Refusal{"executable_too_short",
                {{"ORIG.BIN", With(Bytes(10, 1), 0, {'M', 'Z'})},
                 {"MOD.BIN", With(Bytes(12, 2), 0, {'M', 'Z'})}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "ORIG.BIN",
                "is too short to patch: patch needs the checksum word at offset 18"},
        // After the first patch, patch would find the other kind of file.
        Refusal{"signature_added_and_more",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", With(kExecutable, 3000, {1, 2, 3})}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "MOD.BIN", kSignatureChanged},
        Refusal{"signature_removed_and_more",
                {{"ORIG.BIN", kExecutable}, {"MOD.BIN", kChanged}},
                {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, "MOD.BIN", kSignatureChanged},
        Refusal{"check_of_a_missing_patch_file", {}, {"--check", "NONE.PAT"}, "NONE.PAT",
                "cannot be read", true},
        Refusal{"patch_name_is_the_original", {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}},
                {"ORIG.BIN", "MOD.BIN", "ORIG.BIN"}, "ORIG.BIN",
                "is the original too; the patch files need a name of their own"},
        Refusal{"patch_name_is_a_second_modified_file",
                {{"ORIG.BIN", kFile}, {"MOD.BIN", kChanged}, {"MOD2.BIN", kChanged}},
                {"ORIG.BIN", "MOD.BIN", "MOD2.BIN", "ORIG.BIN", "MOD2.BIN"}, "MOD2.BIN",
                "is modified file 2 too; the patch files need a name of their own"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal of a pair with more changes than a run writes patch files
// for; `moved` is what it says of bytes moved.
std::string TooManyMessage(std::size_t changes, std::size_t most, const std::string& moved = "") {
  return "mkpatch: MOD.BIN: holds " + std::to_string(changes) +
         " changes, and one run writes at most " + std::to_string(most) + " patch files" + moved +
         lineEnd;
}

// The most patch files one run writes, and pairs on one command line; one
// more of either is refused, with nothing written.
TEST(Maker, MostPatchFilesAndOneMore) {
  const std::size_t most = dosTool ? 32 : 1000;
  const Workspace space;
  const Bytes original = Random(most * 24 + 64, 61);
  Bytes modified = original;
  for (std::size_t i = 0; i < most; ++i) modified[32 + i * 24] ^= 0xFF;
  WriteAll(space.folder / "ORIG.BIN", original);
  WriteAll(space.folder / "MOD.BIN", modified);
  const ToolRun made = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(PatchFiles(space.folder).size(), most);
  EXPECT_NE(made.out.find(InLineEnds(std::to_string(most) +
                                     " patch files written; apply them as one with: "
                                     "patchset FILE FIX.PAT\n")),
            std::string::npos);

  const Workspace more;
  modified[32 + most * 24] ^= 0xFF;
  WriteAll(more.folder / "ORIG.BIN", original);
  WriteAll(more.folder / "MOD.BIN", modified);
  const auto before = FilesIn(more.folder);
  const ToolRun refused = Make(more.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(dosTool ? refused.out : refused.err, TooManyMessage(most + 1, most));
  EXPECT_EQ(FilesIn(more.folder), before);
}

// More changes than a run writes patch files for are refused before any
// pattern is chosen, with their count and the limit; where the modified
// file holds the original's bytes moved, the message says from where and
// by how much, since no patch can follow that.
struct TooManyCase {
  const char* name;
  std::function<Bytes(const Bytes&)> modify;
  std::string moved;  // what the message says of it, if anything
};

class TooManyChanges : public testing::TestWithParam<TooManyCase> {};

// The changes the maker finds: runs of changed bytes, fewer than 8 equal
// bytes apart, of at most 100 bytes; every byte past the original's end
// is changed.
std::size_t ChangesIn(const Bytes& original, const Bytes& modified) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < modified.size();) {
    const auto changed = [&](std::size_t i) { return i >= original.size() || original[i] != modified[i]; };
    if (!changed(at)) {
      ++at;
      continue;
    }
    std::size_t last = at + 1;
    for (std::size_t i = at + 1; i < modified.size() && i < at + 100 && i < last + 8; ++i) {
      if (changed(i)) last = i + 1;
    }
    ++count;
    at = last;
  }
  return count;
}

TEST_P(TooManyChanges, RefusedWithTheCountAndWhatMoved) {
  const std::size_t most = dosTool ? 32 : 1000;
  const Workspace space;
  const Bytes original = Random(256 << 10, 81);
  const Bytes modified = GetParam().modify(original);
  WriteAll(space.folder / "ORIG.BIN", original);
  WriteAll(space.folder / "MOD.BIN", modified);
  const auto before = FilesIn(space.folder);
  const ToolRun refused = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  EXPECT_EQ(refused.status, 1);
  // The DOS build has no room for telling where bytes moved.
  EXPECT_EQ(dosTool ? refused.out : refused.err,
            TooManyMessage(ChangesIn(original, modified), most, dosTool ? "" : GetParam().moved));
  EXPECT_EQ(FilesIn(space.folder), before);
}

// The original with `count` bytes of other data at 64 KiB.
Bytes Inserted(const Bytes& original, std::size_t count) {
  Bytes modified = original;
  Bytes inserted = Random(count, 82);
  inserted.back() = static_cast<unsigned char>(original[65535] + 1);  // the move starts here
  modified.insert(modified.begin() + 65536, inserted.begin(), inserted.end());
  return modified;
}

// The original without `count` bytes at 64 KiB, and others at its end, so
// that it is no shorter.
Bytes TakenOut(const Bytes& original, std::size_t count) {
  Bytes modified = original;
  modified.erase(modified.begin() + 65536,
                 modified.begin() + 65536 + static_cast<std::ptrdiff_t>(count));
  const Bytes tail = Random(count + 100, 83);
  modified.insert(modified.end(), tail.begin(), tail.end());
  modified[65536] = static_cast<unsigned char>(original[65536] + 1);  // the move starts after it
  return modified;
}

INSTANTIATE_TEST_SUITE_P(
    Maker, TooManyChanges,
    testing::Values(
        TooManyCase{"scattered",
                    [](Bytes bytes) {
                      for (std::size_t at = 100; at < bytes.size(); at += 97) bytes[at] ^= 0x5A;
                      return bytes;
                    },
                    ""},
        TooManyCase{"bytes_inserted", [](const Bytes& original) { return Inserted(original, 2000); },
                    ": the original's bytes from offset 10000 on lie 2000 bytes further on in "
                    "it (bytes inserted there); a patch writes bytes in place and cannot move "
                    "them"},
        TooManyCase{"bytes_taken_out",
                    [](const Bytes& original) { return TakenOut(original, 3000); },
                    ": the original's bytes from offset 10bb9 on lie 3000 bytes further back in "
                    "it (bytes taken out there); a patch writes bytes in place and cannot move "
                    "them"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Maker, MostPairsAndOneMore) {
  const std::size_t most = dosTool ? 3 : 8;
  const Workspace space;
  std::vector<std::string> args;
  for (std::size_t v = 0; v <= most; ++v) {
    // Each version its own build: bytes inserted before the same change.
    Bytes original = Random(2048, 71);
    const Bytes inserted = Random(v * 5, 72 + static_cast<unsigned>(v));
    original.insert(original.begin() + 100, inserted.begin(), inserted.end());
    const std::string n = std::to_string(v + 1);
    WriteAll(space.folder / ("O" + n + ".BIN"), original);
    WriteAll(space.folder / ("M" + n + ".BIN"), With(original, 1500 + v * 5, {1, 2, 3}));
    args.insert(args.end(), {"O" + n + ".BIN", "M" + n + ".BIN"});
    if (v == 0) args.push_back("FIX.PAT");
  }
  const auto before = FilesIn(space.folder);
  const ToolRun refused = Make(space.folder, args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.rfind("Usage: mkpatch", 0), 0u) << refused.out;
  EXPECT_EQ(FilesIn(space.folder), before);

  args.resize(args.size() - 2);
  const ToolRun made = Make(space.folder, args);
  ASSERT_EQ(made.status, 0) << made.err;
  for (std::size_t v = 0; v < most; ++v) {
    const std::string n = std::to_string(v + 1);
    ASSERT_EQ(Apply(space.folder, "O" + n + ".BIN", "FIX.PAT").status, 0) << n;
    EXPECT_TRUE(ReadAll(space.folder / ("O" + n + ".BIN")) ==
                ReadAll(space.folder / ("M" + n + ".BIN")))
        << n;
  }
}

// On DOS a numbered name past 8 characters would be cut to the name of
// another patch file: it is refused instead.
TEST(Maker, NumberedNameTooLongForDos) {
  if (!dosTool) GTEST_SKIP() << "a DOS limit";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", With(With(kFile, 100, kTwo), 3000, kTwo));
  const auto before = FilesIn(space.folder);
  const ToolRun run = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "REGISTER.PAT"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(FilesIn(space.folder), before);
}

// A patch name with no room left for the temporary names beside it.
TEST(Maker, PatchNameTooLong) {
  if (dosTool) GTEST_SKIP() << "a DOS command line holds 127 characters";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", kChanged);
  const auto before = FilesIn(space.folder);
  const std::string name = std::string(1010, 'A') + ".PAT";
  const ToolRun run = Make(space.folder, {"ORIG.BIN", "MOD.BIN", name});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mkpatch: " + name + ": is too long" + lineEnd);
  EXPECT_EQ(FilesIn(space.folder), before);
}

TEST(Maker, WrongCommandLineGivesUsage) {
  const Workspace space;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"A"}, {"A", "B"}, {"A", "B", "C", "D"}, {"-f"},
        {"-f", "A", "B"}}) {
    const ToolRun run = Make(space.folder, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.out.rfind(InLineEnds("Usage: mkpatch [-f] <original> <modified> <patchname>"), 0),
        0u)
        << run.out;
    // A build without --check does not offer it.
    EXPECT_EQ(run.out.find("--check") != std::string::npos, !noCheck) << run.out;
  }
}

TEST(Maker, HelpAndVersionSucceed) {
  const Workspace space;
  const ToolRun help = Make(space.folder, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(InLineEnds("Usage: mkpatch [-f] <original> <modified> <patchname>"), 0),
            0u)
      << help.out;
  const ToolRun version = Make(space.folder, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("mkpatch ", 0), 0u) << version.out;
}

// A patch file given where a file to compare belongs: the words in the
// wrong order, refused with the order, nothing written.
TEST(Maker, PatchFileComparedIsRefusedWithTheOrder) {
  const Workspace space;
  const Bytes original = Random(4096, 3);
  Bytes modified = original;
  modified[100] ^= 1;
  WriteAll(space.folder / "GA", original);
  WriteAll(space.folder / "GB", modified);
  ASSERT_EQ(Make(space.folder, {"GA", "GB", "G.PAT"}).status, 0);
  const std::set<std::string> before = FilesIn(space.folder);
  const ToolRun run = Make(space.folder, {"G.PAT", "GA", "GB"});
  EXPECT_EQ(run.status, 1);
  const std::string& said = dosTool ? run.out : run.err;
  EXPECT_NE(said.find("mkpatch: G.PAT: is a patch file: mkpatch <original> <modified> <patchname>"),
            std::string::npos)
      << said;
  EXPECT_EQ(FilesIn(space.folder), before);
}

// What may be at a patch name. Nothing, or a patch file (a rerun of the same
// run), is replaced; any other file only with -f; a folder, a link, a FIFO
// or a device never. A refusal names it and leaves every file as it was.
enum class AtName { kPatchFile, kShortPattern, kOtherFile, kFolder, kLink, kFifo, kDevice };

struct NameCase {
  const char* name;
  AtName at;
  bool force;
  std::string reason;  // empty: the run completes
};

class PatchNameHolds : public testing::TestWithParam<NameCase> {};

const Bytes kSource = {'i', 'n', 't', ' ', 'x', ';', '\n'};

// FIFOs, links and devices are the POSIX host's; the Windows build runs
// with CR LF line ends, DOS with --dos.
bool PosixTool() { return !dosTool && lineEnd == "\n"; }

TEST_P(PatchNameHolds, ReplacedOnlyWhereItMayBe) {
  const NameCase& c = GetParam();
  const bool special = c.at == AtName::kLink || c.at == AtName::kFifo || c.at == AtName::kDevice;
  if (special && !PosixTool()) GTEST_SKIP() << "a POSIX host's kind of file";
  if (c.at == AtName::kDevice && geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", kChanged);
  const fs::path at = space.folder / "FIX.PAT";
  switch (c.at) {
    case AtName::kPatchFile: WriteAll(at, PatchFile("01 02 03 04 05 06 07 08", "0", "90")); break;
    // Refused by patch on every file, so never a file mkpatch wrote.
    case AtName::kShortPattern: WriteAll(at, PatchFile("90", "0", "90")); break;
    case AtName::kOtherFile: WriteAll(at, kSource); break;
    case AtName::kFolder: fs::create_directory(at); break;
    case AtName::kLink:
      WriteAll(space.folder / "NOTES.TXT", std::string("notes\n"));
      fs::create_symlink("NOTES.TXT", at);
      break;
    case AtName::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
    // A null device of the test's own, never the system's.
    case AtName::kDevice: ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); break;
  }
  const auto before = FilesIn(space.folder);
  const fs::file_type kind = fs::symlink_status(at).type();
  std::vector<std::string> args = {"ORIG.BIN", "MOD.BIN", "FIX.PAT"};
  if (c.force) args.insert(args.begin(), "-f");

  const ToolRun run = Make(space.folder, args);

  if (c.reason.empty()) {  // the new patch file is there, and patches
    ASSERT_EQ(run.status, 0) << run.err;
    fs::copy_file(space.folder / "ORIG.BIN", space.folder / "T.BIN");
    EXPECT_EQ(Apply(space.folder, "T.BIN", "FIX.PAT").status, 0);
    EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == kChanged);
    return;
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(dosTool ? run.out : run.err, "mkpatch: FIX.PAT: " + c.reason + lineEnd);
  EXPECT_EQ(FilesIn(space.folder), before);
  EXPECT_EQ(fs::symlink_status(at).type(), kind);
  if (c.at == AtName::kOtherFile) {
    EXPECT_TRUE(ReadAll(at) == kSource);
  }
}

const std::string kNotReplaced = "is a folder, a link, a pipe or a device, which mkpatch never "
                                 "replaces";

INSTANTIATE_TEST_SUITE_P(
    Maker, PatchNameHolds,
    testing::Values(
        NameCase{"patch_file_replaced", AtName::kPatchFile, false, ""},
        NameCase{"other_file_refused", AtName::kOtherFile, false,
                 "holds something other than a patch file; give another name, or -f to "
                 "replace it"},
        NameCase{"other_file_forced", AtName::kOtherFile, true, ""},
        NameCase{"one_byte_pattern_refused", AtName::kShortPattern, false,
                 "holds something other than a patch file; give another name, or -f to "
                 "replace it"},
        NameCase{"folder_refused", AtName::kFolder, true, kNotReplaced},
        NameCase{"link_refused", AtName::kLink, true, kNotReplaced},
        NameCase{"fifo_refused", AtName::kFifo, true, kNotReplaced},
        NameCase{"device_refused", AtName::kDevice, true, kNotReplaced}),
    [](const auto& info) { return std::string(info.param.name); });

// Patch names that cannot name the files: refused before anything is
// written, each with its own reason.
struct BadNameCase {
  const char* name;
  std::string patchName;
  bool twoChanges;  // numbered names: the longest gets the number
  std::string said;
  bool posixOnly;   // the limits and reasons of a POSIX file system
};

class BadPatchName : public testing::TestWithParam<BadNameCase> {};

TEST_P(BadPatchName, IsRefusedForWhatItIs) {
  const BadNameCase& c = GetParam();
  if (c.posixOnly && !PosixTool()) GTEST_SKIP() << "a POSIX file system's limit";
  if (dosTool && c.patchName == "MKPATCH.LCK") GTEST_SKIP() << "MKPATCH.EXE takes no lock";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", c.twoChanges ? kTwoChanges : kChanged);
  fs::create_directory(space.folder / "SUB");
  const auto before = FilesIn(space.folder);
  const ToolRun run = Make(space.folder, {"ORIG.BIN", "MOD.BIN", c.patchName});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(dosTool ? run.out : run.err, c.said + lineEnd);
  EXPECT_EQ(FilesIn(space.folder), before);
}

const std::string kOrder = "; the order is: mkpatch [-f] <original> <modified> <patchname>";
const std::string kLongest(251, 'L');

INSTANTIATE_TEST_SUITE_P(
    Maker, BadPatchName,
    testing::Values(
        BadNameCase{"empty", "", true, "mkpatch: the patch name is empty" + kOrder, true},
        BadNameCase{"folder", "SUB/", false,
                    "mkpatch: SUB/: names a folder, not a patch file" + kOrder, false},
        BadNameCase{"longer_than_the_file_system_takes", kLongest + "L.PAT", false,
                    "mkpatch: " + kLongest + "L.PAT: cannot be a file's name here: File name "
                    "too long",
                    true},
        BadNameCase{"numbered_past_the_longest", kLongest + ".PAT", true,
                    "mkpatch: " + kLongest + "1.PAT: cannot be a file's name here: File name "
                    "too long",
                    true},
        BadNameCase{"the_lock", "MKPATCH.LCK", false,
                    "mkpatch: MKPATCH.LCK: is the name of mkpatch's lock in its folder; the "
                    "patch files need a name of their own",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The files compared must hold bytes at positions: a FIFO or /dev/zero as
// the original or the modified file is refused at once, and --check says a
// target like that would be refused.
TEST(Maker, InputsThatAreNotFiles) {
  if (!PosixTool()) GTEST_SKIP() << "FIFOs and /dev/zero are the POSIX host's";
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "FIX.PAT", kExampleFile);
  ASSERT_EQ(mkfifo((space.folder / "FIFO").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", space.folder / "ZERO");
  const auto before = FilesIn(space.folder);
  RunOptions options;
  options.signal = SIGKILL;  // a run that waits or reads on is ended, and fails
  options.signalAfter = std::chrono::seconds(20);
  for (const std::string special : {"FIFO", "ZERO"}) {
    for (const auto& args : {std::vector<std::string>{special, "ORIG.BIN", "NEW.PAT"},
                             std::vector<std::string>{"ORIG.BIN", special, "NEW.PAT"}}) {
      const ToolRun run = RunCommand(mkpatch, space.folder, args, options);
      EXPECT_EQ(run.status, 1) << special;
      EXPECT_EQ(run.err, "mkpatch: " + special +
                             ": is a pipe or a device, not a file: mkpatch compares files\n");
    }
    if (noCheck) continue;
    const ToolRun check = RunCommand(mkpatch, space.folder, {"--check", "FIX.PAT", special}, options);
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(special + ":\n  a pipe or a device, not a file: patch would refuse "
                                       "it.\n"),
              std::string::npos)
        << check.out;
    const ToolRun read = RunCommand(mkpatch, space.folder, {"--check", special}, options);
    EXPECT_EQ(read.status, 1);
    EXPECT_NE(read.out.find("patch would refuse this patch file.\n"), std::string::npos)
        << read.out;
  }
  EXPECT_EQ(FilesIn(space.folder), before);
}

// A change 2.5 GiB into zeros: every window that places it is more than 32
// bits of offset away.
TEST(Maker, ChangeNoOffsetReaches) {
  if (smallOnly || dosTool) GTEST_SKIP() << "a 2.5 GiB file";
  const Workspace space;
  const std::uint64_t size = std::uint64_t{5} << 29;
  for (const char* name : {"ORIG.BIN", "MOD.BIN"}) {
    const int fd = open((space.folder / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (std::string_view(name) == "MOD.BIN") {
      ASSERT_EQ(pwrite(fd, "\x41", 1, static_cast<off_t>(size - 10)), 1);
    }
    close(fd);
  }
  const ToolRun run = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mkpatch: MOD.BIN: holds a change at offset 9ffffff6 that no pattern "
                     "places within 32 bits of an offset" + lineEnd);
  EXPECT_EQ(FilesIn(space.folder), (std::set<std::string>{"MOD.BIN", "ORIG.BIN"}));
}

// The patch files go to a folder that cannot take them: read-only, or full.
class UnwritableFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (dosTool) GTEST_SKIP() << "DOSBox reports writes on a full disk as done";
    if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to mount a small file system");
  }
  void Expect(const Workspace& space, const std::string& name, const std::string& reason) {
    WriteAll(space.folder / "ORIG.BIN", kFile);
    WriteAll(space.folder / "MOD.BIN", With(With(kFile, 3000, {1, 2, 3}), 100, {7}));
    const auto before = FilesIn(space.folder / "small");
    const ToolRun run = Make(space.folder, {"ORIG.BIN", "MOD.BIN", name});
    EXPECT_EQ(run.status, 1);
    ExpectMessage(run.err, "mkpatch: " + name + ": " + reason, true);
    EXPECT_EQ(FilesIn(space.folder / "small"), before);
  }
};

TEST_F(UnwritableFolder, ReadOnly) {
  const Workspace space;
  const fs::path small = space.folder / "small";
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    SKIP_OR_FAIL_IN_CI(std::string("cannot mount tmpfs: ") + std::strerror(errno));
  }
  Expect(space, "small/FIX.PAT", "cannot be written in its folder");
  umount2(small.c_str(), MNT_DETACH);
}

TEST_F(UnwritableFolder, Full) {
  const Workspace space;
  SmallFileSystem small(space.folder / "small");
  if (!small.mounted) SKIP_OR_FAIL_IN_CI(std::string("cannot mount tmpfs: ") + std::strerror(errno));
  FillUp(small.where / "filler");
  Expect(space, "small/FIX.PAT", "cannot be written");
}

// ---------------------------------------------------------------- sets and names

// A later patch of the set writes bytes that an earlier pattern would
// match: the earlier patch must then have another pattern, or the set, run
// a second time, would patch again.
TEST(Maker, SetRunTwiceChangesNothing) {
  const Bytes original = Random(4096, 41);
  Bytes modified = original;
  modified[1000] ^= 0xFF;
  std::copy(original.begin() + 992, original.begin() + 1008, modified.begin() + 3000);
  const std::string report = RoundTrip(original, modified, 2);
  EXPECT_EQ(report.find(kPatchesAgain), std::string::npos) << report;
}

// A change in the zeros after a tail that two pieces of the file share, as
// every library ends with the same few instructions and padding: the
// pattern must be found once in the original, not merely first at its
// place, so that in a second version with the pieces the other way round
// it finds its own place rather than the other piece's.
TEST(Maker, PatternFoundOnceFindsItsPlaceInAnotherVersion) {
  const Bytes tail = Random(12, 91);
  const auto piece = [&](unsigned seed) {
    Bytes bytes = Random(3000, seed);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    bytes.resize(bytes.size() + 500, 0);
    return bytes;
  };
  const auto joined = [](std::initializer_list<Bytes> pieces) {
    Bytes bytes;
    for (const Bytes& p : pieces) bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
  };
  const Bytes a = piece(92);
  const Bytes b = piece(93);
  const Bytes rest = Random(2000, 94);
  const std::size_t into = a.size() - 200;  // in a's zeros
  const Workspace space;
  WriteAll(space.folder / "ONE.BIN", joined({a, b, rest}));
  WriteAll(space.folder / "ONEMOD.BIN", With(joined({a, b, rest}), into, {0x41}));
  const ToolRun made = Make(space.folder, {"ONE.BIN", "ONEMOD.BIN", "FIX.PAT"});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteAll(space.folder / "TWO.BIN", joined({b, a, rest}));
  ASSERT_EQ(Apply(space.folder, "TWO.BIN", "FIX.PAT").status, 0);
  EXPECT_TRUE(ReadAll(space.folder / "TWO.BIN") == With(joined({b, a, rest}), b.size() + into, {0x41}));
}

// Several versions with a change in a long run of zeros, 500 bytes apart:
// the nearest window before it that places in the first version alone
// places in both.
TEST(Maker, FallbackWindowPlacedInEveryVersion) {
  const Workspace space;
  Bytes first = Random(1000, 42);
  first.resize(5000, 0);
  const Bytes tail = Random(1000, 43);
  first.insert(first.end(), tail.begin(), tail.end());
  Bytes second = first;
  const Bytes inserted = Random(500, 44);
  second.insert(second.begin() + 100, inserted.begin(), inserted.end());
  WriteAll(space.folder / "A.BIN", first);
  WriteAll(space.folder / "AMOD.BIN", With(first, 4800, {0x90}));
  WriteAll(space.folder / "B.BIN", second);
  WriteAll(space.folder / "BMOD.BIN", With(second, 5300, {0x90}));
  const ToolRun made = Make(space.folder, {"A.BIN", "AMOD.BIN", "FIX.PAT", "B.BIN", "BMOD.BIN"});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const auto& [target, wanted] : {std::pair{"A.BIN", "AMOD.BIN"},
                                       std::pair{"B.BIN", "BMOD.BIN"}}) {
    ASSERT_EQ(Apply(space.folder, target, "FIX.PAT").status, 0) << target;
    EXPECT_TRUE(ReadAll(space.folder / target) == ReadAll(space.folder / wanted)) << target;
  }
}

// A patch name whose numbered names are also temporary names of the
// maker's own: every patch file is written, and each is its own.
TEST(Maker, PatchNameLikeATemporaryName) {
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", kTwoChanges);
  const ToolRun made = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "MKP0000.TMP"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(FilesIn(space.folder),
            (std::set<std::string>{"MKP00001.TMP", "MKP00002.TMP", "MOD.BIN", "ORIG.BIN"}));
  fs::copy_file(space.folder / "ORIG.BIN", space.folder / "T.BIN");
  for (const char* file : {"MKP00001.TMP", "MKP00002.TMP"}) {
    EXPECT_EQ(Apply(space.folder, "T.BIN", file).status, 0) << file;
  }
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == kTwoChanges);
}

// Numbered files of an earlier run beyond this run's count are named, and
// left as they are.
TEST(Maker, OlderNumberedFilesAreNamed) {
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", kTwoChanges);
  const std::string old = PatchFile("01 02 03 04 05 06 07 08", "0", "90");
  WriteAll(space.folder / "FIX3.PAT", old);
  const ToolRun made = Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find(InLineEnds("Warning: FIX3.PAT is not part of this set, yet lies beside "
                                     "it; remove it before the set is\napplied.\n")),
            std::string::npos)
      << made.out;
  const Bytes kept = ReadAll(space.folder / "FIX3.PAT");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), old);
}

// The maker on ORIG.BIN and MOD.BIN, two changes apart, with system calls
// that strace makes fail.
template <typename Param>
class UnderStrace : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (mkpatch.size() != 1 || !PosixTool()) GTEST_SKIP() << "strace follows a native maker";
    strace = FindProgram("strace");
    if (!strace) SKIP_OR_FAIL_IN_CI("needs strace (apt-get install strace)");
    WriteAll(space.folder / "ORIG.BIN", kFile);
    WriteAll(space.folder / "MOD.BIN", kTwoChanges);
  }

  // `failing`: strace's words for which calls fail, and how.
  // `threads`: whether the calls of the run's other threads fail too.
  ToolRun MakeFailing(const std::vector<std::string>& failing, bool threads = true) const {
    RunOptions options;
    options.wrapper = {*strace, "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    if (threads) options.wrapper.push_back("-f");
    options.wrapper.insert(options.wrapper.end(), failing.begin(), failing.end());
    return RunCommand(mkpatch, space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, options);
  }

  const Workspace space;
  std::optional<std::string> strace;
};

// One fault injected into the maker's writes, over the set of an earlier
// run: what the run says, and what the folder holds afterwards.
struct WriteFault {
  const char* name;
  std::vector<std::string> strace;  // "{}" stands for the folder's path
  int status;
  std::string said;  // in what the run printed
  bool newSet;       // whether the names hold the new set, or still the old
  std::set<std::string> left = {};  // files beyond the set and the inputs
  bool threads = true;  // the calls of the run's other threads fail too
};

std::vector<WriteFault> WriteFaults() {
  const std::string written = "2 patch files written";
  return {
      // The names take their files: every name back as it was.
      {"first_rename", {"-e", "inject=rename:error=EACCES:when=1"}, 1,
       "mkpatch: FIX1.PAT: cannot be written: Permission denied", false},
      {"second_rename", {"-e", "inject=rename:error=EACCES:when=2"}, 1,
       "mkpatch: FIX2.PAT: cannot be written: Permission denied", false},
      // No links: the old files are kept by copies, which put them back.
      {"copies_put_back",
       {"-e", "inject=link:error=EPERM", "-e", "inject=rename:error=EACCES:when=2"}, 1,
       "mkpatch: FIX2.PAT: cannot be written: Permission denied", false},
      {"copies_removed", {"-e", "inject=link:error=EPERM"}, 0, written, true},
      // A failed sync is the run's failure: never tried again and trusted.
      // strace counts each thread's calls, so each sync thread's first fails.
      {"sync_eio", {"-e", "inject=fsync:error=EIO:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written: Input/output error", false},
      {"sync_enospc", {"-e", "inject=fsync:error=ENOSPC:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written: No space left on device", false},
      {"sync_edquot", {"-e", "inject=fsync:error=EDQUOT:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written: Disk quota exceeded", false},
      // The first sync of the run's own thread alone: a second try would
      // succeed, and must not be made.
      {"one_sync_of_many", {"-e", "inject=fsync:error=EIO:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written: Input/output error", false, {}, false},
      // The folder's sync, after the names changed: they change back.
      {"folder_sync", {"-P", "{}", "-e", "inject=fsync:error=EIO:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written: Input/output error", false},
      // A stream that cannot be made for a new file: the file goes too.
      {"stream_of_a_new_file",
       {"-P", "{}/MKP00000.TMP", "-e", "inject=fcntl:error=ENOMEM:when=1"}, 1,
       "mkpatch: FIX.PAT: cannot be written in its folder: Cannot allocate memory", false},
      {"lock_file",
       {"-P", "MKPATCH.LCK", "-e", "inject=openat:error=EACCES"}, 1,
       "mkpatch: FIX.PAT: cannot be written in its folder: Permission denied", false},
      // A kept old file that cannot be removed after success: named.
      {"cleanup_after_success", {"-P", "MKP00002.TMP", "-e", "inject=unlink:error=EIO"}, 0,
       "Warning: MKP00002.TMP, a temporary file of this run, could not be removed "
       "(Input/output error); remove it.\n" + written,
       true, {"MKP00002.TMP"}},
  };
}

class FailingWrite : public UnderStrace<WriteFault> {};

TEST_P(FailingWrite, EveryNameHoldsAWholeSetAndNothingIsLeft) {
  const WriteFault& c = GetParam();
  ASSERT_EQ(Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}).status, 0);
  const std::array<Bytes, 2> made = {ReadAll(space.folder / "FIX1.PAT"),
                                     ReadAll(space.folder / "FIX2.PAT")};
  // The patch files of another change, as an earlier run left them.
  WriteAll(space.folder / "OLD.BIN", With(With(kFile, 200, {8}), 2000, {4}));
  ASSERT_EQ(Make(space.folder, {"ORIG.BIN", "OLD.BIN", "FIX.PAT"}).status, 0);
  const std::array<Bytes, 2> old = {ReadAll(space.folder / "FIX1.PAT"),
                                    ReadAll(space.folder / "FIX2.PAT")};
  std::set<std::string> after = FilesIn(space.folder);
  after.insert(c.left.begin(), c.left.end());
  std::vector<std::string> words = c.strace;
  for (std::string& word : words) {
    if (const std::size_t at = word.find("{}"); at != std::string::npos) {
      word.replace(at, 2, fs::canonical(space.folder).string());
    }
  }
  const ToolRun run = MakeFailing(words, c.threads);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(InLineEnds(c.said)), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(FilesIn(space.folder), after);
  const std::array<Bytes, 2>& wanted = c.newSet ? made : old;
  EXPECT_TRUE(ReadAll(space.folder / "FIX1.PAT") == wanted[0]);
  EXPECT_TRUE(ReadAll(space.folder / "FIX2.PAT") == wanted[1]);
  if (c.left.contains("MKP00002.TMP")) {
    EXPECT_TRUE(ReadAll(space.folder / "MKP00002.TMP") == old[0]) << "the old FIX1.PAT";
  }
}

INSTANTIATE_TEST_SUITE_P(Maker, FailingWrite, testing::ValuesIn(WriteFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads of one of the files that fail from some call on, part way through
// a run: the run is refused with a message, and nothing is written.
struct FailingReadCase {
  const char* file;
  int from;  // the first of the file's reads that fails
};

class FailingRead : public UnderStrace<FailingReadCase> {};

TEST_P(FailingRead, RefusesAndWritesNothing) {
  const auto before = FilesIn(space.folder);
  const ToolRun run =
      MakeFailing({"-P", (space.folder / GetParam().file).string(), "-e",
                   "inject=pread64:error=EIO:when=" + std::to_string(GetParam().from) + "+"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.err.rfind("mkpatch: ", 0), 0u) << run.err;
  EXPECT_EQ(FilesIn(space.folder), before);
  EXPECT_TRUE(ReadAll(space.folder / "ORIG.BIN") == kFile);
  EXPECT_TRUE(ReadAll(space.folder / "MOD.BIN") == kTwoChanges);
}

// The first reads compare the files; later ones choose the patterns and
// check the patch files.
INSTANTIATE_TEST_SUITE_P(
    Maker, FailingRead,
    testing::Values(FailingReadCase{"ORIG.BIN", 1}, FailingReadCase{"ORIG.BIN", 8},
                    FailingReadCase{"ORIG.BIN", 11}, FailingReadCase{"MOD.BIN", 4},
                    FailingReadCase{"MOD.BIN", 8}),
    [](const auto& info) {
      return std::string(info.param.file).substr(0, 3) + "_" + std::to_string(info.param.from);
    });

// Interrupts at random moments of a run with many changes: the run ends
// with no temporary file left, and the patch names hold the whole set or
// nothing of it.
TEST(Maker, InterruptedAtRandomMoments) {
  if (!PosixTool() || smallOnly) GTEST_SKIP() << "POSIX signals, on a large pair";
  const Workspace space;
  std::mt19937 random(45);
  const Bytes original = Random(std::size_t{2} << 20, 46);
  Bytes modified = original;
  for (int i = 0; i < 150; ++i) modified[random() % modified.size()] ^= 0x5A;
  WriteAll(space.folder / "ORIG.BIN", original);
  WriteAll(space.folder / "MOD.BIN", modified);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Make(space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}).status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;
  const auto made = FilesIn(space.folder);
  const std::size_t count = made.size() - 2;
  const std::array<int, 4> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int i = 0; i < 16; ++i) {
    for (const auto& name : made) {
      if (name.rfind("FIX", 0) == 0) fs::remove(space.folder / name);
    }
    RunOptions options;
    options.signal = signals[static_cast<std::size_t>(i) % signals.size()];
    options.signalAfter = std::chrono::duration_cast<std::chrono::microseconds>(
        whole * std::uniform_real_distribution<double>(0.2, 1.1)(random));
    const ToolRun run =
        RunCommand(mkpatch, space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, options);
    const auto files = FilesIn(space.folder);
    for (const auto& name : files) EXPECT_NE(name.rfind("MKP", 0), 0u) << name << " left";
    if (run.status == 0) {
      EXPECT_EQ(files, made);
      continue;
    }
    EXPECT_EQ(files.size(), 2u) << "a part of the set";
    if (run.status == 1) {
      EXPECT_EQ(run.err, "mkpatch: interrupted; no patch file written\n");
    } else {
      EXPECT_EQ(run.signal, options.signal) << "ended before any file";
    }
  }
  EXPECT_GT(count, 100u);
}

// A file-size limit makes the patch file's write fail, with a message,
// and the run leaves nothing.
TEST(Maker, FileSizeLimitIsAFailedWrite) {
  if (!PosixTool()) GTEST_SKIP() << "a POSIX limit";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime raises an ignored SIGXFSZ again, as SI_USER";
#endif
  const Workspace space;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", kTwoChanges);
  const auto before = FilesIn(space.folder);
  RunOptions options;
  // Set by a shell, so that SIGXFSZ keeps its default action.
  options.wrapper = {"sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\""};
  const ToolRun run = RunCommand(mkpatch, space.folder, {"ORIG.BIN", "MOD.BIN", "FIX.PAT"}, options);
  EXPECT_EQ(run.status, 1) << "signal " << run.signal;
  ExpectMessage(run.err, "mkpatch: FIX.PAT: cannot be written", true);
  EXPECT_EQ(FilesIn(space.folder), before);
}

// On a terminal a run that takes more than a second shows a progress line
// on standard error, rewritten in place and cleared at the end; elsewhere
// nothing. The run is made to take that second by strace, which holds the
// first write of the first patch file for 1.2 s (a sanitizer's run-time
// writes files of its own).
TEST(Maker, ProgressOnATerminalOnly) {
  if (!PosixTool() || mkpatch.size() != 1) GTEST_SKIP() << "strace and script on a native maker";
  const std::optional<std::string> script = FindProgram("script");
  const std::optional<std::string> strace = FindProgram("strace");
  if (!script || !strace) SKIP_OR_FAIL_IN_CI("needs script (util-linux) and strace");
  const Workspace space;
  Bytes modified = kFile;
  for (std::size_t at = 100; at < modified.size(); at += 400) modified[at] ^= 0x5A;
  WriteAll(space.folder / "ORIG.BIN", kFile);
  WriteAll(space.folder / "MOD.BIN", modified);
  const std::string slowed = *strace + " -f -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 "
                             "-P " + (space.folder / "MKP00000.TMP").string() +
                             " -e inject=write:delay_exit=1200000:when=1 " + mkpatch[0] +
                             " ORIG.BIN MOD.BIN FIX.PAT";
  const ToolRun plain = RunCommand({"sh", "-c", slowed}, space.folder, {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  // Standard output to a file, standard error to script's terminal.
  const ToolRun shown =
      RunCommand({*script, "-qec", slowed + " > REPORT.TXT", "/dev/null"}, space.folder, {});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("\rmkpatch: 1 change in a patch file, at offset 65 of 1000"),
            std::string::npos)
      << shown.out;
  const std::size_t last = shown.out.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(shown.out.substr(last + 1), "") << "the line is cleared at the end";
  const Bytes report = ReadAll(space.folder / "REPORT.TXT");
  EXPECT_EQ(std::string(report.begin(), report.end()), plain.out);
}

// ---------------------------------------------------------------- --check

const std::string kShortPattern =
    "Suspect: pattern line: the pattern is shorter than 2 bytes, which patch refuses on every "
    "file (\"Invalid pattern length passed to fpatmatch.\").\n";

// A 64-byte program whose bytes at 20 are the usage text's example code.
struct CheckCase {
  const char* name;
  std::string patchFile;
  std::vector<std::pair<std::string, Bytes>> targets;
  std::string expected;
  int status;
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, FindingsAndStatus) {
  if (noCheck) GTEST_SKIP() << "a build without --check";
  const CheckCase& c = GetParam();
  const Workspace space;
  WriteAll(space.folder / "FIX.PAT", c.patchFile);
  std::vector<std::string> args = {"--check", "FIX.PAT"};
  for (const auto& [name, bytes] : c.targets) {
    WriteAll(space.folder / name, bytes);
    args.push_back(name);
  }
  const ToolRun run = Make(space.folder, args);
  EXPECT_EQ(run.out, InLineEnds(c.expected));
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(FilesIn(space.folder).size(), 1 + c.targets.size());
}

// A target that can be read but not opened for writing: --check gives the
// verdict patch gives it. strace makes the open fail, so that the case
// holds for root as for any user.
TEST(Maker, CheckOfAnUnwritableTargetAgreesWithPatch) {
  if (noCheck) GTEST_SKIP() << "a build without --check";
  if (mkpatch.size() != 1 || patchTool.size() != 1 || !PosixTool()) {
    GTEST_SKIP() << "strace follows native tools";
  }
  const std::optional<std::string> strace = FindProgram("strace");
  if (!strace) SKIP_OR_FAIL_IN_CI("needs strace (apt-get install strace)");
  const Workspace space;
  const Bytes target = With(Bytes(4096, 0), 100, {1, 2, 3, 4, 5, 6, 7, 8});
  WriteAll(space.folder / "T.BIN", target);
  WriteAll(space.folder / "FIX.PAT", PatchFile("01 02 03 04 05 06 07 08", "0", "90"));
  // The open for writing: patch's first of the target; the checker's
  // second, after it has read the name to tell a target from a patch file.
  const auto failingOpen = [&](int open) {
    RunOptions options;
    options.wrapper = {*strace, "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                       "-P", "T.BIN", "-e", "inject=openat:error=EACCES:when=" + std::to_string(open)};
    return options;
  };
  const ToolRun checked =
      RunCommand(mkpatch, space.folder, {"--check", "FIX.PAT", "T.BIN"}, failingOpen(2));
  const ToolRun applied = RunCommand(patchTool, space.folder, {"T.BIN", "FIX.PAT"}, failingOpen(1));
  EXPECT_EQ(applied.status, 1);
  EXPECT_NE((applied.out + applied.err).find(OpenTargetFailed("T.BIN")), std::string::npos)
      << applied.out << applied.err;
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("T.BIN:\n  cannot be opened for writing (Permission denied): patch "
                             "would refuse it with \"Could not open file\".\n  pattern first found"),
            std::string::npos)
      << checked.out;
  EXPECT_TRUE(ReadAll(space.folder / "T.BIN") == target);
}

// A set checked as patchset applies it: each file on the target as the ones
// before it leave it. On the file it was made for, no finding is suspect;
// on the file the set gives, the whole set is there.
TEST(Maker, CheckOfASetWeighsEachFileAfterTheOnesBefore) {
  if (noCheck) GTEST_SKIP() << "a build without --check";
  const Workspace space;
  const Bytes original = Random(20000, 9);
  Bytes modified = original;
  for (const std::size_t at : {100, 109, 5000, 12000}) modified[at] ^= 0x33;
  WriteAll(space.folder / "A.BIN", original);
  WriteAll(space.folder / "B.BIN", modified);
  ASSERT_EQ(Make(space.folder, {"A.BIN", "B.BIN", "FIX.PAT"}).status, 0);
  ASSERT_EQ(PatchFiles(space.folder).size(), 4u);

  const ToolRun onOriginal = Make(space.folder, {"--check", "FIX.PAT", "A.BIN"});
  EXPECT_EQ(onOriginal.status, 0) << onOriginal.out;
  EXPECT_EQ(onOriginal.out.find("Suspect"), std::string::npos) << onOriginal.out;
  EXPECT_NE(onOriginal.out.find(InLineEnds("  patchset would apply all 4 patch files.\n")),
            std::string::npos)
      << onOriginal.out;
  // The files named one by one, in any order, before the targets.
  const ToolRun named =
      Make(space.folder, {"--check", "FIX3.PAT", "FIX1.PAT", "FIX4.PAT", "FIX2.PAT", "B.BIN"});
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_NE(named.out.find(InLineEnds("  already has all 4 patch files of the set: patchset "
                                      "would write nothing.\n")),
            std::string::npos)
      << named.out;
  EXPECT_LT(named.out.find("FIX1.PAT, as patch reads it"), named.out.find("FIX2.PAT, as patch"));
}

Bytes Twice() {
  Bytes bytes = Program();
  bytes.insert(bytes.end(), bytes.begin() + 0x20, bytes.begin() + 0x30);
  return bytes;
}

Bytes Applied6Nops() {
  Bytes bytes = Program();
  std::fill_n(bytes.begin() + 0x2B, 6, 0x90);
  return bytes;
}

const std::string kDecodedExample =
    "FIX.PAT, as patch reads it:\n"
    "  pattern: 80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8 (15 bytes)\n"
    "  offset:  11\n"
    "  patch:   90 90 90 90 90 90 (6 bytes)\n";

// `count` words, `separator` between them.
std::string Repeated(const std::string& word, const std::string& separator, int count) {
  std::string text = word;
  for (int i = 1; i < count; ++i) text += separator + word;
  return text;
}

// Twenty words that are not hex: the first 16 findings are shown, the rest
// counted.
std::string TwentyFindings() {
  std::string text =
      "FIX.PAT, as patch reads it:\n"
      "  pattern: " + HexLine(Bytes(20, 0x73)) + " (20 bytes)\n"
      "  offset:  1\n"
      "  patch:   90 (1 byte)\n";
  for (int column = 1; column < 16 * 3; column += 3) {
    text += "Suspect: pattern line, column " + std::to_string(column) +
            ", \"zz\": not hex digits (a comment?), yet decoded as bytes; read as 73.\n";
  }
  return text + "Suspect: 4 more.\nSuspect or refused: see above.\n";
}

INSTANTIATE_TEST_SUITE_P(
    Maker, Check,
    testing::Values(
        CheckCase{"clean",
                  kExampleFile,
                  {{"T.EXE", Program()}},
                  kDecodedExample +
                      "T.EXE:\n"
                      "  pattern first found at offset 20\n"
                      "  found once in this file.\n"
                      "  patch goes at offset 2b, replacing BB 34 12 E8 2E F0\n"
                      "  checksum word 1234 before, 5d90 after\n"
                      "Nothing suspect.\n",
                  0},
        CheckCase{"missing_twice_and_patched",
                  kExampleFile,
                  {{"A.EXE", Bytes(64, 0)},
                   {"B.EXE", Twice()},
                   {"C.EXE", Applied6Nops()}},
                  kDecodedExample +
                      "A.EXE:\n"
                      "  pattern not found: patch would refuse this file.\n"
                      "B.EXE:\n"
                      "  pattern first found at offset 20\n"
                      "  found again at offset 40; patch takes the first place.\n"
                      "  patch goes at offset 2b, replacing BB 34 12 E8 2E F0\n"
                      "  checksum word 1234 before, 5d90 after\n"
                      "C.EXE:\n"
                      "  already has this patch: its pattern, with the patch's bytes laid over it, "
                      "is found\n"
                      "  at offset 20; patch would find no pattern and refuse this file.\n"
                      "Suspect or refused: see above.\n",
                  1},
        // A second place is a fact, not a suspicion: patch takes the first.
        CheckCase{"second_place_written_over",
                  PatchFile("41 42 41 42", "0", "43 43 43"),
                  {{"T.BIN", Bytes{0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x00}}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 41 42 41 42 (4 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   43 43 43 (3 bytes)\n"
                  "T.BIN:\n"
                  "  pattern first found at offset 0\n"
                  "  found again at offset 2, which the patch writes over.\n"
                  "  patch goes at offset 0, replacing 41 42 41\n"
                  "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                  "Nothing suspect.\n",
                  0},
        // Patterns of 1 and 0 bytes, which patch refuses on every file, so
        // the file alone is refused as patch would refuse it.
        CheckCase{"one_byte_pattern",
                  PatchFile("AB", "0", "90"),
                  {{"T.BIN", Bytes{0xAB, 0xAB, 0xAB}}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: AB (1 byte)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n" +
                      kShortPattern +
                      "T.BIN:\n"
                      "  the pattern is shorter than 2 bytes or longer than 300: patch refuses "
                      "it.\n"
                      "Suspect or refused: see above.\n",
                  1},
        CheckCase{"one_byte_pattern_alone",
                  PatchFile("90", "0", "90"),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 90 (1 byte)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n" +
                      kShortPattern + "Suspect or refused: see above.\n",
                  1},
        CheckCase{"empty_pattern_line",
                  PatchFile("", "0", "90"),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern:  (0 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n"
                  "Suspect: pattern line: the line is missing or empty, which patch refuses.\n"
                  "patch would refuse this patch file.\n"
                  "Suspect or refused: see above.\n",
                  1},
        // What an editor saves: a byte order mark, UTF-16; and lower-case
        // high digits, which decode to the byte meant.
        CheckCase{"byte_order_mark",
                  "\xEF\xBB\xBF" + PatchFile("80 FC 01", "0", "90"),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 04 88 F0 FC 01 (5 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n"
                  "Suspect: pattern line, column 1, \"\xEF\xBB\xBF\": a UTF-8 byte order mark, as an "
                  "editor saves one, starts the file, and patch decodes it as hex digits; save the "
                  "file as plain ASCII text; read as 04 88.\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"utf16_text",
                  std::string("8\0" "0\0 \0F\0C\0\n\0" "0\0\n\0" "9\0" "0\0\n\0", 18),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 50 (1 byte)\n"
                  "  offset:  0\n"
                  "  patch:    (0 bytes)\n"
                  "Suspect: pattern line: the file is UTF-16 text, as an editor saves it, and patch "
                  "reads single bytes; save it as plain ASCII text.\n"
                  "patch would refuse this patch file.\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"lower_case_high_digits",
                  PatchFile("a0 f0 01", "0", "90"),
                  {{"T.BIN", Bytes{0xA0, 0xF0, 0x01}}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: A0 F0 01 (3 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n"
                  "T.BIN:\n"
                  "  pattern first found at offset 0\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 0, replacing A0\n"
                  "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                  "Nothing suspect.\n",
                  0},
        CheckCase{"before_the_start",
                  PatchFile("80 FC 01", "-40", "90"),
                  {{"T.EXE", Program()}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  -40\n"
                  "  patch:   90 (1 byte)\n"
                  "T.EXE:\n"
                  "  pattern first found at offset 20\n"
                  "  found once in this file.\n"
                  "  the patch would go before the start of the file: patch would refuse it.\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"already_applied",
                  PatchFile("80 FC 01", "0", "80 FC"),
                  {{"T.EXE", Program()}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   80 FC (2 bytes)\n"
                  "T.EXE:\n"
                  "  pattern first found at offset 20\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 20, replacing 80 FC\n"
                  "  already has this patch: those bytes are the patch's; patch would write them "
                  "again.\n"
                  "  checksum word 1234 before, 1234 after\n"
                  "Nothing suspect.\n",
                  0},
        CheckCase{"mistakes_in_the_text",
                  PatchFile("80 fc 01 2E 7", "0x8", "9a xx 90 ; nop"),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 1C 01 xx 4A (5 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   BA 2E 90 A0 A8 6A (6 bytes)\n"
                  "Suspect: pattern line, column 4, \"fc\": lower-case hex digits decode to "
                  "other bytes; read as 1C.\n"
                  "Suspect: pattern line, column 13, \"7\": an odd number of digits shifts every "
                  "later pair; read as 4A.\n"
                  "Suspect: pattern line, column 10, \"2E\": 2E after the first byte matches "
                  "any byte.\n"
                  "Suspect: offset line, \"x8\": ignored after the offset's digits; "
                  "the offset is read as 0.\n"
                  "Suspect: patch line, column 1, \"9a\": lower-case hex digits decode to other "
                  "bytes; read as BA.\n"
                  "Suspect: patch line, column 4, \"xx\": \"xx\" in the patch line writes the "
                  "byte 2E; read as 2E.\n"
                  "Suspect: patch line, column 10, \";\": not hex digits (a comment?), yet "
                  "decoded as bytes; read as A0.\n"
                  "Suspect: patch line, column 12, \"nop\": not hex digits (a comment?), yet "
                  "decoded as bytes; read as A8 6A.\n"
                  "Suspect or refused: see above.\n",
                  1},
        // The cut pattern line's rest is taken for the offset, and the line
        // after it for the patch line.
        CheckCase{"overlong_pattern_line",
                  PatchFile(std::string(150, 'A') + std::string(160, 'B'), "many", "90"),
                  {{"T.EXE", Program()}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: " + HexLine(Bytes(75, 0xAA)) + " " + HexLine(Bytes(74, 0xBB)) +
                      " 80 (150 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   8A B2 (2 bytes)\n"
                  "Suspect: pattern line, column 1, \"AAAAAAAAAAAAAAAAAAAAAAAA...\": an odd "
                  "number of digits shifts every later pair; read as AA AA AA AA.\n"
                  "Suspect: offset line: the offset is not a number of 32 bits, which patch "
                  "refuses.\n"
                  "Suspect: patch line, column 1, \"many\": not hex digits (a comment?), yet "
                  "decoded as bytes; read as 8A B2.\n"
                  "Suspect: pattern line: the line runs past 299 characters, which patch "
                  "refuses.\n"
                  "patch would refuse this patch file.\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"more_than_sixteen_findings", PatchFile(Repeated("zz", " ", 20), "1", "90"), {},
                  TwentyFindings(), 1},
        // A patch line cut at its 299th character: the pairs read, and the
        // refusal.
        CheckCase{"overlong_patch_line",
                  PatchFile("80 FC 01", "0", Repeated("90", "", 160)),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   " + HexLine(Bytes(149, 0x90)) + " 60 (150 bytes)\n"
                  "Suspect: patch line, column 1, \"909090909090909090909090...\": an odd "
                  "number of digits shifts every later pair; read as 90 90 90 90.\n"
                  "Suspect: patch line: the line runs past 299 characters, which patch "
                  "refuses.\n"
                  "patch would refuse this patch file.\n"
                  "Suspect or refused: see above.\n",
                  1},
        // Past 1 MiB of comment the reader stops: the patch line is never
        // reached.
        CheckCase{"comment_past_the_longest_patch_file",
                  "80 FC\n11 " + std::string(std::size_t{1} << 20, 'c') + "\n90 90\n",
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC (2 bytes)\n"
                  "  offset:  11\n"
                  "  patch:    (0 bytes)\n"
                  "Suspect: offset line, \"cccccccccccccccccccccccc...\": ignored after the "
                  "offset's digits; the offset is read as 11.\n"
                  "Suspect: patch line: the line is missing or empty, which patch refuses.\n"
                  "Suspect: offset line: the file runs on past 1 MiB before its lines end, "
                  "which patch refuses.\n"
                  "patch would refuse this patch file.\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"leading_space_and_short_executable",
                  PatchFile(" 80 FC", "2", "90 90"),
                  {{"T.EXE", With(Bytes(16, 0x01), 0, {'M', 'Z', 0, 0, 0x08, 0xF0, 0xFC})},
                   {"T.BIN", With(Bytes(16, 0x01), 4, {0x08, 0xF0, 0xFC})}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 08 F0 FC (3 bytes)\n"
                  "  offset:  2\n"
                  "  patch:   90 90 (2 bytes)\n"
                  "Suspect: pattern line, column 1, \" \": a space before the first digit is "
                  "paired like a digit; read as 08.\n"
                  "T.EXE:\n"
                  "  pattern first found at offset 4\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 6, replacing FC 01\n"
                  "  the file is too short for the checksum word at offset 18: patch would "
                  "refuse it.\n"
                  "T.BIN:\n"
                  "  pattern first found at offset 4\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 6, replacing FC 01\n"
                  "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"no_signature",
                  kExampleFile,
                  {{"T.ELF", StartingWith(Program(), {0x7F, 'E', 'L', 'F'})}},
                  kDecodedExample +
                      "T.ELF:\n"
                      "  pattern first found at offset 20\n"
                      "  found once in this file.\n"
                      "  patch goes at offset 2b, replacing BB 34 12 E8 2E F0\n"
                      "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                      "Nothing suspect.\n",
                  0},
        // Bytes that end a line, or the file, where the text goes on.
        CheckCase{"nul_byte_in_a_line",
                  std::string("80 FC \0 01\n0\n90\0 90\n", 20),
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC (2 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 (1 byte)\n"
                  "Suspect: pattern line, column 7: a NUL byte ends the line here for patch; "
                  "the line is read as \"80 FC \".\n"
                  "Suspect: patch line, column 3: a NUL byte ends the line here for patch; the "
                  "line is read as \"90\".\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"end_mark_in_a_line",
                  "80 FC 01\n0\n90 90\x1a 90\n",
                  {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 90 (2 bytes)\n"
                  "Suspect: patch line, column 6: a 1A byte (Ctrl-Z) ends the file here for "
                  "patch; the line is read as \"90 90\".\n"
                  "Suspect or refused: see above.\n",
                  1},
        CheckCase{"end_mark_after_the_lines", "80 FC 01\n0\n90 90\x1a", {},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  0\n"
                  "  patch:   90 90 (2 bytes)\n"
                  "Nothing suspect.\n",
                  0},
        // A place past the end grows the file with zeros; past 1 MiB of them
        // that is surely a mistake.
        CheckCase{"place_past_the_end",
                  PatchFile("80 FC 01", "100", "90"),
                  {{"T.ELF", StartingWith(Program(), {0x7F, 'E', 'L', 'F'})}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  100\n"
                  "  patch:   90 (1 byte)\n"
                  "T.ELF:\n"
                  "  pattern first found at offset 20\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 84, replacing 1 bytes past the end\n"
                  "  the patch place lies 68 bytes past the end: patch fills them with zeros.\n"
                  "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                  "Nothing suspect.\n",
                  0},
        CheckCase{"place_far_past_the_end",
                  PatchFile("80 FC 01", "2147483647", "90"),
                  {{"T.ELF", StartingWith(Program(), {0x7F, 'E', 'L', 'F'})}},
                  "FIX.PAT, as patch reads it:\n"
                  "  pattern: 80 FC 01 (3 bytes)\n"
                  "  offset:  2147483647\n"
                  "  patch:   90 (1 byte)\n"
                  "T.ELF:\n"
                  "  pattern first found at offset 20\n"
                  "  found once in this file.\n"
                  "  patch goes at offset 8000001f, replacing 1 bytes past the end\n"
                  "  Suspect: the patch place lies 2147483615 bytes past the end: patch fills "
                  "them with zeros, more than 1 MiB.\n"
                  "  no DOS executable header: bytes 18 and 19 are left as they are\n"
                  "Suspect or refused: see above.\n",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mkpatch=", 0) == 0) mkpatch = CommandWords(arg.substr(10));
    if (arg.rfind("--patch=", 0) == 0) patchTool = CommandWords(arg.substr(8));
    if (arg.rfind("--examples=", 0) == 0) examples = arg.substr(11);
    if (arg == "--eol=crlf") lineEnd = "\r\n";
    if (arg == "--dos") dosTool = true;
    if (arg == "--small") smallOnly = true;
    if (arg == "--no-check") noCheck = true;
  }
  if (mkpatch.empty() || patchTool.empty()) {
    std::fprintf(stderr,
                 "usage: maker_tests --mkpatch=\"<command>\" --patch=\"<command>\" "
                 "[--eol=crlf] [--dos] [--examples=<folder>] [--small] [--no-check]\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
