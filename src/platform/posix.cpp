// The POSIX host: Linux on every processor, and any other Unix.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform.hpp"
#include "platform/move_all.hpp"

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

// The names are the bytes the user gave, in whatever encoding the system's
// file names use, and are shown as those same bytes.
std::span<char* const> CommandLineWords(int argc, char* argv[]) {
  return {argv, static_cast<std::size_t>(argc)};
}

void PrintName(std::string_view name, std::FILE* stream) {
  std::fwrite(name.data(), 1, name.size(), stream);
}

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
  if (lstat(name, &info) != 0) return errno == ENOENT ? NameHolds::kNothing : NameHolds::kOther;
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
  if (!file) close(fd);
  return file;
}

bool RenameOver(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool RemoveFile(const char* name) { return unlink(name) == 0; }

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

// Blocked, not ignored: a blocked SIGXFSZ still makes the write that
// crosses a file-size limit fail with EFBIG, which the run then undoes. The
// signals stay pending and die with the process.
void HoldInterrupts() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
    sigaddset(&held, signal);
  }
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

void GuardStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}
