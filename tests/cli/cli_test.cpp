// Runs the built tool on small fixtures and checks the whole standard output,
// the exit status and the target's bytes afterwards.
//
//   cli_tests --tool="<command that runs the tool>" [--eol=lf|crlf]
//             [--no-unix-permissions] [--utf16-names] [--dos]
//
// The command may have leading words (an emulator and the tool's path), so
// the same table can run a cross-built binary. --no-unix-permissions skips
// the rows that need the tool to run as another user, for a tool whose
// system does not follow Unix file modes (Windows under Wine, run as root).
// --utf16-names skips the rows whose names are bytes that no UTF-16 name
// can stand for.
// --dos skips the rows that DOS cannot express, each saying why.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixtures.hpp"
#include "cli/tool_runner.hpp"

namespace {

struct CliCase {
  std::string name;
  std::optional<Bytes> target;          // written as targetName
  std::optional<std::string> patchFile; // written as patchFileName
  std::string expectedOut;
  int expectedStatus;
  // The bytes a completed run writes; its checksum word is checked through
  // the word sum instead. A run that fails leaves the target as it was.
  std::optional<Change> change = std::nullopt;
  std::vector<std::string> args = {"target.exe", "fix.pat"};
  std::string targetName = "target.exe";
  std::string patchFileName = "fix.pat";
  RunOptions options = {};
  // When set, the file is handed to the user the tool runs as, with these
  // permissions.
  std::optional<fs::perms> targetPerms = std::nullopt;
  std::optional<fs::perms> patchFilePerms = std::nullopt;
  std::optional<std::uint16_t> checksum = std::nullopt;  // when pinned
  bool nameNotUtf8 = false;  // a name no UTF-16 name stands for
};

std::ostream& operator<<(std::ostream& out, const CliCase& c) { return out << c.name; }

// Settings only a few rows need.
CliCase WithChecksum(CliCase c, std::uint16_t checksum) {
  c.checksum = checksum;
  return c;
}

CliCase WithStdout(CliCase c, Stdout mode) {
  c.options.stdoutMode = mode;
  return c;
}

constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

CliCase ReadOnlyAsUnprivileged(CliCase c) {
  c.options.unprivileged = true;
  c.targetPerms = kReadOnly;
  return c;
}

// The patch file may be written to but not read; the target is open to the
// same user.
CliCase PatchFileUnreadableAsUnprivileged(CliCase c) {
  c.options.unprivileged = true;
  c.targetPerms = fs::perms::owner_read | fs::perms::owner_write;
  c.patchFilePerms = fs::perms::owner_write;
  return c;
}

CliCase WithFileSizeLimit(CliCase c, std::uint64_t bytes) {
  c.options.fileSizeLimit = bytes;
  return c;
}


// What a completed run of the usage text's example prints for `target`.
std::string ExampleCompleted(const std::string& target) {
  return Echo(kExamplePatch + "\n", "11", kExamplePattern + "\n", target) + Found("20") +
         kCompleted;
}

// Names in other scripts, and mixing them. The echo and the reports show
// each as its UTF-8 bytes: the bytes as given on Unix, the UTF-16 name's
// UTF-8 on Windows.
void AddNamesInOtherScripts(std::vector<CliCase>& cases) {
  struct Names {
    std::string script, target, patchFile;
  };
  const std::vector<Names> table = {
      {"Latin1", "prüfung.exe", "lösung.pat"},
      {"Cyrillic", "файл.exe", "исправление.pat"},
      {"Cjk", "日本語.exe", "修正.pat"},
      {"EmojiAndSpacesAmongOtherScripts", "🔧 мой файл.exe", "fix 😀 ü 修.pat"},
  };
  for (const Names& n : table) {
    const std::vector<std::string> args = {n.target, n.patchFile};
    CliCase completed{n.script + "NamesOpenAndShow", Program(), kExampleFile,
                      ExampleCompleted(n.target), 0, Change{0x2B, Bytes(6, 0x90)}, args, n.target, n.patchFile};
    CliCase targetMissing{n.script + "TargetMissing", std::nullopt, std::nullopt,
                          OpenTargetFailed(n.target), 1, {}, args, n.target, n.patchFile};
    CliCase unusable{n.script + "PatchFileUnusable", Program(), "",
                     Echo("", "0", "", n.target) + PatchFileUnusable(n.patchFile), 1, {},
                     args, n.target, n.patchFile};
    cases.insert(cases.end(), {completed, targetMissing, unusable});
  }
  // Latin-1 bytes, not UTF-8: a Unix name is any bytes, and they come back
  // as they went.
  const std::string latin1 = "pr\xFC" "fung.exe";
  CliCase bytes{"NameOfBytesThatAreNotUtf8", Program(), kExampleFile, ExampleCompleted(latin1),
                0, Change{0x2B, Bytes(6, 0x90)}, {latin1, "fix.pat"}, latin1};
  bytes.nameNotUtf8 = true;
  cases.push_back(bytes);
}

std::vector<CliCase> CommandLineCases() {
  const Bytes program = Program();
  const std::string e = kExampleFile;
  const Bytes nops(6, 0x90);
  std::vector<CliCase> cases = {
      {"NoArguments", program, e, kUsage, 1, {}, {}},
      {"OneArgument", program, e, kUsage, 1, {}, {"target.exe"}},
      {"ThreeArguments", program, e, kUsage, 1, {}, {"target.exe", "fix.pat", "x"}},
      {"QuestionMarkWithSecondArgument", program, e, kUsage, 1, {}, {"?", "fix.pat"}},
      {"HelpWithSecondArgument", program, e, kUsage, 1, {}, {"help", "fix.pat"}},
      {"UpperCaseHelpIsAFileName", program, e, OpenTargetFailed("HELP"), 1, {},
       {"HELP", "fix.pat"}},
      {"BothFilesMissingReportsTargetOnly", std::nullopt, std::nullopt,
       OpenTargetFailed("none.exe"), 1, {}, {"none.exe", "none.pat"}},
      {"PatchFileMissing", program, std::nullopt, OpenPatchFailed("fix.pat"), 1},
      {"PatchFileIsADirectory", program, e, OpenPatchFailed("."), 1, {},
       {"target.exe", "."}},
      {"TargetIsADirectory", program, e, OpenTargetFailed("."), 1, {}, {".", "fix.pat"}},
      ReadOnlyAsUnprivileged(
          {"ReadOnlyTarget", program, e, OpenTargetFailed("target.exe"), 1}),
      PatchFileUnreadableAsUnprivileged(
          {"PatchFileWithoutReadPermission", program, e, OpenPatchFailed("fix.pat"), 1}),
      // The C runtime of some systems expands wildcards in arguments; here
      // they are names like any other.
      {"WildcardsInArgumentsAreNotExpanded", program, e, OpenTargetFailed("*.exe"), 1,
       {}, {"*.exe", "f?x.pat"}},
      {"LongFileNamesHeldInFull", program, e, ExampleCompleted(std::string(120, 'n') + ".exe"),
       0, Change{0x2B, nops}, {std::string(120, 'n') + ".exe", "fix.pat"},
       std::string(120, 'n') + ".exe"},

      // The patch file judged unusable, after the echo.
      {"EmptyPatchFile", program, "", Echo("", "0", "") + kUnusable, 1},
      {"OffsetNotANumber", program, PatchFile(kExamplePattern, "BB", kExamplePatch),
       Echo(kExamplePatch + "\n", "0", kExamplePattern + "\n") + kUnusable, 1},
      {"OffsetOutside32Bits", program,
       PatchFile(kExamplePattern, "2147483648", kExamplePatch),
       Echo(kExamplePatch + "\n", "0", kExamplePattern + "\n") + kUnusable, 1},
      {"BlankLineBeforePatchLine", program, kExamplePattern + "\n11\n\n90 90\n",
       Echo("\n", "11", kExamplePattern + "\n") + kUnusable, 1},
      {"PatternLineRunsOnPast299Characters", program,
       std::string(299, 'A') + "7\n11\n90 90\n",
       Echo("11\n", "7", std::string(299, 'A')) + kUnusable, 1},
      {"PatchLineRunsOnPast299Characters", program,
       kExamplePattern + "\n11\n" + std::string(299, '9') + "0\n",
       Echo(std::string(299, '9'), "11", kExamplePattern + "\n") + kUnusable, 1},

      // The search.
      {"MissingPattern", program, PatchFile("80 FC 01 75", "0", "90"),
       Echo("90\n", "0", "80 FC 01 75\n") + kMissingPattern, 1},
      {"PatternOfOneByte", program, PatchFile("8", "11", "90 90"),
       Echo("90 90\n", "11", "8\n") + kBadLength, 1},
      {"LeadingWildcardIsLiteral", program, PatchFile("xx 80", "0", "90"),
       Echo("90\n", "0", "xx 80\n") + kMissingPattern, 1},
      {"WildcardInTailMatchesTheByte2E", program, PatchFile("E8 xx", "1", "2F"),
       Echo("2F\n", "1", "E8 xx\n") + Found("2e") + kCompleted, 0, Change{0x2F, {0x2F}}},

      // The write stage.
      {"UsageExample", program, e, ExampleCompleted("target.exe"), 0,
       Change{0x2B, nops}},
      // CR LF and 1A in the target, before the pattern and in the patch,
      // are bytes like any other: the target is never read or written as text.
      {"LineEndAndEofBytesInTargetAreData", WithTextControlBytes(program),
       PatchFile("E8 2E", "2", "0A 0D 1A 0A"),
       Echo("0A 0D 1A 0A\n", "2", "E8 2E\n") + Found("2e") + kCompleted, 0,
       Change{0x30, {0x0A, 0x0D, 0x1A, 0x0A}}},
      {"CarriageReturnsAndCtrlZ", program,
       kExamplePattern + "\r\n11\r\n" + kExamplePatch + "\r\n\x1A" + "garbage\n",
       ExampleCompleted("target.exe"), 0, Change{0x2B, nops}},
      {"PatchLineWithoutLineFeed", program, kExamplePattern + "\n11\n" + kExamplePatch,
       Echo(kExamplePatch, "11", kExamplePattern + "\n") + Found("20") + kCompleted, 0,
       Change{0x2B, nops}},
      {"NegativeOffset", program, PatchFile("BB 34 12", "-2", "AA 55"),
       Echo("AA 55\n", "-2", "BB 34 12\n") + Found("2b") + kCompleted, 0,
       Change{0x29, {0xAA, 0x55}}},
      {"PlaceBeforeStartOfFileIsRefused", program, PatchFile("BB 34 12", "-44", "AA"),
       Echo("AA\n", "-44", "BB 34 12\n") + Found("2b") + kPatchWriteFailed, 1},
      {"PatchRunsPastEndOfFile", program, PatchFile("E8 2E", "16", "01 02 03 04"),
       Echo("01 02 03 04\n", "16", "E8 2E\n") + Found("2e") + kCompleted, 0,
       Change{62, {0x01, 0x02, 0x03, 0x04}}},
      // A file-size limit that the patch crosses: the kernel takes the bytes
      // up to the limit, the next write fails, and the run takes them back
      // and gives the file its old length.
      WithFileSizeLimit(
          {"PatchCrossingFileSizeLimitIsTakenBack", program,
           PatchFile("E8 2E", "16", "01 02 03 04 05 06 07 08"),
           Echo("01 02 03 04 05 06 07 08\n", "16", "E8 2E\n") + Found("2e") +
               kPatchWriteFailed,
           1},
          66),
      WithFileSizeLimit(
          {"GapAndPatchCrossingFileSizeLimitAreTakenBack", program,
           PatchFile("E8 2E", "21", "7F 80 81 82"),
           Echo("7F 80 81 82\n", "21", "E8 2E\n") + Found("2e") + kPatchWriteFailed, 1},
          68),
      // The place lies wholly past the limit, so the kernel takes none of it.
      WithFileSizeLimit(
          {"PatchPastFileSizeLimitIsRefused", program, PatchFile("E8 2E", "21", "7F 80 81"),
           Echo("7F 80 81\n", "21", "E8 2E\n") + Found("2e") + kPatchWriteFailed, 1},
          64),
      {"PlaceBeyondEndOfFileLeavesZeroGap", program, PatchFile("E8 2E", "21", "7F 80 81"),
       Echo("7F 80 81\n", "21", "E8 2E\n") + Found("2e") + kCompleted, 0,
       Change{0x43, {0x7F, 0x80, 0x81}}},
      {"OddPlaceWithHighBytes", program, PatchFile("B4 09", "2", "FF 80 81"),
       Echo("FF 80 81\n", "2", "B4 09\n") + Found("25") + kCompleted, 0,
       Change{0x27, {0xFF, 0x80, 0x81}}},
      {"OneByteAtOddPlace", program, PatchFile("B4 09", "0", "A5"),
       Echo("A5\n", "0", "B4 09\n") + Found("25") + kCompleted, 0, Change{0x25, {0xA5}}},
      WithChecksum(
          {"PatchEqualToOldBytesChangesNothing", program, PatchFile("B4 09", "0", "B4 09"),
           Echo("B4 09\n", "0", "B4 09\n") + Found("25") + kCompleted, 0},
          0x1234),
      WithChecksum(
          {"PatchWithinChecksumWordLeavesFileAsItWas", program,
           PatchFile("4D 5A", "18", "AA BB"),
           Echo("AA BB\n", "18", "4D 5A\n") + Found("0") + kCompleted, 0},
          0x1234),
      {"WildcardInPatchWrites2E", program, PatchFile("B4 09", "0", "xx xx"),
       Echo("xx xx\n", "0", "B4 09\n") + Found("25") + kCompleted, 0,
       Change{0x25, {0x2E, 0x2E}}},
      WithChecksum({"KnownChecksumCorrection",
                    Bytes{'M', 'Z', 2, 3, 4, 5,   6,    7,    8,    9,    10,   11,
                          12, 13, 14, 15, 16, 17,   0x34, 0x12, 0x00, 0xEB, 0x74, 0x02},
                    PatchFile("EB 74 02", "1", "90 90"),
                    Echo("90 90\n", "1", "EB 74 02\n") + Found("15") + kCompleted, 0,
                    Change{22, {0x90, 0x90}}},
                   0x8418),
      // Known before anything is written: the executable stays too short to
      // hold its checksum word.
      {"ExecutableStillShorterThan20Bytes", Bytes{'M', 'Z', 3, 4, 5, 6, 7, 8},
       PatchFile("03 04", "4", "AA BB CC"),
       Echo("AA BB CC\n", "4", "03 04\n") + Found("2") + kChecksumReadFailed, 1},
      // The word is read from the patch just written.
      {"PatchGrowsShortExecutablePast20Bytes", Bytes{'M', 'Z', 3, 4, 5, 6, 7, 8},
       PatchFile("03 04", "4", HexLine(Sequence(16, 0x40))),
       Echo(HexLine(Sequence(16, 0x40)) + "\n", "4", "03 04\n") + Found("2") + kCompleted,
       0, Change{6, Sequence(16, 0x40)}},

      // Only a file that begins with a DOS executable's signature has a
      // checksum word; in any other the patch is the only change.
      {"ZmExecutableIsCorrected", StartingWith(program, {'Z', 'M'}), e,
       ExampleCompleted("target.exe"), 0, Change{0x2B, nops}},
      WithChecksum({"ElfKeepsBytes18And19", StartingWith(program, {0x7F, 'E', 'L', 'F'}), e,
                    ExampleCompleted("target.exe"), 0, Change{0x2B, nops}},
                   0x1234),
      {"ShortFileIsPatched", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       PatchFile("03 04", "4", "AA BB CC"),
       Echo("AA BB CC\n", "4", "03 04\n") + Found("2") + kCompleted, 0,
       Change{6, {0xAA, 0xBB, 0xCC}}},
      {"TwoByteFileIsPatchedAndGrows", Bytes{0x12, 0x34}, PatchFile("12 34", "1", "AA BB"),
       Echo("AA BB\n", "1", "12 34\n") + Found("0") + kCompleted, 0,
       Change{1, {0xAA, 0xBB}}},
      // The kind is the file's before the run, whatever the patch writes.
      WithChecksum({"SignatureWrittenIsNotCorrected", StartingWith(program, {0x7F, 'E'}),
                    PatchFile("7F 45", "0", "4D 5A"),
                    Echo("4D 5A\n", "0", "7F 45\n") + Found("0") + kCompleted, 0,
                    Change{0, {'M', 'Z'}}},
                   0x1234),
      WithChecksum({"SignatureOverwrittenIsCorrected", program, PatchFile("4D 5A", "0", "7F 45"),
                    Echo("7F 45\n", "0", "4D 5A\n") + Found("0") + kCompleted, 0,
                    Change{0, {0x7F, 0x45}}},
                   (0x1234 + 0x5A4D - 0x457F) & 0xFFFF),
      {"HundredBytePatternIn299Characters", Applied(Bytes(300, 0x11), Change{50, Sequence(100, 0x20)}),
       PatchFile(HexLine(Sequence(100, 0x20)), "0", "77"),
       // The pattern line fills the buffer, so its line feed is read as
       // whitespace before the offset and the echo runs on.
       Echo("77\n", "0", HexLine(Sequence(100, 0x20))) + Found("32") + kCompleted, 0,
       Change{50, {0x77}}},
      {"TrailingBlankPast299CharactersIsHarmless",
       Applied(Bytes(300, 0x11), Change{50, Sequence(100, 0x20)}),
       PatchFile(HexLine(Sequence(100, 0x20)) + " \t", "0", "77"),
       Echo("77\n", "0", HexLine(Sequence(100, 0x20))) + Found("32") + kCompleted, 0,
       Change{50, {0x77}}},

      // Output that cannot be delivered changes nothing else.
      WithStdout({"StdoutClosed", program, e, "", 0, Change{0x2B, nops}}, Stdout::kClosed),
      WithStdout({"StdoutClosedOnFailure", program, PatchFile("80 FC 01 75", "0", "90"),
                  "", 1},
                 Stdout::kClosed),
      WithStdout({"StdoutReaderGone", program, e, "", 0, Change{0x2B, nops}},
                 Stdout::kBrokenPipe),
  };
  AddNamesInOtherScripts(cases);
  return cases;
}

// A name DOS can hold: at most 8 characters, then at most 3 after a dot,
// and plain ASCII: a DOS name's other bytes are in the machine's code page,
// not UTF-8.
bool IsDosName(const std::string& name) {
  if (name == "." || name == "..") return true;
  if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
    return false;
  }
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return name.size() <= 8;
  return dot <= 8 && name.size() - dot - 1 <= 3 && name.find('.', dot + 1) == std::string::npos;
}

// Why a row cannot run inside DOS, if it cannot.
std::optional<std::string> NotOnDos(const CliCase& c) {
  if (c.options.unprivileged) return "DOS has no Unix file modes or users";
  if (c.options.fileSizeLimit) return "DOS has no file-size limits";
  if (c.options.stdoutMode != Stdout::kPipe) {
    return "a DOS program's standard output is what the shell redirects it to: "
           "it is never closed, nor a pipe whose reader has gone";
  }
  if (!IsDosName(c.targetName) ||
      !std::all_of(c.args.begin(), c.args.end(), IsDosName)) {
    return "a DOS name here is ASCII, with at most 8 characters and a 3-character "
           "extension";
  }
  return std::nullopt;
}

class CommandLine : public testing::TestWithParam<CliCase> {};

void GiveToRunner(const fs::path& path, fs::perms perms) {
  if (geteuid() == 0) {
    // The run drops to nobody, who must own the file for its mode to bite.
    if (chown(path.c_str(), 65534, 65534) != 0) FAIL() << "chown failed";
  }
  fs::permissions(path, perms);
}

TEST_P(CommandLine, OutputStatusAndTargetBytes) {
  const CliCase& c = GetParam();
  if (const auto why = dosTool ? NotOnDos(c) : std::nullopt) GTEST_SKIP() << *why;
  if (c.nameNotUtf8 && utf16Names) {
    GTEST_SKIP() << "the tool's system holds names as UTF-16 (--utf16-names): a name "
                    "of bytes that are not UTF-8 cannot be given";
  }
  if (c.options.unprivileged && !unixPermissions) {
    GTEST_SKIP() << "the tool's system does not follow Unix file modes here "
                    "(--no-unix-permissions): permission case skipped";
  }
  if (c.options.unprivileged && !CanRunUnprivileged()) {
    GTEST_SKIP() << "running as root and cannot drop to the user nobody: a "
                    "permission case would pass without the permission biting";
  }
  const Workspace space;
  const fs::path targetPath = space.folder / c.targetName;
  if (c.target) WriteAll(targetPath, *c.target);
  const fs::path patchFilePath = space.folder / c.patchFileName;
  if (c.patchFile) WriteAll(patchFilePath, *c.patchFile);
  if (c.targetPerms) GiveToRunner(targetPath, *c.targetPerms);
  if (c.patchFilePerms) GiveToRunner(patchFilePath, *c.patchFilePerms);

  const ToolRun run = RunTool(space.folder, c.args, c.options);

  EXPECT_EQ(run.out, InLineEnds(c.expectedOut));
  EXPECT_EQ(run.status, c.expectedStatus);
  EXPECT_EQ(run.err, "");
  if (!c.target) {
    EXPECT_FALSE(fs::exists(targetPath));
    return;
  }
  const Bytes after = ReadAll(targetPath);
  if (c.expectedStatus != 0) {
    EXPECT_EQ(after, *c.target) << "a failed run must leave the target as it was";
    return;
  }
  ExpectCompletedPatch(*c.target, after, c.change);
  if (c.checksum) {
    EXPECT_EQ(after[18] | after[19] << 8, *c.checksum);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(CommandLineCases()),
                         [](const auto& info) { return info.param.name; });

// Names that hold no file: a FIFO that no one writes to, and /dev/zero
// (through a link), at the target's name or the patch file's. Each run ends
// at once with its report and changes nothing; a run that waited for the
// FIFO's other end, or read /dev/zero for ever, is killed and fails.
struct NotAFileCase {
  const char* name;
  bool atTarget;
  bool fifo;  // else /dev/zero
};

class NotAFile : public testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFile, EndsAtOnceWithItsReport) {
  const NotAFileCase& c = GetParam();
  if (dosTool || utf16Names) GTEST_SKIP() << "FIFOs and /dev/zero are the POSIX host's";
  const Workspace space;
  const fs::path special = space.folder / (c.atTarget ? "target.exe" : "fix.pat");
  WriteAll(space.folder / (c.atTarget ? "fix.pat" : "target.exe"),
           c.atTarget ? Bytes(kExampleFile.begin(), kExampleFile.end()) : Program());
  if (c.fifo) {
    ASSERT_EQ(mkfifo(special.c_str(), 0600), 0);
  } else {
    fs::create_symlink("/dev/zero", special);
  }
  RunOptions options;
  options.signal = SIGKILL;
  options.signalAfter = std::chrono::seconds(20);

  const ToolRun run = RunTool(space.folder, {"target.exe", "fix.pat"}, options);

  EXPECT_EQ(run.signal, 0) << "it waited or read on";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, InLineEnds(c.atTarget ? OpenTargetFailed("target.exe")
                                           : Echo("", "0", "") + kUnusable));
  if (!c.atTarget) {
    EXPECT_EQ(ReadAll(space.folder / "target.exe"), Program());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotAFile,
    testing::Values(NotAFileCase{"FifoAsTarget", true, true},
                    NotAFileCase{"DevZeroAsTarget", true, false},
                    NotAFileCase{"FifoAsPatchFile", false, true},
                    NotAFileCase{"DevZeroAsPatchFile", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A sparse target with the pattern past 4 GiB, where no 32-bit position,
// signed or not, could hold it: the offset is printed whole and the patch
// lands there.
TEST(LargeTarget, PositionsPast4GiB) {
  if (dosTool) GTEST_SKIP() << "a DOS file holds at most 2 GiB - 1 bytes";
  const Workspace space;
  const fs::path targetPath = space.folder / "target.exe";
  constexpr std::uint64_t kAt = (std::uint64_t{1} << 32) + 0x1235;
  WriteAll(targetPath, Program());
  {
    std::fstream file(targetPath, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(kAt));
    file.write("\xE9\x7B\x5A\x33", 4);
  }
  WriteAll(space.folder / "fix.pat", std::string("E9 7B 5A 33\n1\n44 55\n"));

  const ToolRun run = RunTool(space.folder, {"target.exe", "fix.pat"});

  EXPECT_EQ(run.out, InLineEnds(Echo("44 55\n", "1", "E9 7B 5A 33\n") +
                                Found("100001235") + kCompleted));
  EXPECT_EQ(run.status, 0);
  std::ifstream file(targetPath, std::ios::binary);
  std::array<char, 4> patched{};
  file.seekg(static_cast<std::streamoff>(kAt));
  file.read(patched.data(), 4);
  EXPECT_EQ(std::string(patched.data(), 4), "\xE9\x44\x55\x33");
  // Old 7B 5A at an even place become 44 55: the word changes by 5A7B - 5544.
  std::array<char, 2> word{};
  file.seekg(18);
  file.read(word.data(), 2);
  const unsigned checksum =
      static_cast<unsigned char>(word[0]) | static_cast<unsigned char>(word[1]) << 8;
  EXPECT_EQ(checksum, (0x1234u + 0x5A7Bu - 0x5544u) & 0xFFFF);
}

// The first place DOS cannot seek to, 2 GiB: refused there before anything
// is written; other systems write it, the file growing sparse up to it.
TEST(LargeTarget, PlaceAt2GiB) {
  const Workspace space;
  const fs::path targetPath = space.folder / "target.exe";
  const Bytes program = Program();
  WriteAll(targetPath, program);
  constexpr std::int64_t kPlace = std::int64_t{1} << 31;
  const std::string offset = std::to_string(kPlace - 0x2E);  // E8 2E is at 2E
  WriteAll(space.folder / "fix.pat", PatchFile("E8 2E", offset, "AA"));

  const ToolRun run = RunTool(space.folder, {"target.exe", "fix.pat"});

  const std::string found = Echo("AA\n", offset, "E8 2E\n") + Found("2e");
  if (dosTool) {
    EXPECT_EQ(run.out, InLineEnds(found + kPatchWriteFailed));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadAll(targetPath), program);
    return;
  }
  EXPECT_EQ(run.out, InLineEnds(found + kCompleted));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(fs::file_size(targetPath), static_cast<std::uintmax_t>(kPlace) + 1);
  std::ifstream file(targetPath, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(kPlace));
  EXPECT_EQ(file.get(), 0xAA);
}

// A target large enough to be searched by several threads, with the
// pattern in several of its blocks, the first one straddling two: the first
// is patched, the others stay.
TEST(LargeTarget, FirstOfSeveralMatchesIsPatched) {
  const Workspace space;
  const fs::path targetPath = space.folder / "target.exe";
  Bytes target = Program();
  target.resize(std::size_t{12} << 20, 0x11);
  const Bytes pattern = {0xE9, 0x7B, 0x5A, 0x33};
  const std::size_t first = (std::size_t{8} << 20) + (std::size_t{1} << 18) - 2;
  for (const std::size_t at : {first, first + (std::size_t{1} << 19) + 7,
                               (std::size_t{11} << 20) + 1}) {
    std::copy(pattern.begin(), pattern.end(), target.begin() + static_cast<std::ptrdiff_t>(at));
  }
  WriteAll(targetPath, target);
  WriteAll(space.folder / "fix.pat", PatchFile("E9 7B 5A 33", "1", "44 55"));

  const ToolRun run = RunTool(space.folder, {"target.exe", "fix.pat"});

  std::ostringstream hex;
  hex << std::hex << first;
  EXPECT_EQ(run.out, InLineEnds(Echo("44 55\n", "1", "E9 7B 5A 33\n") + Found(hex.str()) +
                                kCompleted));
  EXPECT_EQ(run.status, 0);
  ExpectCompletedPatch(target, ReadAll(targetPath), Change{first + 1, {0x44, 0x55}});
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tool=", 0) == 0) SetToolCommand(arg.substr(7));
    if (arg == "--eol=crlf") lineEnd = "\r\n";
    if (arg == "--no-unix-permissions") unixPermissions = false;
    if (arg == "--utf16-names") utf16Names = true;
    if (arg == "--dos") dosTool = true;
  }
  if (ToolCommand().empty()) {
    std::fprintf(stderr,
                 "usage: cli_tests --tool=\"<command>\" [--eol=lf|crlf] "
                 "[--no-unix-permissions] [--utf16-names] [--dos]\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
