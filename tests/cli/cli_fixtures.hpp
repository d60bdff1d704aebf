// What the command-line tests share: the tool's texts, small fixtures, a
// folder for each run, and a small file system to fill up.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tool_runner.hpp"

namespace fs = std::filesystem;

using Bytes = std::vector<unsigned char>;

inline std::string lineEnd = "\n";
inline bool unixPermissions = true;
// The tool is a DOS program run inside DOSBox (--dos): DOS names, no signals,
// no file-size limits, and each run on a DOS of its own.
inline bool dosTool = false;
// The tool's system holds names as UTF-16 (--utf16-names): a name must be
// text, and a name of bytes that are not UTF-8 cannot be given at all.
inline bool utf16Names = false;

// ---------------------------------------------------------------- texts

inline const std::string kUsage =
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

inline const std::string kSupport =
    "\nContact Tarvik Technical Support if you are unable to determine the\n"
    "cause of this failure and/or need more information concerning this patch.\n";

inline std::string OpenTargetFailed(const std::string& name) {
  return "Could not open file: " + name +
         "\nCheck to see if file exists and that you have access rights sufficient\n"
         "to write to the file.\n" +
         kSupport;
}

inline std::string OpenPatchFailed(const std::string& name) {
  return "Could not open patch file: " + name +
         "\nCheck to see if file exists and that you have rights to read the file.\n" +
         kSupport;
}

inline std::string PatchFileUnusable(const std::string& name) {
  return "Problem reading patch file: " + name +
         "\nCheck to see that file is a valid patch file for use with this program.\n" +
         kSupport;
}

inline const std::string kUnusable = PatchFileUnusable("fix.pat");

inline const std::string kMissingPattern =
    "Patch cannot be performed on this file.  Missing pattern.\n"
    "Either the patch has already been performed on this file,\n"
    "you have a version of the file which does not need the patch,\n"
    "you specified the wrong file, or the file is corrupt.\n" +
    kSupport;

inline const std::string kBadLength =
    "Invalid pattern length passed to fpatmatch.\n"
    "Patch program cannot proceed.\n" +
    kSupport;

// The write stage's reports.
inline const std::string kNetworkDriveHint =
    "Also, make sure it is flagged read/write if it is on a network drive.\n";

inline const std::string kPatchWriteReport =
    "Could not write patch to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n" +
    kNetworkDriveHint;

inline const std::string kChecksumReadReport =
    "Could not read checksum data from file.\n"
    "Check to see if you have rights sufficient to read from the file.\n" +
    kNetworkDriveHint;

inline const std::string kChecksumWriteReport =
    "Could not write checksum data to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n" +
    kNetworkDriveHint;

inline const std::string kPatchWriteFailed = kPatchWriteReport + kSupport;
inline const std::string kChecksumReadFailed = kChecksumReadReport + kSupport;
inline const std::string kChecksumWriteFailed = kChecksumWriteReport + kSupport;

inline const std::string kCompleted = "Patch completed.\n";

// The echo of what was read: each hex text brings its own line feed, if any.
inline std::string Echo(const std::string& patchText, const std::string& offset,
                 const std::string& patternText,
                 const std::string& target = "target.exe") {
  return "Applying patch " + patchText + "at offset " + offset +
         "\nfrom pattern " + patternText + "to file: " + target + ".\n\n";
}

inline std::string Found(const std::string& hexOffset) {
  return "Pattern found at offset " + hexOffset + "\n";
}

inline std::string InLineEnds(const std::string& text) {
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
inline const std::string kExamplePattern = "80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8";
inline const std::string kExamplePatch = "90 90 90 90 90 90";
inline const std::string kExampleFile = kExamplePattern + "\n11\n" + kExamplePatch + "\n";

inline Bytes Program() {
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

// The same bytes with another start: another signature, or none.
inline Bytes StartingWith(Bytes bytes, const Bytes& start) {
  std::copy(start.begin(), start.end(), bytes.begin());
  return bytes;
}

// A CR LF pair and an end-of-file mark in the header, where a stream read
// as text would turn them into a line feed and an early end.
inline Bytes WithTextControlBytes(Bytes bytes) {
  bytes[4] = 0x0D;
  bytes[5] = 0x0A;
  bytes[6] = 0x1A;
  return bytes;
}

inline Bytes Sequence(std::size_t count, unsigned char first) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(first + i);
  }
  return bytes;
}

inline std::string HexLine(const Bytes& bytes, const std::string& separator = " ") {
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
inline std::uint16_t WordSum(const Bytes& bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += i % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  }
  return static_cast<std::uint16_t>(sum);
}

inline Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline void WriteAll(const fs::path& path, const Bytes& bytes) {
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

// Bytes written over the original, at `at`; a place past the end extends the
// file with zero bytes up to it.
struct Change {
  std::size_t at;
  Bytes bytes;
};

inline Bytes Applied(Bytes bytes, const std::optional<Change>& change) {
  if (!change) return bytes;
  const std::size_t end = change->at + change->bytes.size();
  if (bytes.size() < end) bytes.resize(end, 0);
  std::copy(change->bytes.begin(), change->bytes.end(), bytes.begin() + change->at);
  return bytes;
}

// The checksum word aside, for comparing files whose word may differ.
inline Bytes WithoutChecksumWord(Bytes bytes) {
  if (bytes.size() >= 20) bytes[18] = bytes[19] = 0;
  return bytes;
}

// A DOS executable's signature, "MZ" or "ZM": only such a file has a
// checksum word.
inline bool IsExecutable(const Bytes& bytes) {
  return bytes.size() >= 2 && ((bytes[0] == 'M' && bytes[1] == 'Z') ||
                               (bytes[0] == 'Z' && bytes[1] == 'M'));
}

// A completed run: `change` in place. In an executable nothing else changed
// but the checksum word, and that keeps the file's word sum; in any other
// file nothing else changed at all.
inline void ExpectCompletedPatch(const Bytes& before, const Bytes& after,
                                 const std::optional<Change>& change) {
  const bool executable = IsExecutable(before);
  const auto aside = [&](const Bytes& bytes) {
    return executable ? WithoutChecksumWord(bytes) : bytes;
  };
  const Bytes expected = aside(Applied(before, change));
  const Bytes actual = aside(after);
  ASSERT_EQ(actual.size(), expected.size());
  const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin()).first;
  EXPECT_TRUE(differs == actual.end())
      << "at offset " << differs - actual.begin();
  if (executable) {
    EXPECT_EQ(WordSum(after), WordSum(before));
  }
}

inline std::string PatchFile(const std::string& patternLine,
                             const std::string& offsetLine,
                             const std::string& patchLine) {
  return patternLine + "\n" + offsetLine + "\n" + patchLine + "\n";
}

// ---------------------------------------------------------------- full file systems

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
inline void FillUp(const fs::path& filler) {
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::array<char, 4096> block{};
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int lastError = errno;
  close(fd);
  ASSERT_EQ(lastError, ENOSPC);
}


// CI runs as root with every tool installed: a test that would be skipped
// elsewhere fails there instead.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Skips a test that cannot run here, or fails it under CI, where it must.
#define SKIP_OR_FAIL_IN_CI(why)  \
  do {                           \
    if (InCi()) FAIL() << (why); \
    GTEST_SKIP() << (why);       \
  } while (false)
