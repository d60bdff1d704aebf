// Runs the built tool as a child process in a folder of its own and collects
// what it printed and its exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ToolRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

enum class Stdout {
  kPipe,        // read by the test
  kClosed,      // descriptor 1 closed before the tool starts
  kBrokenPipe,  // a pipe whose reader has already gone
};

struct RunOptions {
  Stdout stdoutMode = Stdout::kPipe;
  bool unprivileged = false;  // as root, drop to an ordinary user first
  // A limit on the size of any file the tool writes, with SIGXFSZ ignored so
  // that a write past it fails instead of killing the process.
  std::optional<std::uint64_t> fileSizeLimit = std::nullopt;
  // Words that go before the tool's command, such as a tracer's.
  std::vector<std::string> wrapper = {};
  // A signal sent to the tool this long after it was started, unless it has
  // ended by then.
  int signal = 0;
  std::chrono::microseconds signalAfter{0};
};

// The command that runs the tool: a program and any leading arguments, for
// instance an emulator and the tool's path.
void SetToolCommand(const std::string& commandLine);
const std::vector<std::string>& ToolCommand();

// Whether RunOptions::unprivileged can be honoured here: true when not root,
// or when root can drop to the user nobody. That user runs a copy of the
// tool in a folder it can reach, wherever the build folder is.
bool CanRunUnprivileged();

// Safe to call from several threads at once.
ToolRun RunTool(const std::filesystem::path& folder,
                const std::vector<std::string>& args,
                const RunOptions& options = {});

// The same with a command of the caller's, for tests that run two tools.
// RunOptions::unprivileged is not honoured.
ToolRun RunCommand(const std::vector<std::string>& command, const std::filesystem::path& folder,
                   const std::vector<std::string>& args, const RunOptions& options = {});

// The path of a program on PATH, if there is one.
std::optional<std::string> FindProgram(const std::string& name);

// Splits a command line at spaces, as --tool= takes it.
std::vector<std::string> CommandWords(const std::string& commandLine);
