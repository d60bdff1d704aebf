#include "platform.hpp"

#include <csignal>

#include <sys/stat.h>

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

void IgnoreBrokenPipes() {}

#else

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

#endif
