#include "cli/tool_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> toolCommand;

constexpr uid_t kNobody = 65534;

constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;

// The user nobody may not reach the build folder (a clone inside root's own
// 0700 home, say), so it runs a copy of the tool's program, the last word of
// the command that names a file, in a folder of its own.
struct ReachableCopy {
  fs::path folder;
  std::vector<std::string> command = toolCommand;

  ReachableCopy() {
    const auto program = std::find_if(command.rbegin(), command.rend(), [](const auto& word) {
      std::error_code ignored;
      return fs::is_regular_file(word, ignored);
    });
    if (program == command.rend()) return;
    std::string templ = (fs::temp_directory_path() / "patch-tool-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    folder = templ;
    fs::permissions(folder, kOpenToAll);
    const fs::path copy = folder / fs::path(*program).filename();
    fs::copy_file(*program, copy);
    fs::permissions(copy, kOpenToAll);
    *program = copy.string();
  }
  ~ReachableCopy() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
};

const std::vector<std::string>& CommandFor(const RunOptions& options) {
  if (!options.unprivileged || geteuid() != 0) return toolCommand;
  static const ReachableCopy copy;
  return copy.command;
}

void DropPrivileges() {
  if (geteuid() != 0) return;
  const gid_t group = kNobody;
  if (setgroups(1, &group) != 0 || setgid(kNobody) != 0 ||
      setuid(kNobody) != 0) {
    _exit(127);
  }
}

// In the child, which may share the process with other threads: only system
// calls from here on, the command made ready before the fork.
[[noreturn]] void StartChild(const std::filesystem::path& folder, char* const* argv,
                             const RunOptions& options, int outWrite, int errWrite) {
  std::signal(SIGPIPE, SIG_DFL);  // the tool itself must ignore it
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, 0);
  dup2(errWrite, 2);
  if (options.stdoutMode == Stdout::kClosed) {
    close(1);
  } else {
    dup2(outWrite, 1);
  }
  if (chdir(folder.c_str()) != 0) _exit(127);
  if (options.unprivileged) DropPrivileges();
  if (options.fileSizeLimit) {
    const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    std::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
  }
  // Leave no stray descriptor open above the standard three.
  for (int fd = 3; fd < 256; ++fd) close(fd);
  execvp(argv[0], argv);
  _exit(127);
}

// The signal a run is to get, and when.
struct Alarm {
  pid_t child = -1;
  int signal = 0;
  std::chrono::steady_clock::time_point when;
};

// Waits for either pipe to have something, or for the alarm; sends the
// alarm's signal once it is due.
void WaitForOutput(std::array<pollfd, 2>& fds, Alarm& alarm) {
  timespec wait{};
  const timespec* timeout = nullptr;
  if (alarm.signal != 0) {
    const auto left = std::max(alarm.when - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timeout = &wait;
  }
  if (ppoll(fds.data(), fds.size(), timeout, nullptr) == 0 && alarm.signal != 0) {
    kill(alarm.child, alarm.signal);  // not yet reaped, so still this child
    alarm.signal = 0;
  }
}

// Reads both pipes to their ends, whichever the child fills first.
void Drain(int outRead, int errRead, Alarm alarm, ToolRun* run) {
  std::array<pollfd, 2> fds{{{outRead, POLLIN, 0}, {errRead, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run->out, &run->err};
  int open = 0;
  for (auto& fd : fds) open += fd.fd >= 0 ? 1 : 0;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    for (auto& fd : fds) fd.revents = 0;
    WaitForOutput(fds, alarm);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::vector<std::string> CommandWords(const std::string& commandLine) {
  std::vector<std::string> command;
  std::istringstream words(commandLine);
  for (std::string word; words >> word;) command.push_back(word);
  return command;
}

void SetToolCommand(const std::string& commandLine) { toolCommand = CommandWords(commandLine); }

const std::vector<std::string>& ToolCommand() { return toolCommand; }

bool CanRunUnprivileged() {
  if (geteuid() != 0) return true;
  const pid_t child = fork();
  if (child == 0) {
    DropPrivileges();
    _exit(getuid() == kNobody ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ToolRun RunTool(const std::filesystem::path& folder,
                const std::vector<std::string>& args, const RunOptions& options) {
  if (toolCommand.empty()) throw std::runtime_error("no tool command set");
  return RunCommand(CommandFor(options), folder, args, options);
}

ToolRun RunCommand(const std::vector<std::string>& command, const std::filesystem::path& folder,
                   const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> words = options.wrapper;
  words.insert(words.end(), command.begin(), command.end());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Close-on-exec, so that a child started by another thread at the same
  // time does not keep this run's pipes open.
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.stdoutMode == Stdout::kBrokenPipe) {
    close(out[0]);  // the reader is gone before the tool writes a byte
    out[0] = -1;
  }
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) StartChild(folder, argv.data(), options, out[1], err[1]);

  close(out[1]);
  close(err[1]);
  ToolRun run;
  Drain(out[0], err[0],
        {child, options.signal, std::chrono::steady_clock::now() + options.signalAfter},
        &run);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}
