// The services of dos.hpp, each one call of INT 21h.

#include "platform/dos/dos.hpp"

#include <cstdint>

namespace dos {

namespace {

// Carries a call both ways: loaded into the CPU registers before the interrupt, and holding what
// DOS left in them afterwards.
struct Registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
};

// A call that succeeds leaves the old code here, so it means something only straight after a
// failure or a short write.
std::uint16_t lastError = 0;

// DS already is the program's one segment, so a pointer's offset is all
// DOS needs. Gives false when DOS sets the carry flag, and keeps its error
// code.
bool Int21(Registers& r) {
  bool failed = false;
  // DOS reaches names and buffers through offsets passed as plain numbers, which the compiler
  // can't follow; the memory clobber makes it store pending data first and reload it afterwards.
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(failed)
               :
               : "memory");
  if (failed) lastError = r.ax;
  return !failed;
}

std::uint16_t OffsetOf(const void* p) {
  return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The function number goes in AH and its option in AL: Function(0x3D, 0x22) gives 0x3D22.
constexpr std::uint16_t Function(std::uint8_t ah, std::uint8_t al = 0) {
  return static_cast<std::uint16_t>(ah << 8 | al);
}

}  // namespace

std::optional<Handle> Open(const char* name, std::uint8_t mode) {
  Registers r{Function(0x3D, mode), 0, 0, OffsetOf(name)};
  if (!Int21(r)) return std::nullopt;
  return r.ax;
}

bool IsDirectory(const char* name) {
  constexpr std::uint16_t kDirectoryAttribute = 0x10;
  Registers r{Function(0x43, 0), 0, 0, OffsetOf(name)};
  return Int21(r) && (r.cx & kDirectoryAttribute) != 0;
}

// Rename and TrueName take a second name in ES:DI, and TrueName its first
// in DS:SI; ES is DS here.
bool Int21WithNames(std::uint16_t ax, const char* first, char* second) {
  bool failed = false;
  // The first name goes in both DX and SI, since Rename's call reads it from DX and TrueName's
  // from SI.
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "d"(OffsetOf(first)), "S"(OffsetOf(first)), "D"(OffsetOf(second))
               : "memory", "cx");
  if (failed) lastError = ax;
  return !failed;
}

std::optional<Handle> CreateNew(const char* name, bool* existed) {
  constexpr std::uint16_t kFileExists = 0x50;
  // Function 5Bh refuses a name already taken, where 3Ch would empty the file. CX of 0 asks for
  // normal attributes.
  Registers r{Function(0x5B), 0, 0, OffsetOf(name)};
  *existed = false;
  if (Int21(r)) return r.ax;
  *existed = r.ax == kFileExists;
  return std::nullopt;
}

bool Delete(const char* name) {
  Registers r{Function(0x41), 0, 0, OffsetOf(name)};
  return Int21(r);
}

bool Rename(const char* from, const char* to) {
  // The cast only suits the shared helper: DOS reads the new name and doesn't write to it.
  return Int21WithNames(Function(0x56), from, const_cast<char*>(to));
}

bool TrueName(const char* name, char (&canonical)[128]) {
  return Int21WithNames(Function(0x60), name, canonical);
}

bool Close(Handle handle) {
  Registers r{Function(0x3E), handle, 0, 0};
  return Int21(r);
}

std::optional<std::uint16_t> Read(Handle handle, void* bytes, std::uint16_t count) {
  Registers r{Function(0x3F), handle, count, OffsetOf(bytes)};
  if (!Int21(r)) return std::nullopt;
  return r.ax;
}

std::optional<std::uint16_t> Write(Handle handle, const void* bytes, std::uint16_t count) {
  Registers r{Function(0x40), handle, count, OffsetOf(bytes)};
  if (!Int21(r)) return std::nullopt;
  // DOS reports a full disk as success with a smaller count, so the code is set here and the
  // caller must compare counts.
  if (r.ax < count) lastError = kDiskFull;  // DOS says no more than the count
  return r.ax;
}

std::uint16_t LastError() { return lastError; }

std::optional<std::uint32_t> Seek(Handle handle, std::int32_t offset, Origin origin) {
  // The offset travels as two halves, high in CX and low in DX: -2 becomes FFFF and FFFE.
  const auto bits = static_cast<std::uint32_t>(offset);
  Registers r{Function(0x42, static_cast<std::uint8_t>(origin)), handle,
              static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)};
  if (!Int21(r)) return std::nullopt;
  // The new position comes back in DX:AX: DX 1 and AX 2 make 0x10002.
  return std::uint32_t{r.dx} << 16 | r.ax;
}

bool Commit(Handle handle) {
  Registers r{Function(0x68), handle, 0, 0};
  return Int21(r);
}

void SetVector(std::uint8_t number, void (*handler)()) {
  Registers r{Function(0x25, number), 0, 0,
              OffsetOf(reinterpret_cast<const void*>(handler))};
  Int21(r);
}

void Exit(std::uint8_t status) {
  // This goes straight to DOS, so the C library's stream buffers are not flushed.
  asm volatile("int $0x21" : : "a"(Function(0x4C, status)));
  __builtin_unreachable();
}

}  // namespace dos
