// The part of the C library the tool uses, on DOS handles: streams with a
// small buffer each, standard output in text mode (CR LF line ends, written
// out at each line end as on a console), a printf for the integer and text
// conversions, and the memory and string functions the compiler expects.

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/dos/dos.hpp"

namespace {

// Standard output and error, and the files of a run: the target and the
// patch file, or the maker's pairs of versions and a patch file. Each
// program sets its own count; the maker reads its versions at given
// positions, past the buffers, so its streams need less of one.
#if !defined(PATCH_DOS_STREAMS)
#define PATCH_DOS_STREAMS 4
#define PATCH_DOS_STREAM_BUFFER 512
#endif
constexpr std::size_t kBufferBytes = PATCH_DOS_STREAM_BUFFER;
constexpr std::size_t kStreams = PATCH_DOS_STREAMS;

struct Stream {
  bool open = false;
  bool text = false;     // a line feed leaves as CR LF
  bool failed = false;
  dos::Handle handle = 0;
  // Reading: the unread bytes are next..held. Writing: held bytes wait.
  bool writing = false;
  std::size_t next = 0;
  std::size_t held = 0;
  std::array<unsigned char, kBufferBytes> buffer{};
};

// The error stream writes to standard output: COMMAND.COM cannot redirect
// the error handle, so a refusal could never be kept in a log otherwise.
std::array<Stream, kStreams> streams = {Stream{true, true, false, dos::kStandardOutput},
                                        Stream{true, true, false, dos::kStandardOutput}};

// A stream as the callers hold it: a pointer to its state, never read as
// the C library's own FILE, whose room the segment cannot spare.
std::FILE* AsFile(Stream& stream) { return reinterpret_cast<std::FILE*>(&stream); }
Stream& StateOf(std::FILE* file) { return *reinterpret_cast<Stream*>(file); }

// Output that DOS does not take is dropped: a full disk under a redirected
// standard output must not stop the run.
bool WriteHeld(Stream& s) {
  if (!s.writing || s.held == 0) return true;
  const auto count = static_cast<std::uint16_t>(s.held);
  const auto written = dos::Write(s.handle, s.buffer.data(), count);
  s.held = 0;
  if (written == count) return true;
  s.failed = true;
  return false;
}

void Put(Stream& s, unsigned char c) {
  if (s.held == s.buffer.size()) WriteHeld(s);
  s.buffer[s.held++] = c;
}

// Gives false at the end of the file or on an error.
bool Refill(Stream& s) {
  s.next = s.held = 0;
  const auto got = dos::Read(s.handle, s.buffer.data(), s.buffer.size());
  if (!got) s.failed = true;
  s.held = got.value_or(0);
  return s.held > 0;
}

// Moves `count` bytes straight from the file into `bytes`; gives how many came.
std::size_t ReadDirect(Stream& s, unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t want = std::min(count - done, dos::kLargestTransfer);
    const auto got = dos::Read(s.handle, bytes + done, static_cast<std::uint16_t>(want));
    if (!got) s.failed = true;
    if (!got || *got == 0) break;
    done += *got;
  }
  return done;
}

// An unsigned number in `base`, written backwards from the end of `digits`;
// only 16-bit divisions, so no 64-bit arithmetic helpers are needed.
char* FormatNumber(std::uint64_t value, unsigned base, bool upper, char* end) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* at = end;
  do {
    std::uint64_t quotient = 0;
    std::uint32_t remainder = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
      const std::uint32_t part = remainder << 16 | ((value >> shift) & 0xFFFF);
      quotient |= std::uint64_t{part / base} << shift;
      remainder = part % base;
    }
    *--at = symbols[remainder];
    value = quotient;
  } while (value != 0);
  return at;
}

void PutText(std::FILE* file, const char* text, std::size_t length) {
  std::fwrite(text, 1, length, file);
}

// One conversion after its %: an optional l or ll, then d, u, x, X, c, s
// or %. Gives where the format goes on.
const char* Convert(std::FILE* s, const char* format, va_list& args) {
  int longs = 0;
  while (*format == 'l') ++format, ++longs;
  const char conversion = *format;
  std::array<char, 24> digits{};
  char* end = digits.data() + digits.size();
  std::uint64_t value = 0;
  bool negative = false;
  switch (conversion) {
    case 'd': {
      const std::int64_t n = longs == 2 ? va_arg(args, long long)
                             : longs == 1 ? va_arg(args, long)
                                          : va_arg(args, int);
      negative = n < 0;
      value = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      break;
    }
    case 'u':
    case 'x':
    case 'X':
      value = longs == 2 ? va_arg(args, unsigned long long)
              : longs == 1 ? va_arg(args, unsigned long)
                           : va_arg(args, unsigned);
      break;
    case 'c': {
      const char c = static_cast<char>(va_arg(args, int));
      PutText(s, &c, 1);
      return format + 1;
    }
    case 's': {
      const char* text = va_arg(args, const char*);
      PutText(s, text, std::strlen(text));
      return format + 1;
    }
    case '%':
      PutText(s, "%", 1);
      return format + 1;
    default:  // not one this library knows: shown as it stands
      PutText(s, "%", 1);
      return format;
  }
  const unsigned base = conversion == 'd' || conversion == 'u' ? 10 : 16;
  char* start = FormatNumber(value, base, conversion == 'X', end);
  if (negative) *--start = '-';
  PutText(s, start, static_cast<std::size_t>(end - start));
  return format + 1;
}

}  // namespace

std::FILE* stdout = AsFile(streams[0]);
std::FILE* stderr = AsFile(streams[1]);

std::FILE* StreamOn(dos::Handle handle) {
  for (std::size_t i = 0; i < kStreams; ++i) {
    if (streams[i].open) continue;
    streams[i] = Stream{true, false, false, handle};
    return AsFile(streams[i]);
  }
  dos::Close(handle);
  return nullptr;
}

std::FILE* OpenStream(const char* name, std::uint8_t mode) {
  if (dos::IsDirectory(name)) return nullptr;
  const auto handle = dos::Open(name, mode);
  if (!handle) return nullptr;
  return StreamOn(*handle);
}

std::size_t fwrite(const void* bytes, std::size_t size, std::size_t count, std::FILE* file) {
  Stream& s = StateOf(file);
  if (!s.writing) s.next = s.held = 0;
  s.writing = true;
  const auto* at = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size * count; ++i) {
    if (s.text && at[i] == '\n') Put(s, '\r');
    Put(s, at[i]);
    if (s.text && at[i] == '\n') WriteHeld(s);
  }
  return s.failed ? 0 : count;
}

int fputs(const char* text, std::FILE* file) {
  const std::size_t length = std::strlen(text);
  return std::fwrite(text, 1, length, file) == length ? 0 : EOF;
}

int printf(const char* format, ...) {
  std::FILE* s = stdout;
  va_list args;
  va_start(args, format);
  const char* plain = format;
  for (const char* at = format; *at != '\0';) {
    if (*at != '%') {
      ++at;
      continue;
    }
    PutText(s, plain, static_cast<std::size_t>(at - plain));
    at = plain = Convert(s, at + 1, args);
  }
  PutText(s, plain, std::strlen(plain));
  va_end(args);
  return StateOf(s).failed ? -1 : 0;
}

std::size_t fread(void* bytes, std::size_t size, std::size_t count, std::FILE* file) {
  Stream& s = StateOf(file);
  if (s.writing || size == 0) return 0;
  auto* at = static_cast<unsigned char*>(bytes);
  const std::size_t want = size * count;
  std::size_t done = 0;
  while (done < want) {
    if (s.next == s.held && want - done >= kBufferBytes) {
      done += ReadDirect(s, at + done, want - done);
      break;
    }
    if (s.next == s.held && !Refill(s)) break;
    while (done < want && s.next < s.held) at[done++] = s.buffer[s.next++];
  }
  return done / size;
}

int getc(std::FILE* file) {
  Stream& s = StateOf(file);
  if (s.writing || (s.next == s.held && !Refill(s))) return EOF;
  return s.buffer[s.next++];
}

long ftell(std::FILE* file) {
  Stream& s = StateOf(file);
  const auto at = dos::Seek(s.handle, 0, dos::Origin::kCurrent);
  if (!at) return -1;
  const auto unread = static_cast<long>(s.writing ? 0 : s.held - s.next);
  const auto pending = static_cast<long>(s.writing ? s.held : 0);
  return static_cast<long>(*at) - unread + pending;
}

int fseek(std::FILE* file, long offset, int whence) {
  Stream& s = StateOf(file);
  if (!WriteHeld(s)) return -1;
  if (whence == SEEK_CUR) offset -= static_cast<long>(s.writing ? 0 : s.held - s.next);
  s.next = s.held = 0;
  const auto origin = whence == SEEK_END   ? dos::Origin::kEnd
                      : whence == SEEK_CUR ? dos::Origin::kCurrent
                                           : dos::Origin::kStart;
  return dos::Seek(s.handle, offset, origin) ? 0 : -1;
}

int fileno(std::FILE* file) noexcept { return StateOf(file).handle; }

int fflush(std::FILE* file) {
  if (file != nullptr) return WriteHeld(StateOf(file)) ? 0 : EOF;
  bool all = true;
  for (Stream& s : streams) all = (!s.open || WriteHeld(s)) && all;
  return all ? 0 : EOF;
}

int fclose(std::FILE* file) {
  Stream& s = StateOf(file);
  const bool written = WriteHeld(s);
  const bool closed = dos::Close(s.handle);
  s = Stream{};
  return written && closed ? 0 : EOF;
}

// The memory and string functions, plain loops: the compiler calls these
// for its own copies, and the tool's are short.
void* memcpy(void* to, const void* from, std::size_t count) noexcept {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
  return to;
}

void* memmove(void* to, const void* from, std::size_t count) noexcept {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (out < in) return std::memcpy(to, from, count);
  for (std::size_t i = count; i > 0; --i) out[i - 1] = in[i - 1];
  return to;
}

void* memset(void* to, int value, std::size_t count) noexcept {
  auto* out = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(value);
  return to;
}

int memcmp(const void* a, const void* b, std::size_t count) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// The header defines both C++ forms of memchr inline, as calls of the C
// function; this is that function, under its C name.
const void* FindByte(const void* bytes, int value, std::size_t count) noexcept
    __asm__("memchr");
const void* FindByte(const void* bytes, int value, std::size_t count) noexcept {
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    if (in[i] == static_cast<unsigned char>(value)) return in + i;
  }
  return nullptr;
}

std::size_t strlen(const char* text) noexcept {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

std::size_t strnlen(const char* text, std::size_t most) noexcept {
  std::size_t length = 0;
  while (length < most && text[length] != '\0') ++length;
  return length;
}
