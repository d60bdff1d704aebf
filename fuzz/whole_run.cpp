// A whole run of the program, its target and patch file cut from one input.
// Every run must keep these, whatever the bytes:
// - it ends with "Patch completed." and status 0, or with the support notice
//   or the usage text and status 1;
// - a run that does not complete leaves the target byte for byte and in
//   length as it was;
// - a completed run changes no byte but at the patch place and, in a DOS
//   executable (a target that began with MZ or ZM), in the checksum word;
//   an executable keeps its word sum.
// Sanitizer reports and crashes are findings too.
//
// Input: one byte choosing the command line, two bytes (low first) giving
// the patch file's length, the patch file, then the target.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/patch.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using harness::ReleaseInterrupts;
using harness::Require;
using harness::WordSum;
using harness::WriteFile;

const std::string_view kSupport =
    "\nContact Tarvik Technical Support if you are unable to determine the\n"
    "cause of this failure and/or need more information concerning this patch.\n";

// A folder for the two files, and standard output caught in memory; set up
// once per process, the folder removed at its end.
struct Workplace {
  harness::OwnFolder own{fs::temp_directory_path(), "patch-fuzz"};
  const fs::path& folder = own.path;
  fs::path target = folder / "target.exe";
  fs::path patchFile = folder / "fix.pat";
  int output = -1;

  Workplace() {
    output = memfd_create("stdout", 0);
    Require(output >= 0 && dup2(output, 1) == 1, "cannot catch standard output");
  }
};

const Workplace& Place() {
  static const Workplace place;
  return place;
}

enum class CommandLine { kNormal, kQuestion, kHelp, kOneArgument, kThreeArguments,
                         kTargetMissing, kPatchFileMissing, kTargetIsFolder };

CommandLine ChooseCommandLine(std::uint8_t selector) {
  constexpr std::array kOthers = {
      CommandLine::kQuestion,      CommandLine::kHelp,
      CommandLine::kOneArgument,   CommandLine::kThreeArguments,
      CommandLine::kTargetMissing, CommandLine::kPatchFileMissing,
      CommandLine::kTargetIsFolder};
  const std::size_t choice = selector % 16;
  return choice < kOthers.size() ? kOthers[choice] : CommandLine::kNormal;
}

bool ShowsUsage(CommandLine line) {
  return line == CommandLine::kQuestion || line == CommandLine::kHelp ||
         line == CommandLine::kOneArgument || line == CommandLine::kThreeArguments;
}

std::vector<std::string> Arguments(CommandLine line, const Workplace& p) {
  const std::string target =
      line == CommandLine::kTargetIsFolder ? p.folder.string() : p.target.string();
  switch (line) {
    case CommandLine::kQuestion: return {"patch", "?", p.patchFile};
    case CommandLine::kHelp: return {"patch", "help", p.patchFile};
    case CommandLine::kOneArgument: return {"patch", target};
    case CommandLine::kThreeArguments: return {"patch", target, p.patchFile, "x"};
    default: return {"patch", target, p.patchFile};
  }
}

// A file as its data extents. Holes read as zeros and are never read, so a
// patch placed 2 GiB past the end costs no more to check than one near it.
struct Extent {
  std::int64_t at;
  Bytes bytes;
};

struct FileView {
  std::int64_t size = 0;
  std::vector<Extent> extents;
};

std::optional<FileView> ReadView(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  Require(fstat(fd, &info) == 0, "cannot stat the target");
  FileView view{info.st_size, {}};
  for (off_t at = 0; at < info.st_size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    Extent extent{data, Bytes(static_cast<std::size_t>(hole - data))};
    Require(pread(fd, extent.bytes.data(), extent.bytes.size(), data) == hole - data,
            "cannot read the target");
    view.extents.push_back(std::move(extent));
    at = hole;
  }
  close(fd);
  return view;
}

// The first `count` bytes of the file, zeros in its holes.
Bytes Prefix(const FileView& view, std::size_t count) {
  Bytes bytes(std::min<std::size_t>(count, static_cast<std::size_t>(view.size)), 0);
  for (const Extent& extent : view.extents) {
    for (std::size_t i = 0; i < extent.bytes.size(); ++i) {
      const auto at = static_cast<std::size_t>(extent.at) + i;
      if (at < bytes.size()) bytes[at] = extent.bytes[i];
    }
  }
  return bytes;
}

bool Unchanged(const std::optional<Bytes>& before, const std::optional<FileView>& after) {
  if (!before || !after) return before.has_value() == after.has_value();
  return after->size == static_cast<std::int64_t>(before->size()) &&
         Prefix(*after, before->size()) == *before;
}

struct Run {
  int status;
  std::string out;
};

Run RunProgram(std::vector<std::string> args, int output) {
  ReleaseInterrupts();
  std::fflush(stdout);
  Require(ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0,
          "cannot reset standard output");
  std::vector<char*> words;
  for (auto& arg : args) words.push_back(arg.data());
  Run run{RunPatch(words), {}};
  std::fflush(stdout);
  const off_t size = lseek(output, 0, SEEK_END);
  run.out.resize(static_cast<std::size_t>(size));
  Require(pread(output, run.out.data(), run.out.size(), 0) == size,
          "cannot read standard output");
  return run;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string_view LineAt(std::string_view text, std::size_t start) {
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? text.npos : end - start);
}

// What the echo shows: "Applying patch P" then "at offset N". P, the patch
// line's text, holds no line feed but perhaps as its last character, so N
// ends either the first line or the second.
struct Echo {
  std::int64_t offset;
  std::size_t patchChars;  // P's characters before its line feed
};

Echo ReadEcho(std::string_view out) {
  constexpr std::string_view kApplying = "Applying patch ";
  constexpr std::string_view kAt = "at offset ";
  Require(out.starts_with(kApplying), "no echo");
  const std::string_view first = LineAt(out, 0);
  const std::string_view second = LineAt(out, first.size() + 1);
  std::string_view number;
  std::size_t patchEnd = first.size();
  if (second.starts_with(kAt)) {
    number = second.substr(kAt.size());
  } else {
    patchEnd = first.rfind(kAt);
    Require(patchEnd != std::string_view::npos, "no offset in the echo");
    number = first.substr(patchEnd + kAt.size());
  }
  return {std::strtoll(std::string(number).c_str(), nullptr, 10),
          patchEnd - kApplying.size()};
}

std::optional<std::int64_t> FoundAt(std::string_view out) {
  constexpr std::string_view kLead = "Pattern found at offset ";
  // No report after it repeats these words; the echo before it might.
  const std::size_t at = out.rfind(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string hex(LineAt(out, at + kLead.size()));
  return static_cast<std::int64_t>(std::strtoull(hex.c_str(), nullptr, 16));
}

std::uint16_t WordSum(const FileView& view) {
  unsigned sum = 0;
  for (const Extent& extent : view.extents) sum += WordSum(extent.bytes, extent.at);
  return static_cast<std::uint16_t>(sum);
}

// The patch place is T = match + offset, as long as the bytes the patch text
// can hold: two characters a byte, a lone last one included. Bytes past the
// old end read as 0, so the gap up to the place must be zeros.
void RequireOnlyPatchPlaceChanged(const Bytes& before, const FileView& after,
                                  std::int64_t found, const Echo& echo) {
  const std::int64_t place = found + echo.offset;
  const auto length = static_cast<std::int64_t>((echo.patchChars + 1) / 2);
  const bool executable = harness::IsExecutable(before);
  const auto mayChange = [&](std::int64_t at) {
    return (executable && (at == 18 || at == 19)) || (at >= place && at < place + length);
  };
  const auto oldSize = static_cast<std::int64_t>(before.size());
  Require(after.size >= oldSize, "the target shrank");
  Require(after.size <= std::max(oldSize, place + length), "the target grew past the patch");
  const Bytes kept = Prefix(after, before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i);
    Require(mayChange(at) || kept[i] == before[i], "a byte changed outside the patch place");
  }
  for (const Extent& extent : after.extents) {
    for (std::size_t i = 0; i < extent.bytes.size(); ++i) {
      const std::int64_t at = extent.at + static_cast<std::int64_t>(i);
      Require(at < oldSize || mayChange(at) || extent.bytes[i] == 0,
              "the gap before the patch place is not zeros");
    }
  }
}

void CheckRun(CommandLine line, const Run& run, const std::optional<Bytes>& before,
              const std::optional<FileView>& after) {
  const bool completed = EndsWith(run.out, "Patch completed.\n");
  Require(completed == (run.status == 0), "status 0 without completion, or not");
  if (ShowsUsage(line)) {
    Require(run.status == 1 && run.out.starts_with("Usage: patch <filename> <patchname>\n") &&
                EndsWith(run.out, "position of byte BB.\n"),
            "the usage text, status 1");
  } else if (!completed) {
    Require(run.status == 1 && EndsWith(run.out, kSupport), "a report, status 1");
  }
  if (!completed) {
    Require(Unchanged(before, after), "a run that did not complete changed the target");
    return;
  }
  const std::optional<std::int64_t> found = FoundAt(run.out);
  Require(found.has_value() && before.has_value() && after.has_value(),
          "completed without a target or a match");
  RequireOnlyPatchPlaceChanged(*before, *after, *found, ReadEcho(run.out));
  if (harness::IsExecutable(*before)) {
    Require(WordSum(*after) == WordSum(*before), "the word sum changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Workplace& p = Place();
  const CommandLine line = ChooseCommandLine(data[0]);
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  const std::size_t patchLength = (data[1] | data[2] << 8) % (rest.size() + 1);

  std::error_code ignored;
  fs::remove(p.target, ignored);
  fs::remove(p.patchFile, ignored);
  std::optional<Bytes> before;
  if (line != CommandLine::kTargetMissing) {
    before = Bytes(rest.begin() + static_cast<std::ptrdiff_t>(patchLength), rest.end());
    WriteFile(p.target, *before);
  }
  if (line != CommandLine::kPatchFileMissing) WriteFile(p.patchFile, rest.first(patchLength));

  const Run run = RunProgram(Arguments(line, p), p.output);
  CheckRun(line, run, before, ReadView(p.target));
  return 0;
}
