#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#if defined(PATCH_DOS)
#include "dos/dos.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>
#elif !defined(PATCH_DOS)
#include <sys/file.h>
#include <unistd.h>

#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif
#endif

namespace {

// Moves `bytes` at `position` in as many calls of `once` as the system
// needs; `once` moves some bytes from the start of what it is given and
// says how many, 0 on an error or at the end of the file. Gives how many
// moved in all.
template <typename Byte, typename Once>
std::size_t MoveAll(std::span<Byte> bytes, std::int64_t position, Once once) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t moved =
        once(bytes.subspan(done), position + static_cast<std::int64_t>(done));
    if (moved == 0) break;
    done += moved;
  }
  return done;
}

}  // namespace

#if !defined(_WIN32)

// The names are the bytes the user gave, in whatever encoding the system's
// file names use, and are shown as those same bytes.
std::span<char* const> CommandLineWords(int argc, char* argv[]) {
  return {argv, static_cast<std::size_t>(argc)};
}

void PrintName(std::string_view name) {
  std::fwrite(name.data(), 1, name.size(), stdout);
}

#endif

#if defined(PATCH_DOS)

namespace {

dos::Handle HandleOf(std::FILE* file) { return static_cast<dos::Handle>(fileno(file)); }

// DOS has no positional calls: `call` runs with the handle moved to
// `position`, and the handle is put back where the stream left it. Gives
// the call's own failure value when a seek fails.
template <typename Call>
auto WithHandleAt(std::FILE* file, std::int64_t position, Call call) {
  using Result = decltype(call(dos::Handle{}));
  const dos::Handle handle = HandleOf(file);
  const auto here = dos::Seek(handle, 0, dos::Origin::kCurrent);
  if (!here || position < 0 || position > dos::kLargestPosition ||
      !dos::Seek(handle, static_cast<std::int32_t>(position), dos::Origin::kStart)) {
    return Result{};
  }
  const Result result = call(handle);
  if (!dos::Seek(handle, static_cast<std::int32_t>(*here), dos::Origin::kStart)) {
    return Result{};
  }
  return result;
}

std::uint16_t TransferSize(std::size_t bytes) {
  return static_cast<std::uint16_t>(std::min(bytes, dos::kLargestTransfer));
}

}  // namespace

FilePtr OpenTarget(const char* name) {
  return FilePtr(OpenStream(name, dos::kReadWrite | dos::kDenyWrite));
}

// Opening the target denied other programs' writes to it: that is DOS's
// lock, where SHARE (or a network redirector) provides one.
void LockTarget(std::FILE*) {}

FilePtr OpenPatchFile(const char* name) {
  return FilePtr(OpenStream(name, dos::kReadOnly | dos::kDenyNone));
}

bool SeekTo(std::FILE* file, std::int64_t position) {
  return position >= 0 && position <= dos::kLargestPosition &&
         std::fseek(file, static_cast<long>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return std::ftell(file); }

std::size_t ReadAt(std::FILE* file, std::int64_t position,
                   std::span<unsigned char> bytes) {
  return MoveAll(bytes, position, [file](std::span<unsigned char> part, std::int64_t at) {
    return WithHandleAt(file, at, [part](dos::Handle handle) -> std::size_t {
      return dos::Read(handle, part.data(), TransferSize(part.size())).value_or(0);
    });
  });
}

// The last byte DOS can place is at 2 GiB - 1.
bool WriteAt(std::FILE* file, std::int64_t position,
             std::span<const unsigned char> bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (position < 0 || position > dos::kLargestPosition + 1 - size) return false;
  return MoveAll(bytes, position,
                 [file](std::span<const unsigned char> part, std::int64_t at) {
                   return WithHandleAt(file, at, [part](dos::Handle handle) -> std::size_t {
                     return dos::Write(handle, part.data(), TransferSize(part.size()))
                         .value_or(0);
                   });
                 }) == bytes.size();
}

std::optional<std::int64_t> FileLength(std::FILE* file) {
  const auto end = WithHandleAt(file, 0, [](dos::Handle handle) {
    return dos::Seek(handle, 0, dos::Origin::kEnd);
  });
  if (!end) return std::nullopt;
  return *end;
}

// A write of no bytes sets the end of the file where the handle is.
bool SetFileLength(std::FILE* file, std::int64_t length) {
  return WithHandleAt(file, length, [](dos::Handle handle) {
    return dos::Write(handle, nullptr, 0).has_value();
  });
}

bool SyncFile(std::FILE* file) { return dos::Commit(HandleOf(file)); }

std::size_t ConcurrentReads(std::FILE*) { return 1; }

void HoldInterrupts() {
  dos::SetVector(0x23, IgnoreBreak);
  dos::SetVector(0x24, FailCriticalError);
}

// DOS gives every program its standard handles, and standard output's
// stream writes CR LF itself: there is nothing to set up.
void GuardStandardStreams() {}

#else

namespace {

bool IsDirectory(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

// The stream for a name from CommandLineWords; a directory gives null.
FilePtr OpenByName(const char* name, const char* mode);

}  // namespace

FilePtr OpenTarget(const char* name) {
  // "r+" is the one mode that needs the file to exist and keeps its bytes.
  return OpenByName(name, "rb+");
}

FilePtr OpenPatchFile(const char* name) { return OpenByName(name, "rb"); }

#if defined(_WIN32)

namespace {

bool IsSurrogate(std::uint32_t unit, std::uint32_t first) {
  return unit >= first && unit < first + 0x400;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  const auto put = [&out](std::uint32_t byte) { out += static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
    return;
  }
  if (code < 0x800) {
    put(0xC0 | code >> 6);
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3F));
  } else {
    put(0xF0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3F));
    put(0x80 | (code >> 6 & 0x3F));
  }
  put(0x80 | (code & 0x3F));
}

// `unpaired` stands for an unpaired surrogate, or 0 to keep its own value.
std::string Utf8FromWide(std::wstring_view wide, std::uint32_t unpaired) {
  std::string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t code = wide[i];
    if (IsSurrogate(code, 0xD800) && i + 1 < wide.size() && IsSurrogate(wide[i + 1], 0xDC00)) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (IsSurrogate(code, 0xD800) || IsSurrogate(code, 0xDC00)) {
      code = unpaired != 0 ? unpaired : code;
    }
    AppendUtf8(out, code);
  }
  return out;
}

}  // namespace

std::string NameFromWide(std::wstring_view wide) { return Utf8FromWide(wide, 0); }

// Undoes NameFromWide. Bytes it would never give still decode to something,
// within the name's bounds, and that name then fails to open.
std::wstring WideFromName(std::string_view name) {
  std::wstring wide;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i++]);
    const std::size_t extra = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    std::uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (std::size_t k = 0; k < extra && i < name.size(); ++k) {
      code = code << 6 | (static_cast<unsigned char>(name[i++]) & 0x3F);
    }
    if (code > 0x10FFFF) code = 0xFFFD;
    if (code >= 0x10000) {
      wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      code = 0xDC00 + (code & 0x3FF);
    }
    wide += static_cast<wchar_t>(code);
  }
  return wide;
}

std::string ShownName(std::string_view name) {
  return Utf8FromWide(WideFromName(name), 0xFFFD);
}

namespace {

FilePtr OpenByName(const char* name, const char* mode) {
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  FilePtr file(_wfopen(WideFromName(name).c_str(), wideMode.c_str()));
  if (file && IsDirectory(file.get())) file.reset();
  return file;
}

// The words as the system splits its UTF-16 command line; the C runtime's
// own argv has been through the ANSI code page, which drops whatever
// characters it lacks. Held to the end of the run.
std::vector<std::string> words;
std::vector<char*> wordStarts;

}  // namespace

std::span<char* const> CommandLineWords(int argc, char* argv[]) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, static_cast<std::size_t>(argc)};
  words.clear();
  wordStarts.clear();
  for (int i = 0; i < count; ++i) words.push_back(NameFromWide(wide[i]));
  LocalFree(wide);
  for (auto& word : words) wordStarts.push_back(word.data());
  return wordStarts;
}

namespace {

HANDLE HandleOf(std::FILE* file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// A read or write at a given offset through a synchronous handle.
OVERLAPPED At(std::int64_t position) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(position) >> 32);
  return at;
}

constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

// Ctrl-C and Ctrl-Break are dropped. Closing the console, logging off and
// shutting down end the process once this returns, or a few seconds after
// the event whatever it does, so it waits: the run ends first.
BOOL WINAPI HoldBack(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  for (;;) Sleep(INFINITE);
}

}  // namespace

void LockTarget(std::FILE* file) {
  // The whole of any length; a synchronous handle waits for it.
  OVERLAPPED whole{};
  LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
}

bool SeekTo(std::FILE* file, std::int64_t position) {
  return _fseeki64(file, position, SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return _ftelli64(file); }

std::size_t ReadAt(std::FILE* file, std::int64_t position,
                   std::span<unsigned char> bytes) {
  return MoveAll(bytes, position, [file](std::span<unsigned char> part, std::int64_t at) {
    OVERLAPPED where = At(at);
    DWORD moved = 0;
    const auto want = static_cast<DWORD>(std::min(part.size(), kLargestTransfer));
    return ReadFile(HandleOf(file), part.data(), want, &moved, &where) ? moved : DWORD{0};
  });
}

bool WriteAt(std::FILE* file, std::int64_t position,
             std::span<const unsigned char> bytes) {
  return MoveAll(bytes, position,
                 [file](std::span<const unsigned char> part, std::int64_t at) {
                   OVERLAPPED where = At(at);
                   DWORD moved = 0;
                   const auto want = static_cast<DWORD>(std::min(part.size(), kLargestTransfer));
                   return WriteFile(HandleOf(file), part.data(), want, &moved, &where)
                              ? moved
                              : DWORD{0};
                 }) == bytes.size();
}

std::optional<std::int64_t> FileLength(std::FILE* file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(HandleOf(file), &size)) return std::nullopt;
  return size.QuadPart;
}

bool SetFileLength(std::FILE* file, std::int64_t length) {
  LARGE_INTEGER end{};
  end.QuadPart = length;
  const HANDLE handle = HandleOf(file);
  return SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

bool SyncFile(std::FILE* file) { return FlushFileBuffers(HandleOf(file)) != 0; }

// The target's handle is synchronous, and the system serves the reads of
// one such handle one at a time, offsets or not. A second handle would read
// in parallel, but the run's exclusive lock bars every other handle from the
// file, this process's own included.
std::size_t ConcurrentReads(std::FILE*) { return 1; }

void HoldInterrupts() { SetConsoleCtrlHandler(HoldBack, TRUE); }

// Standard output is text, so every line feed leaves as CR LF whatever mode
// the C runtime was set to start in. There is no SIGPIPE to ignore: a write
// to a pipe whose reader has gone just fails. A missing standard handle
// still holds its descriptor in the C runtime, with no handle behind it, so a
// file opened later can never become standard output: nothing to reopen.
void GuardStandardStreams() {
  const int out = _fileno(stdout);
  if (out >= 0) _setmode(out, _O_TEXT);
}

void PrintName(std::string_view name) {
  const HANDLE out = HandleOf(stdout);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // What the stream holds goes first, so the lines stay in order.
    std::fflush(stdout);
    const std::wstring wide = WideFromName(name);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const std::string shown = ShownName(name);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

#else

static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets");

namespace {

FilePtr OpenByName(const char* name, const char* mode) {
  FilePtr file(std::fopen(name, mode));
  if (file && IsDirectory(file.get())) file.reset();
  return file;
}

}  // namespace

void LockTarget(std::FILE* file) {
  // Any other failure means the file system has no locks to give.
  while (flock(fileno(file), LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

namespace {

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
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    return 1;
  }
#if defined(__linux__)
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

#endif

#endif  // PATCH_DOS
