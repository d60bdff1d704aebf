// The patch maker on an original and a modified file cut from one input.
// Whatever the bytes, it either refuses, with status 1 and no file left in
// its folder but the two it was given, or writes patch files that patch,
// applied in order, turns the original into the modified file: every byte
// and the length, and for a DOS executable (an original that begins with
// MZ or ZM) every byte but the checksum word and the original's word sum.
// Each patch file is also read by --check's checker, which must find nothing
// suspect in it and say where patch writes what; and so must it, without
// crashing, for the patch file with one byte changed, dropped or added.
// Sanitizer reports and crashes are findings too.
//
// Input: two bytes (low first) giving the original's length, the original,
// then the modified file. Where the second byte's top bit is set, the
// files repeat themselves as real ones do: the original is its bytes over
// and over, up to 8 KiB, and the modified file the same with the bytes
// that follow laid over it, three at a time: an offset (low first) and a
// byte; one or two left over go on its end. A set that the maker does not
// warn of must then have each pattern found once, where it patches.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check/checker.hpp"
#include "cli/mkpatch.hpp"
#include "cli/patch.hpp"
#include "harness.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using harness::ReleaseInterrupts;
using harness::Require;
using harness::WordSum;
using harness::WriteFile;

// Both programs sync what they write: in memory that costs nothing.
fs::path FolderBase() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A folder of the process's own, emptied for each input, and both programs'
// reports on standard output sent to the null device.
struct Workplace {
  harness::OwnFolder own{FolderBase(), "mkpatch-fuzz"};
  const fs::path& folder = own.path;
  Workplace() {
    // Standard error stays open for the fuzzer's own reports.
    Require(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot quiet stdout");
  }
};

const Workplace& Place() {
  static const Workplace place;
  return place;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

Bytes WithoutChecksumWord(Bytes bytes) {
  if (bytes.size() >= 20) bytes[18] = bytes[19] = 0;
  return bytes;
}

int Run(std::vector<std::string> args) {
  ReleaseInterrupts();
  std::vector<char*> words;
  for (auto& arg : args) words.push_back(arg.data());
  const bool maker = args[0] == "mkpatch";
  const int status = maker ? RunMaker(words) : RunPatch(words);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

// The patch files of a run, in the order they apply.
std::vector<fs::path> PatchFiles(const fs::path& folder) {
  if (fs::exists(folder / "FIX.PAT")) return {folder / "FIX.PAT"};
  std::vector<fs::path> files;
  for (int i = 1; fs::exists(folder / ("FIX" + std::to_string(i) + ".PAT")); ++i) {
    files.push_back(folder / ("FIX" + std::to_string(i) + ".PAT"));
  }
  return files;
}

// What the checker makes of a patch file and a target.
struct Checked {
  PatchFileFindings file;
  TargetFindings target;
};

// The checker on one patch file and one target: a set of one.
void CheckTarget(std::FILE* target, const PatchFileFindings& patch, TargetFindings& out) {
  constinit static SetState state;
  static SetMember member;
  out = TargetFindings{};
  member = MemberOf(patch);
  const std::optional<std::int64_t> length = FileLength(target);
  state.threads = SearchThreads(target);
  if (!length || !StartSet(state, target, *length, std::span(&member, 1))) {
    out.readable = false;
    return;
  }
  CheckMember(state, std::span(&member, 1), 0, out);
}

Checked Check(const fs::path& patchFile, const fs::path& target) {
  Checked checked;
  const FilePtr text = OpenToRead(patchFile.c_str());
  Require(text != nullptr, "cannot open a patch file");
  ReadForCheck(text.get(), checked.file);
  if (!checked.file.usable) return checked;
  const FilePtr bytes = OpenToRead(target.c_str());
  Require(bytes != nullptr, "cannot open the target");
  CheckTarget(bytes.get(), checked.file, checked.target);
  return checked;
}

// Applies the patch file to the target, as the checker says patch would:
// where it applies, its bytes at its place and, in an executable, the word
// it said, the rest as it was; elsewhere refused, the target unchanged.
void ApplyAsChecked(const fs::path& patchFile, const fs::path& target, const Checked& c) {
  const Bytes before = ReadFile(target);
  const int status = Run({"patch", target.string(), patchFile.string()});
  const Bytes after = ReadFile(target);
  if (!c.file.usable || !c.target.applies()) {
    Require(status == 1, "patch applied what the checker says it refuses");
    Require(after == before, "a refused patch changed the target");
    return;
  }
  Require(status == 0, "patch refused what the checker says it applies");
  Bytes expected = before;
  const auto place = static_cast<std::size_t>(c.target.place);
  if (expected.size() < place + c.file.patchLength) expected.resize(place + c.file.patchLength, 0);
  std::copy_n(c.file.patch.begin(), c.file.patchLength, expected.begin() + place);
  if (c.target.executable) {
    Require(c.target.wordAfter.has_value(), "no word for an executable");
    expected[18] = static_cast<unsigned char>(*c.target.wordAfter & 0xFF);
    expected[19] = static_cast<unsigned char>(*c.target.wordAfter >> 8);
  }
  Require(after == expected, "patch wrote otherwise than the checker said");
}

// The patch file with one byte changed, dropped or added, as `seed` picks,
// checked and applied to a copy of the target.
void CheckMutated(const fs::path& patchFile, const fs::path& target, std::uint32_t seed) {
  Bytes text = ReadFile(patchFile);
  if (text.empty()) return;
  const std::size_t at = seed % text.size();
  const auto byte = static_cast<unsigned char>(seed >> 8);
  switch ((seed >> 16) % 3) {
    case 0: text[at] = byte; break;
    case 1: text.erase(text.begin() + static_cast<std::ptrdiff_t>(at)); break;
    default: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
  }
  const fs::path mutated = patchFile.parent_path() / "MUT.PAT";
  const fs::path copy = target.parent_path() / "MUT.BIN";
  WriteFile(mutated, text);
  harness::CopyFile(target, copy);
  ApplyAsChecked(mutated, copy, Check(mutated, copy));
  fs::remove(mutated);
  fs::remove(copy);
}

}  // namespace

// The repeating pair: `unit` over and over, and the edits laid over it.
std::pair<Bytes, Bytes> Repeating(std::span<const std::uint8_t> unit,
                                  std::span<const std::uint8_t> edits) {
  constexpr std::size_t kMost = std::size_t{8} << 10;
  Bytes original;
  for (std::size_t i = 0; !unit.empty() && i < kMost; ++i) original.push_back(unit[i % unit.size()]);
  Bytes modified = original;
  std::size_t e = 0;
  for (; e + 3 <= edits.size() && !modified.empty(); e += 3) {
    modified[(edits[e] | edits[e + 1] << 8) % modified.size()] = edits[e + 2];
  }
  modified.insert(modified.end(), edits.begin() + static_cast<std::ptrdiff_t>(e), edits.end());
  return {original, modified};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Workplace& p = Place();
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const bool repeating = (data[1] & 0x80) != 0;
  const std::size_t originalLength = (data[0] | (data[1] & 0x7F) << 8) % (rest.size() + 1);
  for (const auto& entry : fs::directory_iterator(p.folder)) fs::remove(entry.path());
  const fs::path original = p.folder / "ORIG.BIN";
  const fs::path modified = p.folder / "MOD.BIN";
  if (repeating) {
    const auto [a, b] = Repeating(rest.first(originalLength), rest.subspan(originalLength));
    WriteFile(original, a);
    WriteFile(modified, b);
  } else {
    WriteFile(original, rest.first(originalLength));
    WriteFile(modified, rest.subspan(originalLength));
  }
  const std::set<std::string> given = Names(p.folder);

  // The report, for its warnings, kept outside the folder.
  const fs::path report = p.folder.string() + ".report";
  Require(std::freopen(report.c_str(), "w", stdout) != nullptr, "cannot keep the report");
  const int status = Run({"mkpatch", original, modified, (p.folder / "FIX.PAT").string()});
  Require(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot quiet stdout");
  const Bytes said = ReadFile(report);
  const std::string text(said.begin(), said.end());
  const bool warned = text.find("would patch again") != std::string::npos;
  const bool foundAgain = text.find("is found again") != std::string::npos;
  Require(status == 0 || status == 1, "a status other than 0 and 1");
  if (status == 1) {
    Require(Names(p.folder) == given, "a refusal left a file behind");
    return 0;
  }
  const std::vector<fs::path> files = PatchFiles(p.folder);
  Require(!files.empty(), "completed without a patch file");
  Require(Names(p.folder).size() == given.size() + files.size(), "a stray file was left");

  const fs::path target = p.folder / "T.BIN";
  harness::CopyFile(original, target);
  std::uint32_t seed = 0;
  for (const std::uint8_t b : rest) seed = seed * 31 + b;
  for (const fs::path& file : files) {
    CheckMutated(file, target, seed);
    seed = seed * 1103515245 + 12345;
    const Checked checked = Check(file, target);
    Require(checked.file.usable && checked.file.count == 0, "a made patch file is suspect");
    Require(checked.target.applies(), "the checker would not apply it");
    Require(foundAgain || !checked.target.second, "a pattern is found twice, with no warning");
    ApplyAsChecked(file, target, checked);
  }
  const Bytes before = ReadFile(original);
  const Bytes after = ReadFile(target);
  // The set run again finds none of its patterns, unless the report warned.
  if (!warned) {
    for (const fs::path& file : files) {
      Require(Run({"patch", target.string(), file.string()}) == 1, "a set run twice patched again");
    }
    Require(ReadFile(target) == after, "a set run twice changed the file");
  }
  const Bytes wanted = ReadFile(modified);
  Require(after.size() == wanted.size(), "the patched file's length is not the modified one's");
  if (!harness::IsExecutable(before)) {
    Require(after == wanted, "the patched file is not the modified one");
    return 0;
  }
  Require(WithoutChecksumWord(after) == WithoutChecksumWord(wanted),
          "the patched file is not the modified one");
  Require(WordSum(after) == WordSum(before), "the word sum changed");
  return 0;
}
