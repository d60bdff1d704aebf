// The DOS host, on the tool's own run-time in dos/: handles through INT 21h,
// positions up to 2 GiB - 1, DOS's sharing mode for a lock, and the Ctrl-C
// and critical-error vectors for the interrupts.

#include <algorithm>
#include <iterator>

#include "platform/dos/dos.hpp"
#include "platform/interrupt_end.hpp"
#include "platform/move_all.hpp"
#include "platform/platform.hpp"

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

FilePtr OpenToRead(const char* name) {
  return FilePtr(OpenStream(name, dos::kReadOnly | dos::kDenyNone));
}

// DOS has no pipes or links, and its devices (CON, NUL) are not told apart
// from files here: the segment has no room for the call that would.
bool HoldsBytesAtPositions(std::FILE*) { return true; }

NameHolds WhatIsAt(const char* name) {
  if (dos::IsDirectory(name)) return NameHolds::kOther;
  return OpenToRead(name) ? NameHolds::kFile : NameHolds::kNothing;
}

FilePtr CreateNewFile(const char* name, bool* existed) {
  const auto handle = dos::CreateNew(name, existed);
  if (!handle) return nullptr;
  FilePtr file(StreamOn(*handle));
  // The name was made by this call: it goes with the failure.
  if (!file) dos::Delete(name);
  return file;
}

// DOS renames only to a free name.
bool RenameOver(const char* from, const char* to) {
  dos::Delete(to);
  return dos::Rename(from, to);
}

bool RemoveFile(const char* name) { return dos::Delete(name); }

Linked LinkFile(const char*, const char*) { return Linked::kNone; }

// DOS writes a folder's entries as it changes them.
bool SyncFolder(std::string_view) { return true; }

// DOS runs one program at a time: there is no other run to keep out.
LockTaken TakeLock(const char*, bool, FilePtr&) { return LockTaken::kTaken; }
bool ReleaseLock(const char*, FilePtr&) { return true; }

bool NameFits(std::string_view name) {
  const std::size_t folder = name.find_last_of("\\/:");
  const std::size_t start = folder == std::string_view::npos ? 0 : folder + 1;
  const std::string_view last(name.data() + start, name.size() - start);
  const std::size_t dot = last.find('.');
  const std::size_t base = dot == std::string_view::npos ? last.size() : dot;
  const std::size_t extension = dot == std::string_view::npos ? 0 : last.size() - dot - 1;
  return base <= 8 && extension <= 3;
}

bool IsSameFile(const char* a, const char* b) {
  char first[128] = {};
  char second[128] = {};
  if (!dos::TrueName(a, first) || !dos::TrueName(b, second)) return false;
  return std::equal(std::begin(first), std::end(first), std::begin(second));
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

std::string_view SystemReason() {
  switch (dos::LastError()) {
    case 0x02: return "File not found";
    case 0x03: return "Path not found";
    case 0x04: return "Too many open files";
    case 0x05: return "Access denied";
    case 0x13: return "Disk write-protected";
    case 0x20: return "Sharing violation";
    case dos::kDiskFull: return "Disk full";
  }
  return {};
}

namespace {

InterruptEnd interruptEnd;
bool deferring = false;
bool breakWaiting = false;

// The files are closed first: DOS would write a removed file's directory
// entry back when it closed its handle at the end.
[[noreturn]] void EndRun() {
  HoldInterrupts();
  constexpr dos::Handle kFirstFileHandle = 5;
  constexpr dos::Handle kHandles = 20;
  for (dos::Handle handle = kFirstFileHandle; handle < kHandles; ++handle) dos::Close(handle);
  interruptEnd.cleanup(interruptEnd.self);
  dos::Write(dos::kStandardError, interruptEnd.message.data(),
             static_cast<std::uint16_t>(interruptEnd.message.size()));
  dos::Exit(1);
}

}  // namespace

extern "C" void BreakEndsRun() {
  if (!deferring) EndRun();
  breakWaiting = true;
}

// DOS looks for Ctrl-C in its calls, and calls INT 23h from within one;
// every DOS call is allowed there.
void EndRunOnInterrupt(void (*cleanup)(const void*), const void* self,
                       std::string_view message) {
  interruptEnd = {cleanup, self, message};
  dos::SetVector(0x24, FailCriticalError);
  dos::SetVector(0x23, EndRunOnBreak);
}

void DeferInterrupts() { deferring = true; }

void AllowInterrupts() {
  deferring = false;
  if (breakWaiting) EndRun();
}

// DOS shows no progress line: the clock's ticks are not worth the
// segment's room.
bool IsTerminal(std::FILE*) { return false; }
std::uint64_t Milliseconds() { return 0; }

// DOS gives every program its standard handles, and standard output's
// stream writes CR LF itself: there is nothing to set up.
void GuardStandardStreams() {}
