// The Windows host: names in UTF-16 wherever the system takes them, the
// target's handle for positional access, sync and lock, and a console
// control handler for the interrupts.

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/interrupt_end.hpp"
#include "platform/move_all.hpp"
#include "platform/platform.hpp"
#include "platform/windows_names.hpp"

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

bool IsDirectory(std::FILE* file) {
  struct stat info {};
  return fstat(_fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

// A stream over a new handle, or null (the handle then closed).
FilePtr StreamOnHandle(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FilePtr file(_fdopen(fd, mode));
  if (!file) _close(fd);
  return file;
}

// Others may read, write and remove the file meanwhile, as on other
// systems: an interrupted maker removes its files even while it reads one.
FilePtr OpenByName(const char* name, bool write) {
  const HANDLE handle = CreateFileW(
      WideFromName(name).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL, nullptr);
  FilePtr file = StreamOnHandle(handle, write ? _O_RDWR : _O_RDONLY, write ? "rb+" : "rb");
  if (file && IsDirectory(file.get())) file.reset();
  return file;
}

// The words as the system splits its UTF-16 command line; the C runtime's
// own argv has been through the ANSI code page, which drops whatever
// characters it lacks. Held to the end of the run.
std::vector<std::string> words;
std::vector<char*> wordStarts;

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

void PrintName(std::string_view name, std::FILE* stream) {
  const HANDLE out = HandleOf(stream);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // What the stream holds goes first, so the lines stay in order.
    std::fflush(stream);
    const std::wstring wide = WideFromName(name);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  const std::string shown = ShownName(name);
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

FilePtr OpenTarget(const char* name) {
  FilePtr file = OpenByName(name, true);
  if (file && !HoldsBytesAtPositions(file.get())) file.reset();
  return file;
}

// A console, NUL, a serial port or a pipe is not a disk file.
bool HoldsBytesAtPositions(std::FILE* file) {
  return GetFileType(HandleOf(file)) == FILE_TYPE_DISK;
}

void LockTarget(std::FILE* file) {
  // The whole of any length; a synchronous handle waits for it.
  OVERLAPPED whole{};
  LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
}

FilePtr OpenToRead(const char* name) { return OpenByName(name, false); }

NameHolds WhatIsAt(const char* name) {
  const HANDLE handle = CreateFileW(
      WideFromName(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: return NameHolds::kNothing;
      case ERROR_FILENAME_EXCED_RANGE:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME: return NameHolds::kUnusable;
      default: return NameHolds::kOther;
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool file = GetFileType(handle) == FILE_TYPE_DISK &&
                    GetFileInformationByHandle(handle, &info) != 0 &&
                    (info.dwFileAttributes &
                     (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(handle);
  return file ? NameHolds::kFile : NameHolds::kOther;
}

FilePtr CreateNewFile(const char* name, bool* existed) {
  *existed = false;
  const HANDLE handle = CreateFileW(WideFromName(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    *existed = why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  FilePtr file = StreamOnHandle(handle, _O_WRONLY, "wb");
  // The name was made by this call: it goes with the failure.
  if (!file) DeleteFileW(WideFromName(name).c_str());
  return file;
}

bool RenameOver(const char* from, const char* to) {
  return MoveFileExW(WideFromName(from).c_str(), WideFromName(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveFile(const char* name) { return DeleteFileW(WideFromName(name).c_str()) != 0; }

Linked LinkFile(const char* existing, const char* link) {
  if (CreateHardLinkW(WideFromName(link).c_str(), WideFromName(existing).c_str(), nullptr)) {
    return Linked::kLinked;
  }
  const DWORD why = GetLastError();
  return why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? Linked::kTaken : Linked::kNone;
}

// Every rename is written through (RenameOver).
bool SyncFolder(std::string_view) { return true; }

// The lock is the file itself, opened by one handle at a time and removed
// by the system as that handle closes, at the run's end or the process's:
// a run that is killed leaves no lock behind. A run that meets the file
// open asks again every 50 ms.
LockTaken TakeLock(const char* name, bool wait, FilePtr& lock) {
  constexpr DWORD kRetryMs = 50;
  const std::wstring wide = WideFromName(name);
  for (;;) {
    const HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      lock = StreamOnHandle(handle, _O_RDWR, "rb+");
      return lock ? LockTaken::kTaken : LockTaken::kFailed;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) return LockTaken::kFailed;
    if (!wait) return LockTaken::kBusy;
    Sleep(kRetryMs);
  }
}

bool ReleaseLock(const char*, FilePtr& lock) {
  lock.reset();
  return true;
}

bool NameFits(std::string_view) { return true; }

namespace {

// The volume and index that name a file, whatever the path.
std::optional<BY_HANDLE_FILE_INFORMATION> Identity(const char* name) {
  const HANDLE handle = CreateFileW(WideFromName(name).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return info;
}

}  // namespace

bool IsSameFile(const char* a, const char* b) {
  const auto first = Identity(a);
  const auto second = Identity(b);
  return first && second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
         first->nFileIndexHigh == second->nFileIndexHigh &&
         first->nFileIndexLow == second->nFileIndexLow;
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

std::string_view SystemReason() {
  static char text[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, GetLastError(), 0, text, sizeof text, nullptr);
  std::string_view reason(text, length);
  // The system's text is a sentence with a full stop and a line end.
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.remove_suffix(1);
  }
  return reason;
}

namespace {

InterruptEnd interruptEnd;
// Held by the run while it changes what the cleanup reads, and by the
// handler's thread from the interrupt to the end.
SRWLOCK deferring = SRWLOCK_INIT;

BOOL WINAPI EndRun(DWORD) {
  AcquireSRWLockExclusive(&deferring);
  interruptEnd.cleanup(interruptEnd.self);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), interruptEnd.message.data(),
            static_cast<DWORD>(interruptEnd.message.size()), &written, nullptr);
  ExitProcess(1);
}

}  // namespace

void EndRunOnInterrupt(void (*cleanup)(const void*), const void* self,
                       std::string_view message) {
  interruptEnd = {cleanup, self, message};
  SetConsoleCtrlHandler(EndRun, TRUE);
}

void DeferInterrupts() { AcquireSRWLockExclusive(&deferring); }
void AllowInterrupts() { ReleaseSRWLockExclusive(&deferring); }

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

std::uint64_t Milliseconds() { return GetTickCount64(); }

// The later handler is asked first, and drops Ctrl-C and Ctrl-Break; the
// lock waits for an interrupt already being handled, which then ends the
// run before any name changes.
void HoldInterrupts() {
  static bool held = false;
  SetConsoleCtrlHandler(HoldBack, TRUE);
  if (!held) AcquireSRWLockExclusive(&deferring);
  held = true;
}

// Standard output is text, so every line feed leaves as CR LF whatever mode
// the C runtime was set to start in. There is no SIGPIPE to ignore: a write
// to a pipe whose reader has gone just fails. A missing standard handle
// still holds its descriptor in the C runtime, with no handle behind it, so a
// file opened later can never become standard output: nothing to reopen.
void GuardStandardStreams() {
  for (std::FILE* stream : {stdout, stderr}) {
    const int out = _fileno(stream);
    if (out >= 0) _setmode(out, _O_TEXT);
  }
}
