// DOS's own services, through INT 21h: the handles the tool's files and
// standard output live on, and the program's end. Every call that DOS can
// refuse says so; nothing here pretends to succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace dos {

using Handle = std::uint16_t;

inline constexpr Handle kStandardOutput = 1;
inline constexpr Handle kStandardError = 2;

// Open modes: the access in the low bits, what others may do meanwhile
// above them (honoured where SHARE is loaded, ignored elsewhere).
inline constexpr std::uint8_t kReadOnly = 0x00;
inline constexpr std::uint8_t kReadWrite = 0x02;
inline constexpr std::uint8_t kDenyWrite = 0x20;
inline constexpr std::uint8_t kDenyNone = 0x40;

// DOS takes positions of 32 bits; the tool keeps to the signed half, which
// is what every DOS file system can hold.
inline constexpr std::int64_t kLargestPosition = 0x7FFFFFFF;

// What one read or write asks for at most: well inside the segment.
inline constexpr std::size_t kLargestTransfer = 0x8000;

enum class Origin : std::uint8_t { kStart = 0, kCurrent = 1, kEnd = 2 };

std::optional<Handle> Open(const char* name, std::uint8_t mode);
// By the name's attributes: DOS's open call takes no directory, but not
// every redirector refuses one.
bool IsDirectory(const char* name);
bool Close(Handle handle);
// A new file, normal attributes; *existed tells whether the name was taken.
std::optional<Handle> CreateNew(const char* name, bool* existed);
bool Delete(const char* name);
// Fails where `to` exists.
bool Rename(const char* from, const char* to);
// The name DOS makes of `name` with drive, folders and case made plain:
// one spelling per file (DOS 3).
bool TrueName(const char* name, char (&canonical)[128]);
// Fewer bytes than asked only at the end of the file (or of a device's
// input); nothing on an error.
std::optional<std::uint16_t> Read(Handle handle, void* bytes, std::uint16_t count);
// A count of 0 sets the file's end at the handle's position.
std::optional<std::uint16_t> Write(Handle handle, const void* bytes, std::uint16_t count);
std::optional<std::uint32_t> Seek(Handle handle, std::int32_t offset, Origin origin);
// Writes the handle's buffers and directory entry to the disk (DOS 3.3).
bool Commit(Handle handle);

// The error code of the last call DOS refused, or kDiskFull after a
// write that fell short.
inline constexpr std::uint16_t kDiskFull = 0x27;
std::uint16_t LastError();

// Points an interrupt vector at a handler in this program's segment.
void SetVector(std::uint8_t number, void (*handler)());

[[noreturn]] void Exit(std::uint8_t status);

}  // namespace dos

// A stream over a file opened with `mode`; null when DOS refuses to open it.
std::FILE* OpenStream(const char* name, std::uint8_t mode);
// A stream over a handle already open; null when every stream is taken (the
// handle is then closed).
std::FILE* StreamOn(dos::Handle handle);

// The interrupt handlers of the start-up code: Ctrl-C and Ctrl-Break are
// ignored, and a critical disk error fails the call that met it instead of
// asking the user whether to end the program.
extern "C" void IgnoreBreak();
extern "C" void FailCriticalError();
// INT 23h while a run may still end: calls BreakEndsRun with the
// registers kept, and goes on with DOS's call when it returns.
extern "C" void EndRunOnBreak();
extern "C" void BreakEndsRun();
