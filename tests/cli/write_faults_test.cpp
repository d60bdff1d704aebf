// A run that fails, is interrupted or meets another run on the same file
// never leaves it half-patched: real faults (full file systems, signals sent
// at the worst moments, runs started at once), each checked on the target's
// bytes and length afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_fixtures.hpp"
#include "cli/tool_runner.hpp"

namespace {

using namespace std::chrono_literals;


// ---------------------------------------------------------------- full file systems

class FullFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (dosTool) {
      GTEST_SKIP() << "DOSBox tells a DOS program that its writes succeeded before the "
                      "host has taken them: on a full disk the run reports completion";
    }
    if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to mount a small file system");
    small_.emplace(space_.folder / "small");
    if (!small_->mounted) {
      SKIP_OR_FAIL_IN_CI(std::string("cannot mount tmpfs: ") + std::strerror(errno));
    }
  }
  fs::path Folder() const { return small_->where; }

 private:
  Workspace space_;
  std::optional<SmallFileSystem> small_;
};

// The target's first 4 KiB, offset 18 included, are a hole; the program's
// bytes follow in a block of their own, and the disk is full. Without the
// signature at its start the file has no checksum word: the patch goes
// into the program's block and the run completes, which it could not if
// it wrote anything into the hole.
TEST_F(FullFileSystem, FileWithoutSignatureGetsNothingWrittenAt18) {
  constexpr std::size_t kHole = 4096;
  const Bytes code = Program();
  {
    std::ofstream file(Folder() / "target.exe", std::ios::binary);
    file.seekp(kHole);  // writing past the end leaves a hole before it
    file.write(reinterpret_cast<const char*>(code.data()),
               static_cast<std::streamsize>(code.size()));
  }
  const Bytes before = ReadAll(Folder() / "target.exe");
  WriteAll(Folder() / "fix.pat", PatchFile("80 FC 01 74", "4", "90 90"));
  FillUp(Folder() / "filler");

  const ToolRun run = RunTool(Folder(), {"target.exe", "fix.pat"});

  EXPECT_EQ(run.out, InLineEnds(Echo("90 90\n", "4", "80 FC 01 74\n") + Found("1020") +
                                kCompleted));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadAll(Folder() / "target.exe"), Applied(before, Change{0x1024, {0x90, 0x90}}));
}

// The patch runs 8 bytes into the target's last, part-used block and 8
// past it, where no block is to be had: the first 8 bytes land, the rest
// fails, and the run puts back the old bytes and the old length.
TEST_F(FullFileSystem, PatchGrowingTheFileFailsPartWay) {
  Bytes target(4090, 0x11);
  const Bytes code = Program();
  std::copy(code.begin(), code.end(), target.begin());
  const Bytes pattern = {0x5A, 0xA5, 0xC3};
  std::copy(pattern.begin(), pattern.end(), target.begin() + 4080);
  WriteAll(Folder() / "target.exe", target);
  const std::string patchLine = HexLine(Sequence(16, 0x40));
  WriteAll(Folder() / "fix.pat", PatchFile(HexLine(pattern), "8", patchLine));
  FillUp(Folder() / "filler");

  const ToolRun run = RunTool(Folder(), {"target.exe", "fix.pat"});

  EXPECT_EQ(run.out, InLineEnds(Echo(patchLine + "\n", "8", HexLine(pattern) + "\n") +
                                Found("ff0") + kPatchWriteFailed));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadAll(Folder() / "target.exe"), target);
}

// ---------------------------------------------------------------- interrupts

// The example patch on the example program, and what a completed run leaves.
struct ExampleRun {
  Workspace space;
  Bytes before = Program();
  ExampleRun() {
    WriteAll(Target(), before);
    WriteAll(space.folder / "fix.pat", kExampleFile);
  }
  fs::path Target() const { return space.folder / "target.exe"; }
  static std::string CompletedOutput() {
    return InLineEnds(Echo(kExamplePatch + "\n", "11", kExamplePattern + "\n") +
                      Found("20") + kCompleted);
  }
  void ExpectCompleted() const {
    ExpectCompletedPatch(before, ReadAll(Target()), Change{0x2B, Bytes(6, 0x90)});
  }
};


// strace sees the tool's own system calls only when the tool is a native
// program, started directly.
class Traced : public testing::Test {
 protected:
  void SetUp() override {
    if (ToolCommand().size() != 1) {
      GTEST_SKIP() << "the tool runs under an emulator, whose system calls strace would see";
    }
    strace_ = FindProgram("strace");
    if (!strace_) SKIP_OR_FAIL_IN_CI("needs strace (apt-get install strace)");
  }
  // LeakSanitizer cannot work under a tracer: a sanitized build of the tool
  // would stop with that instead of running.
  std::vector<std::string> Strace(std::vector<std::string> options) const {
    options.insert(options.begin(),
                   {*strace_, "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"});
    return options;
  }

 private:
  std::optional<std::string> strace_;
};

struct Interrupt {
  int signal;
  const char* name;
  int afterWrite;  // 1: the patch, 2: the checksum word
};

void PrintTo(const Interrupt& interrupt, std::ostream* out) {
  *out << interrupt.name << " after write " << interrupt.afterWrite;
}

class HeldInterrupts : public Traced, public testing::WithParamInterface<Interrupt> {};

// The signal arrives right after the patch or the checksum word has been
// written to the target; the run still completes, with status 0.
TEST_P(HeldInterrupts, RunCompletesWhenSignalledBetweenWrites) {
  const Interrupt& interrupt = GetParam();
  const ExampleRun example;
  RunOptions options;
  options.wrapper =
      Strace({"-o", "/dev/null", "-e", "trace=pwrite64",
              "-e", std::string("inject=pwrite64:signal=") + interrupt.name +
                        ":when=" + std::to_string(interrupt.afterWrite)});

  const ToolRun run = RunTool(example.space.folder, {"target.exe", "fix.pat"}, options);

  EXPECT_EQ(run.signal, 0) << "ended by " << interrupt.name;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, ExampleRun::CompletedOutput());
  EXPECT_EQ(run.err, "");
  example.ExpectCompleted();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HeldInterrupts,
    testing::Values(Interrupt{SIGINT, "SIGINT", 1}, Interrupt{SIGINT, "SIGINT", 2},
                    Interrupt{SIGTERM, "SIGTERM", 1}, Interrupt{SIGTERM, "SIGTERM", 2},
                    Interrupt{SIGHUP, "SIGHUP", 1}, Interrupt{SIGHUP, "SIGHUP", 2}),
    [](const auto& info) {
      return std::string(info.param.name) + "AfterWrite" + std::to_string(info.param.afterWrite);
    });

// A large target: the example program's header, then filler, then its code
// at the very end, so that a run spends most of its time in the search.
Bytes LargeTarget(std::size_t size) {
  Bytes bytes(size, 0x11);
  const Bytes program = Program();
  std::copy(program.begin(), program.begin() + 0x20, bytes.begin());
  std::copy(program.begin() + 0x20, program.begin() + 0x30, bytes.end() - 0x20);
  return bytes;
}

// Signals at random moments, the write stage included: afterwards the
// target is the original or the completed patch, never anything else.
TEST(HeldInterruptsAtRandom, TargetIsOriginalOrCompleted) {
  if (ToolCommand().size() != 1) {
    GTEST_SKIP() << "the tool runs under an emulator, which a signal would reach first";
  }
  const Workspace space;
  const fs::path target = space.folder / "target.exe";
  const Bytes original = LargeTarget(std::size_t{16} << 20);
  const std::size_t place = original.size() - 0x20 + 11;
  WriteAll(space.folder / "fix.pat", kExampleFile);
  WriteAll(target, original);
  const auto start = std::chrono::steady_clock::now();
  const ToolRun calibration = RunTool(space.folder, {"target.exe", "fix.pat"});
  const auto runTime = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(calibration.status, 0) << calibration.out;
  const Bytes completed = ReadAll(target);
  ExpectCompletedPatch(original, completed, Change{place, Bytes(6, 0x90)});
  if (HasFailure()) return;

  std::mt19937 random(20261222);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(runTime * 1.2);
  std::uniform_int_distribution<std::int64_t> moment(0, longest.count());
  int killed = 0;
  for (int i = 0; i < 36; ++i) {
    WriteAll(target, original);
    RunOptions options;
    options.signal = std::array{SIGINT, SIGTERM, SIGHUP}[i % 3];
    options.signalAfter = std::chrono::microseconds(moment(random));
    const ToolRun run = RunTool(space.folder, {"target.exe", "fix.pat"}, options);
    const Bytes after = ReadAll(target);
    if (run.signal == options.signal) {
      ++killed;
      EXPECT_EQ(after, original) << "run " << i << " killed after "
                                 << options.signalAfter.count() << " us";
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(after, completed) << "run " << i;
    }
  }
  RecordProperty("killed_during_search", killed);
}

// ---------------------------------------------------------------- one run at a time

// Sixteen runs at once on one target whose patch replaces its own pattern:
// as if one ran after another, exactly one finds the pattern.
TEST(OneRunAtATime, SixteenRunsAtOnceCompleteOnce) {
  if (dosTool) {
    GTEST_SKIP() << "each DOSBox is a DOS of its own, so no lock or sharing mode "
                    "reaches from one run to another";
  }
  constexpr int kRuns = 16;
  const Workspace space;
  const Bytes original = LargeTarget(std::size_t{32} << 20);
  const std::string patternLine = "80 FC 01 74 02 B4 09 CD";
  WriteAll(space.folder / "fix.pat", PatchFile(patternLine, "0", "90 90 90 90"));
  const std::string echo = Echo("90 90 90 90\n", "0", patternLine + "\n");
  std::ostringstream at;
  at << std::hex << original.size() - 0x20;
  const std::string completedOut = InLineEnds(echo + Found(at.str()) + kCompleted);
  const std::string missingOut = InLineEnds(echo + kMissingPattern);

  for (int round = 0; round < 3; ++round) {
    WriteAll(space.folder / "target.exe", original);
    std::vector<ToolRun> runs(kRuns);
    std::vector<std::thread> threads;
    for (auto& run : runs) {
      threads.emplace_back([&run, &space] {
        run = RunTool(space.folder, {"target.exe", "fix.pat"});
      });
    }
    for (auto& thread : threads) thread.join();

    int completed = 0;
    for (const ToolRun& run : runs) {
      EXPECT_EQ(run.err, "");
      if (run.status == 0) {
        ++completed;
        EXPECT_EQ(run.out, completedOut);
      } else {
        EXPECT_EQ(run.out, missingOut);
      }
    }
    EXPECT_EQ(completed, 1) << "round " << round;
    ExpectCompletedPatch(original, ReadAll(space.folder / "target.exe"),
                         Change{original.size() - 0x20, Bytes(4, 0x90)});
  }
}

// The checksum word's write fails as on a full disk: the patch already
// written is taken back, and the report says which write failed.
TEST_F(Traced, ChecksumWriteFailsAndThePatchIsTakenBack) {
  const ExampleRun example;
  RunOptions options;
  options.wrapper = Strace({"-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                            "inject=pwrite64:error=ENOSPC:when=2"});

  const ToolRun run = RunTool(example.space.folder, {"target.exe", "fix.pat"}, options);

  EXPECT_EQ(run.out, InLineEnds(Echo(kExamplePatch + "\n", "11", kExamplePattern + "\n") +
                                Found("20") + kChecksumWriteFailed));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadAll(example.Target()), example.before);
}

// ---------------------------------------------------------------- durability

// The lines of a trace that hold `call`, by index.
std::vector<std::size_t> LinesWith(const std::vector<std::string>& lines,
                                   const std::string& call) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(call) != std::string::npos) found.push_back(i);
  }
  return found;
}

// The descriptor that both target writes go to is synced after them, and
// only then is "Patch completed." written out.
TEST_F(Traced, TargetIsSyncedBeforeCompletionIsPrinted) {
  const ExampleRun example;
  const Workspace traceSpace;
  const fs::path trace = traceSpace.folder / "trace";
  RunOptions options;
  options.wrapper = Strace({"-s", "4096", "-o", trace.string(), "-e",
                            "trace=pwrite64,write,fsync,fdatasync,sync_file_range"});

  const ToolRun run = RunTool(example.space.folder, {"target.exe", "fix.pat"}, options);
  ASSERT_EQ(run.status, 0) << run.out;
  example.ExpectCompleted();

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string lineText; std::getline(in, lineText);) lines.push_back(lineText);
  const auto writes = LinesWith(lines, "pwrite64(");
  ASSERT_EQ(writes.size(), 2u) << "the patch and the checksum word";
  const std::string& first = lines[writes[0]];
  const std::size_t open = first.find("pwrite64(") + 9;
  const std::string fd = first.substr(open, first.find(',', open) - open);
  const auto syncs = LinesWith(lines, "fsync(" + fd + ")");
  ASSERT_EQ(syncs.size(), 1u) << "the target's descriptor " << fd << " synced once";
  EXPECT_TRUE(lines[syncs[0]].ends_with("= 0")) << lines[syncs[0]];
  const auto completion = LinesWith(lines, "Patch completed.");
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_LT(writes[1], syncs[0]);
  EXPECT_LT(syncs[0], completion[0]);
}

}  // namespace
