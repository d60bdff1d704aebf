/*
 * Runs the command-line tool in a child process and collects its output, error text and exit
 * status. SetToolCommand has to store the command first; RunTool then forks, the child sets up its
 * descriptors, folder, rights and limits before exec, and the parent drains both pipes before
 * reaping it. An empty command, or a pipe or fork that fails, throws, while a failed step that the
 * child checks ends it with status 127.
 */
#include "tool_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <sstream>
#include <stdexcept>

namespace {

std::vector<std::string> toolCommand;

constexpr uid_t kNobody = 65534;

// Called only in a forked child, since a process cannot take root back after setuid. The user
// changes last: without root, the group calls would fail. A process not run as root is left as it
// is.
void DropPrivileges() {
  if (geteuid() != 0) return;
  const gid_t group = kNobody;
  if (setgroups(1, &group) != 0 || setgid(kNobody) != 0 ||
      setuid(kNobody) != 0) {
    _exit(127);
  }
}

// In the child: set up its standard streams and run the tool.
[[noreturn]] void StartChild(const std::filesystem::path& folder,
                             const std::vector<std::string>& args,
                             const RunOptions& options, int outWrite,
                             int errWrite) {
  std::signal(SIGPIPE, SIG_DFL);  // the tool itself must ignore it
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
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the tool.
  if (options.fileSizeLimit) {
    const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    std::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
  }

  std::vector<char*> argv;
  for (const auto& word : toolCommand) argv.push_back(const_cast<char*>(word.c_str()));
  for (const auto& word : args) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // Leave no stray descriptor open above the standard three.
  for (int fd = 3; fd < 256; ++fd) close(fd);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Reads both pipes to their ends, whichever the child fills first.
void Drain(int outRead, int errRead, ToolRun* run) {
  std::array<pollfd, 2> fds{{{outRead, POLLIN, 0}, {errRead, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run->out, &run->err};
  int open = 0;
  // Poll ignores negative descriptors, so a broken-pipe run's -1 is neither counted nor waited
  // for.
  for (auto& fd : fds) open += fd.fd >= 0 ? 1 : 0;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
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

void SetToolCommand(const std::string& commandLine) {
  // Splits at white space only; quotes have no special meaning.
  toolCommand.clear();
  std::istringstream words(commandLine);
  for (std::string word; words >> word;) toolCommand.push_back(word);
}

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
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.stdoutMode == Stdout::kBrokenPipe) {
    close(out[0]);  // the reader is gone before the tool writes a byte
    out[0] = -1;
  }
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) StartChild(folder, args, options, out[1], err[1]);

  // While the parent held these write ends, neither pipe would reach its end and Drain would not
  // return.
  close(out[1]);
  close(err[1]);
  ToolRun run;
  // Draining comes before waitpid: a tool blocked on a full pipe would never exit.
  Drain(out[0], err[0], &run);
  int status = 0;
  waitpid(child, &status, 0);
  // A tool killed by a signal has no exit status and gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
