// The POSIX host: Linux on every processor, and any other Unix.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/interrupt_end.hpp"
#include "platform/move_all.hpp"
#include "platform/platform.hpp"

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

namespace {

bool IsDirectory(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

// Opened without waiting, as a FIFO's open would for its other end; reads
// then wait for data again, as on any file.
FilePtr OpenByName(const char* name, int flags, const char* mode) {
  int fd = -1;
  do {
    fd = open(name, flags | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  const int status = fcntl(fd, F_GETFL);
  FilePtr file;
  if (status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != -1) {
    file.reset(fdopen(fd, mode));
  }
  if (!file) {
    close(fd);
    return nullptr;
  }
  if (IsDirectory(file.get())) file.reset();
  return file;
}

// One call of pread or pwrite, repeated when a signal interrupts it.
template <typename Call>
std::size_t Retried(Call call) {
  for (;;) {
    const ssize_t moved = call();
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

FilePtr OpenTarget(const char* name) {
  FilePtr file = OpenByName(name, O_RDWR, "rb+");
  if (file && !HoldsBytesAtPositions(file.get())) file.reset();
  return file;
}

bool HoldsBytesAtPositions(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

void LockTarget(std::FILE* file) {
  // Any other failure means the file system has no locks to give.
  while (flock(fileno(file), LOCK_EX) != 0 && errno == EINTR) {
  }
}

FilePtr OpenToRead(const char* name) { return OpenByName(name, O_RDONLY, "rb"); }

NameHolds WhatIsAt(const char* name) {
  struct stat info {};
  if (lstat(name, &info) != 0) return errno == ENOENT ? NameHolds::kNothing : NameHolds::kUnusable;
  return S_ISREG(info.st_mode) ? NameHolds::kFile : NameHolds::kOther;
}

FilePtr CreateNewFile(const char* name, bool* existed) {
  *existed = false;
  int fd = -1;
  do {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *existed = errno == EEXIST;
    return nullptr;
  }
  FilePtr file(fdopen(fd, "wb"));
  if (!file) {
    // The name was made by this call: it goes with the failure.
    const int why = errno;
    close(fd);
    unlink(name);
    errno = why;
  }
  return file;
}

bool RenameOver(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool RemoveFile(const char* name) { return unlink(name) == 0; }

Linked LinkFile(const char* existing, const char* link) {
  if (::link(existing, link) == 0) return Linked::kLinked;
  return errno == EEXIST ? Linked::kTaken : Linked::kNone;
}

// A folder the run may change but not read (mode 0300) cannot be opened to
// be synced; its names still changed, as on a system without the step.
bool SyncFolder(std::string_view folder) {
  const std::string name = std::string(folder) + ".";
  int fd = -1;
  do {
    fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  bool synced = true;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems take no sync of a folder at all.
    synced = errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    break;
  }
  const int why = errno;
  close(fd);
  errno = why;
  return synced;
}

namespace {

// Whether the lock's descriptor still holds the file at its name: the run
// that held the lock removes the file as it lets go.
bool StillNamed(int fd, const char* name) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

// The lock's file made, or opened without following a link that someone
// else put at its name; a lock is any descriptor's.
LockTaken TakeLock(const char* name, bool wait, FilePtr& lock) {
  for (;;) {
    bool existed = false;
    FilePtr file = CreateNewFile(name, &existed);
    if (!file && existed) file = OpenByName(name, O_RDONLY | O_NOFOLLOW, "rb");
    if (!file) return LockTaken::kFailed;
    const int fd = fileno(file.get());
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      errno = EEXIST;
      return LockTaken::kFailed;
    }
    while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EWOULDBLOCK) return LockTaken::kBusy;
      // Any other failure means the file system has no locks to give.
      if (errno != EINTR) break;
    }
    if (StillNamed(fd, name)) {
      lock = std::move(file);
      return LockTaken::kTaken;
    }
  }
}

bool ReleaseLock(const char* name, FilePtr& lock) {
  const bool removed = !lock || unlink(name) == 0;
  lock.reset();
  return removed;
}

bool NameFits(std::string_view) { return true; }

bool IsSameFile(const char* a, const char* b) {
  struct stat first {}, second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

std::size_t ReadAt(std::FILE* file, std::int64_t position,
                   std::span<unsigned char> bytes) {
  return MoveAll(bytes, position, [file](std::span<unsigned char> part, std::int64_t at) {
    return Retried([&] { return pread(fileno(file), part.data(), part.size(), at); });
  });
}

bool WriteAt(std::FILE* file, std::int64_t position,
             std::span<const unsigned char> bytes) {
  return MoveAll(bytes, position,
                 [file](std::span<const unsigned char> part, std::int64_t at) {
                   return Retried(
                       [&] { return pwrite(fileno(file), part.data(), part.size(), at); });
                 }) == bytes.size();
}

// By seeking, which also gives a block device's size; the descriptor's
// position is put back for the stream.
std::optional<std::int64_t> FileLength(std::FILE* file) {
  const int fd = fileno(file);
  const off_t here = lseek(fd, 0, SEEK_CUR);
  const off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
  if (here >= 0) lseek(fd, here, SEEK_SET);
  if (end < 0) return std::nullopt;
  return end;
}

bool SetFileLength(std::FILE* file, std::int64_t length) {
  return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool SyncFile(std::FILE* file) {
  while (fsync(fileno(file)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::size_t ConcurrentReads(std::FILE* file) {
  if (!HoldsBytesAtPositions(file)) return 1;
#if defined(CPU_COUNT)
  // Only the cores this process may run on; taskset and containers give
  // fewer than the machine has.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    return static_cast<std::size_t>(std::max(CPU_COUNT(&usable), 1));
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::string_view SystemReason() { return std::strerror(errno); }

namespace {

constexpr std::array<int, 4> kInterrupts = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
InterruptEnd interruptEnd;

void EndRun(int) {
  interruptEnd.cleanup(interruptEnd.self);
  const std::string_view message = interruptEnd.message;
  const ssize_t written = write(STDERR_FILENO, message.data(), message.size());
  (void)written;
  _exit(1);
}

void MaskInterrupts(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterrupts) sigaddset(&set, signal);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

// A signal that the run was started with ignored (nohup's SIGHUP, a
// background job's SIGINT) stays ignored.
void EndRunOnInterrupt(void (*cleanup)(const void*), const void* self,
                       std::string_view message) {
  interruptEnd = {cleanup, self, message};
  struct sigaction action {};
  action.sa_handler = EndRun;
  sigfillset(&action.sa_mask);
  for (const int signal : kInterrupts) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

// A thread starts with the mask of the thread that starts it: the maker's
// sync threads, started while the run defers, hold interrupts back as it
// does, and the search's threads exist only within a search, never while
// the run defers. So the calling thread's mask stands for the process's.
void DeferInterrupts() { MaskInterrupts(SIG_BLOCK); }
void AllowInterrupts() { MaskInterrupts(SIG_UNBLOCK); }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

std::uint64_t Milliseconds() {
  timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec / 1000000);
}

// Blocked: the signals stay pending and die with the process, which ends
// as it would have without them.
void HoldInterrupts() { MaskInterrupts(SIG_BLOCK); }

// SIGXFSZ ignored: a write past a file-size limit fails with EFBIG, which
// the run reports and undoes like any failed write.
void GuardStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}
