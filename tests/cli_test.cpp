// Runs the built tool on small fixtures and checks the whole standard output,
// the exit status and the target's bytes afterwards.
//
//   cli_tests --tool="<command that runs the tool>" [--eol=lf|crlf]
//             [--no-unix-permissions]
//
// The command may have leading words (an emulator and the tool's path), so
// the same table can run a cross-built binary. --no-unix-permissions skips
// the rows that need the tool to run as another user, for a tool whose
// system does not follow Unix file modes (Windows under Wine, run as root).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

std::string lineEnd = "\n";
bool unixPermissions = true;

// ---------------------------------------------------------------- texts

const std::string kUsage =
    "Usage: patch <filename> <patchname>\n\n"
    "Patch is a general purpose patch program for DOS compatible files.\n"
    "Filename is the name of the file to be patched.\n"
    "Patchname is the name of a file which contains 3 lines: a pattern line, an\n"
    "   offset, and a patch line.\n"
    "The pattern line and the patch line specify a series of hex bytes. These lines\n"
    "must be a sequence of UPPER-CASE hexadecimal numbers separated by spaces. The\n"
    "pattern line is used to specify a unique series of bytes in the indicated file\n"
    "near the position where the patch is to occur. This line must be at least two\n"
    "bytes long, and may indicate a don't care byte with two lower case 'x's in\n"
    "the place of byte numerals.  The offset is the starting position in the file,\n"
    "relative to the start of the matched pattern, where the patch will be applied.\n"
    "The patch line has a new sequence of bytes to be written into the file. No line\n"
    "may have leading or trailing spaces, and the byte 2E (ascii '.') may NOT appear\n"
    "in the pattern.\n"
    "An example patch file is:\n"
    "80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8\n"
    "11\n"
    "90 90 90 90 90 90\n"
    "This applies 6 NOPs to the indicated file starting at the position of byte BB.\n";

const std::string kSupport =
    "\nContact Tarvik Technical Support if you are unable to determine the\n"
    "cause of this failure and/or need more information concerning this patch.\n";

std::string OpenTargetFailed(const std::string& name) {
  return "Could not open file: " + name +
         "\nCheck to see if file exists and that you have access rights sufficient\n"
         "to write to the file.\n" +
         kSupport;
}

std::string OpenPatchFailed(const std::string& name) {
  return "Could not open patch file: " + name +
         "\nCheck to see if file exists and that you have rights to read the file.\n" +
         kSupport;
}

const std::string kUnusable =
    "Problem reading patch file: fix.pat\n"
    "Check to see that file is a valid patch file for use with this program.\n" +
    kSupport;

const std::string kMissingPattern =
    "Patch cannot be performed on this file.  Missing pattern.\n"
    "Either the patch has already been performed on this file,\n"
    "you have a version of the file which does not need the patch,\n"
    "you specified the wrong file, or the file is corrupt.\n" +
    kSupport;

const std::string kBadLength =
    "Invalid pattern length passed to fpatmatch.\n"
    "Patch program cannot proceed.\n" +
    kSupport;

const std::string kPatchWriteFailed =
    "Could not write patch to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n"
    "Also, make sure it is flagged read/write if it is on a network drive.\n" +
    kSupport;

const std::string kChecksumReadFailed =
    "Could not read checksum data from file.\n"
    "Check to see if you have rights sufficient to read from the file.\n"
    "Also, make sure it is flagged read/write if it is on a network drive.\n" +
    kSupport;

const std::string kChecksumWriteFailed =
    "Could not write checksum data to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n"
    "Also, make sure it is flagged read/write if it is on a network drive.\n" +
    kSupport;

const std::string kCompleted = "Patch completed.\n";

// The echo of what was read: each hex text brings its own line feed, if any.
std::string Echo(const std::string& patchText, const std::string& offset,
                 const std::string& patternText,
                 const std::string& target = "target.exe") {
  return "Applying patch " + patchText + "at offset " + offset +
         "\nfrom pattern " + patternText + "to file: " + target + ".\n\n";
}

std::string Found(const std::string& hexOffset) {
  return "Pattern found at offset " + hexOffset + "\n";
}

std::string InLineEnds(const std::string& text) {
  std::string converted;
  for (const char c : text) {
    if (c == '\n') {
      converted += lineEnd;
    } else {
      converted += c;
    }
  }
  return converted;
}

// ---------------------------------------------------------------- fixtures

// The usage text's own example, and a target it fits: a 64-byte file with an
// executable's header (checksum word 1234 at offset 18) and the pattern's
// bytes at offset 20 (hex).
const std::string kExamplePattern = "80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8";
const std::string kExamplePatch = "90 90 90 90 90 90";
const std::string kExampleFile = kExamplePattern + "\n11\n" + kExamplePatch + "\n";

Bytes Program() {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(0xC0 + i);
  }
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[18] = 0x34;
  bytes[19] = 0x12;
  const Bytes code = {0x80, 0xFC, 0x01, 0x74, 0x02, 0xB4, 0x09, 0xCD,
                      0x21, 0xEB, 0x05, 0xBB, 0x34, 0x12, 0xE8, 0x2E};
  std::copy(code.begin(), code.end(), bytes.begin() + 0x20);
  return bytes;
}

// A CR LF pair and an end-of-file mark in the header, where a stream read
// as text would turn them into a line feed and an early end.
Bytes WithTextControlBytes(Bytes bytes) {
  bytes[4] = 0x0D;
  bytes[5] = 0x0A;
  bytes[6] = 0x1A;
  return bytes;
}

Bytes Sequence(std::size_t count, unsigned char first) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(first + i);
  }
  return bytes;
}

std::string HexLine(const Bytes& bytes, const std::string& separator = " ") {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char b : bytes) {
    if (!text.empty()) text += separator;
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The file's 16-bit words, low byte first; an odd last byte is a word whose
// high byte is 0.
std::uint16_t WordSum(const Bytes& bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += i % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  }
  return static_cast<std::uint16_t>(sum);
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own for each run, open to an unprivileged user.
struct Workspace {
  fs::path folder;
  Workspace() {
    std::string templ = (fs::temp_directory_path() / "patch-cli-XXXXXX").string();
    folder = mkdtemp(templ.data());
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
};

// ---------------------------------------------------------------- the table

// Bytes written over the original, at `at`; a place past the end extends the
// file with zero bytes up to it.
struct Change {
  std::size_t at;
  Bytes bytes;
};

Bytes Applied(Bytes bytes, const std::optional<Change>& change) {
  if (!change) return bytes;
  const std::size_t end = change->at + change->bytes.size();
  if (bytes.size() < end) bytes.resize(end, 0);
  std::copy(change->bytes.begin(), change->bytes.end(), bytes.begin() + change->at);
  return bytes;
}

struct CliCase {
  std::string name;
  std::optional<Bytes> target;          // written as targetName
  std::optional<std::string> patchFile; // written as fix.pat
  std::string expectedOut;
  int expectedStatus;
  // The bytes the run leaves written; on a completed run the checksum word
  // is checked through the word sum instead.
  std::optional<Change> change = std::nullopt;
  std::vector<std::string> args = {"target.exe", "fix.pat"};
  std::string targetName = "target.exe";
  RunOptions options = {};
  // When set, the file is handed to the user the tool runs as, with these
  // permissions.
  std::optional<fs::perms> targetPerms = std::nullopt;
  std::optional<fs::perms> patchFilePerms = std::nullopt;
  std::optional<std::uint16_t> checksum = std::nullopt;  // when pinned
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

std::string PatchFile(const std::string& patternLine, const std::string& offsetLine,
                      const std::string& patchLine) {
  return patternLine + "\n" + offsetLine + "\n" + patchLine + "\n";
}

std::vector<CliCase> CommandLineCases() {
  const Bytes program = Program();
  const std::string e = kExampleFile;
  const std::string exampleEcho = Echo(kExamplePatch + "\n", "11", kExamplePattern + "\n");
  const Bytes nops(6, 0x90);
  return {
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
      {"LongFileNamesHeldInFull", program, e,
       Echo(kExamplePatch + "\n", "11", kExamplePattern + "\n",
            std::string(120, 'n') + ".exe") +
           Found("20") + kCompleted,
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
      {"UsageExample", program, e, exampleEcho + Found("20") + kCompleted, 0,
       Change{0x2B, nops}},
      // CR LF and 1A in the target, before the pattern and in the patch,
      // are bytes like any other: the target is never read or written as text.
      {"LineEndAndEofBytesInTargetAreData", WithTextControlBytes(program),
       PatchFile("E8 2E", "2", "0A 0D 1A 0A"),
       Echo("0A 0D 1A 0A\n", "2", "E8 2E\n") + Found("2e") + kCompleted, 0,
       Change{0x30, {0x0A, 0x0D, 0x1A, 0x0A}}},
      {"CarriageReturnsAndCtrlZ", program,
       kExamplePattern + "\r\n11\r\n" + kExamplePatch + "\r\n\x1A" + "garbage\n",
       exampleEcho + Found("20") + kCompleted, 0, Change{0x2B, nops}},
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
                    Bytes{0,  1,  2,  3,  4,  5,    6,    7,    8,    9,    10,   11,
                          12, 13, 14, 15, 16, 17,   0x34, 0x12, 0x00, 0xEB, 0x74, 0x02},
                    PatchFile("EB 74 02", "1", "90 90"),
                    Echo("90 90\n", "1", "EB 74 02\n") + Found("15") + kCompleted, 0,
                    Change{22, {0x90, 0x90}}},
                   0x8418),
      {"TargetStillShorterThan20Bytes", Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       PatchFile("03 04", "4", "AA BB CC"),
       Echo("AA BB CC\n", "4", "03 04\n") + Found("2") + kChecksumReadFailed, 1,
       Change{6, {0xAA, 0xBB, 0xCC}}},
      {"PatchGrowsShortTargetPast20Bytes", Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       PatchFile("03 04", "4", HexLine(Sequence(16, 0x40))),
       Echo(HexLine(Sequence(16, 0x40)) + "\n", "4", "03 04\n") + Found("2") + kCompleted,
       0, Change{6, Sequence(16, 0x40)}},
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
  if (c.patchFile) WriteAll(space.folder / "fix.pat", *c.patchFile);
  if (c.targetPerms) GiveToRunner(targetPath, *c.targetPerms);
  if (c.patchFilePerms) GiveToRunner(space.folder / "fix.pat", *c.patchFilePerms);

  const ToolRun run = RunTool(space.folder, c.args, c.options);

  EXPECT_EQ(run.out, InLineEnds(c.expectedOut));
  EXPECT_EQ(run.status, c.expectedStatus);
  EXPECT_EQ(run.err, "");
  if (!c.target) {
    EXPECT_FALSE(fs::exists(targetPath));
    return;
  }
  const Bytes after = ReadAll(targetPath);
  const Bytes expected = Applied(*c.target, c.change);
  if (c.expectedStatus != 0) {
    EXPECT_EQ(after, expected);
    return;
  }
  // A completed run: the patch is in place, only the checksum word differs
  // elsewhere, and it keeps the word sum exactly.
  ASSERT_EQ(after.size(), expected.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i == 18 || i == 19) continue;
    EXPECT_EQ(after[i], expected[i]) << "at offset " << i;
  }
  EXPECT_EQ(WordSum(after), WordSum(*c.target));
  if (c.checksum) {
    EXPECT_EQ(after[18] | after[19] << 8, *c.checksum);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(CommandLineCases()),
                         [](const auto& info) { return info.param.name; });

// A sparse target with the pattern past 4 GiB, where no 32-bit position,
// signed or not, could hold it: the offset is printed whole and the patch
// lands there.
TEST(LargeTarget, PositionsPast4GiB) {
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

// ---------------------------------------------------------------- a real write fault

// A small file system mounted for one test, gone with it.
struct SmallFileSystem {
  fs::path where;
  bool mounted = false;
  explicit SmallFileSystem(const fs::path& path) : where(path) {
    fs::create_directory(where);
    mounted = mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) umount2(where.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

// Takes every free block, so that only writes into blocks a file already
// has can succeed.
void FillUp(const fs::path& filler) {
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::array<char, 4096> block{};
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int lastError = errno;
  close(fd);
  ASSERT_EQ(lastError, ENOSPC);
}

// The target's first 4 KiB, offset 18 included, are a hole on a full file
// system; the program's bytes follow in a block of their own. The patch goes
// there and succeeds, the checksum word reads as 0 from the hole, and writing
// it needs a block that is not to be had: the write fails for real.
TEST(WriteFault, ChecksumWriteOnFullFileSystem) {
  const char* ci = std::getenv("CI");
  const bool inCi = ci != nullptr && std::string_view(ci) == "true";
  if (geteuid() != 0) {
    if (inCi) FAIL() << "CI runs as root, which this test needs to mount";
    GTEST_SKIP() << "needs root to mount a small file system";
  }
  const Workspace space;
  const SmallFileSystem small(space.folder / "small");
  if (!small.mounted) {
    if (inCi) FAIL() << "cannot mount tmpfs: " << std::strerror(errno);
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  constexpr std::size_t kHole = 4096;
  const Bytes code = Program();
  {
    std::ofstream file(small.where / "target.exe", std::ios::binary);
    file.seekp(kHole);  // writing past the end leaves a hole before it
    file.write(reinterpret_cast<const char*>(code.data()),
               static_cast<std::streamsize>(code.size()));
  }
  WriteAll(small.where / "fix.pat", PatchFile("80 FC 01 74", "4", "90 90"));
  FillUp(small.where / "filler");

  const ToolRun run = RunTool(small.where, {"target.exe", "fix.pat"});

  EXPECT_EQ(run.out, InLineEnds(Echo("90 90\n", "4", "80 FC 01 74\n") + Found("1020") +
                                kChecksumWriteFailed));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  Bytes expected(kHole, 0);
  expected.insert(expected.end(), code.begin(), code.end());
  EXPECT_EQ(ReadAll(small.where / "target.exe"),
            Applied(expected, Change{kHole + 0x24, {0x90, 0x90}}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tool=", 0) == 0) SetToolCommand(arg.substr(7));
    if (arg == "--eol=crlf") lineEnd = "\r\n";
    if (arg == "--no-unix-permissions") unixPermissions = false;
  }
  if (ToolCommand().empty()) {
    std::fprintf(stderr,
                 "usage: cli_tests --tool=\"<command>\" [--eol=lf|crlf] "
                 "[--no-unix-permissions]\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
