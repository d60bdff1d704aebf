#include "platform.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

bool IsDirectory(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

FilePtr OpenTarget(const char* name) {
  // "r+" is the one mode that needs the file to exist and keeps its bytes.
  FilePtr file(std::fopen(name, "rb+"));
  if (file && IsDirectory(file.get())) file.reset();
  return file;
}

FilePtr OpenPatchFile(const char* name) {
  FilePtr file(std::fopen(name, "rb"));
  if (file && IsDirectory(file.get())) file.reset();
  return file;
}

#ifdef _WIN32

bool SeekTo(std::FILE* file, std::int64_t position) {
  return _fseeki64(file, position, SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return _ftelli64(file); }

// Standard output is text, so every line feed leaves as CR LF whatever mode
// the C runtime was set to start in. There is no SIGPIPE to ignore: a write
// to a pipe whose reader has gone just fails. A missing standard handle
// still holds its descriptor in the C runtime, with no handle behind it, so a
// file opened later can never become standard output: nothing to reopen.
void GuardStandardStreams() {
  const int out = _fileno(stdout);
  if (out >= 0) _setmode(out, _O_TEXT);
}

#else

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

void GuardStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}

#endif
