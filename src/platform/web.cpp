// The web host: each run is a program of its own in a Web Worker of the
// page, on the files the user picked there. Those are read in place, a block
// at a time, from the page's File objects by the worker's readers
// (web/reads.js), and nothing is ever written to
// them: what a run writes to its target is kept here as an image of the
// original with the written runs over it (image.hpp), from which the page
// puts the download together by the same rules.
// The files the maker writes are small and are kept whole in memory.

#include <emscripten.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "apply/image.hpp"
#include "apply/target.hpp"
#include "platform/platform.hpp"

static_assert(sizeof(off_t) == 8, "64-bit positions for files past 2 GiB");

namespace {

// The page's files, which the worker holds in Module.inputs under the names
// the page gave them (positions are doubles there, exact to 2^53).
EM_JS(int, FindInput, (const char* name), {
  const wanted = UTF8ToString(name);
  return Module.inputs.findIndex(function(input) { return input.name === wanted; });
});

EM_JS(double, InputLength, (int input), { return Module.inputs[input].file.size; });

// Gives how many bytes arrived, or -1 when the browser cannot read the file
// (it was changed or removed since it was picked). The run pauses here
// until the page's readers have the bytes.
EM_ASYNC_JS(int, ReadInput, (int input, double position, unsigned char* into, int count), {
  const pieces = await Module.readInput(input, position, count);
  if (pieces === null) return -1;
  let length = 0;
  for (const piece of pieces) {
    HEAPU8.set(piece, into + length);
    length += piece.length;
  }
  if (Module.onRead) Module.onRead(input, position + length);
  return length;
});

// What the page is told after a run.
EM_JS(void, TellWritten, (int input, double length, double kept), {
  Module.written(input, length, kept);
});
EM_JS(void, TellWrittenRun, (int input, double at, const unsigned char* bytes, int count), {
  Module.writtenRun(input, at, HEAPU8.slice(bytes, bytes + count));
});
EM_JS(void, TellWords,
      (int input, int checksumWord, int before, int after, int sumBefore, int sumAfter), {
  Module.words(input, checksumWord !== 0, before, after, sumBefore, sumAfter);
});
EM_JS(void, TellMadeFile, (const char* name, const unsigned char* bytes, int count), {
  Module.madeFile(UTF8ToString(name), HEAPU8.slice(bytes, bytes + count));
});

// One of the page's files as this run sees it: the image of its original,
// read through a stream of its own that nothing writes to.
struct Overlay {
  std::FILE* original = nullptr;  // none until the run opens the file
  Image image;
};
std::vector<Overlay> overlays;

struct MadeFile {
  std::string name;
  std::vector<unsigned char> bytes;
};
// Shared with the streams open on them: a file removed while open stays
// readable through them, as on a disk.
std::list<std::shared_ptr<MadeFile>> madeFiles;

// An open stream on a page's file or a made one.
struct Handle {
  int input = -1;
  std::shared_ptr<MadeFile> made;
  bool writable = false;
  bool original = false;  // the page's file itself, under the image
  std::int64_t position = 0;
  std::FILE* stream = nullptr;
};
std::vector<Handle*> handles;

std::size_t ReadInputFully(int input, std::int64_t position, std::span<unsigned char> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(bytes.size() - got, 1 << 24));
    const int arrived = ReadInput(input, static_cast<double>(position) + got,
                                  bytes.data() + got, count);
    if (arrived <= 0) break;
    got += static_cast<std::size_t>(arrived);
  }
  return got;
}

// The page's readers hold blocks of the files, but each call out to them
// pauses and resumes the whole program, so small reads are served from a
// window read ahead, one per file: the maker reads several files by turns.
// Larger ones go straight to the readers, saving a copy.
constexpr std::size_t kReadAhead = std::size_t{1} << 20;
constexpr std::size_t kDirectRead = std::size_t{64} << 10;
struct Window {
  std::int64_t at = 0;
  std::vector<unsigned char> bytes;
};
std::vector<Window> windows;

// The original's own bytes, whatever has been written over them.
std::size_t ReadOriginal(int input, std::int64_t position, std::span<unsigned char> bytes) {
  if (bytes.size() >= kDirectRead) return ReadInputFully(input, position, bytes);
  if (windows.size() <= static_cast<std::size_t>(input)) windows.resize(input + 1);
  Window& window = windows[input];
  const auto end = [&] { return window.at + static_cast<std::int64_t>(window.bytes.size()); };
  if (position < window.at || position + static_cast<std::int64_t>(bytes.size()) > end()) {
    window.bytes.resize(kReadAhead);
    window.at = position;
    window.bytes.resize(ReadInputFully(input, position, window.bytes));
  }
  const auto count = static_cast<std::size_t>(
      std::clamp<std::int64_t>(end() - position, 0, static_cast<std::int64_t>(bytes.size())));
  if (count > 0) std::memcpy(bytes.data(), window.bytes.data() + (position - window.at), count);
  return count;
}

Overlay& OverlayOf(int input);

std::int64_t LengthOf(const Handle& handle) {
  if (handle.made) return static_cast<std::int64_t>(handle.made->bytes.size());
  if (handle.original) return static_cast<std::int64_t>(InputLength(handle.input));
  return OverlayOf(handle.input).image.end;
}

std::size_t HandleRead(Handle& handle, std::int64_t position, std::span<unsigned char> bytes) {
  if (handle.made) {
    const auto& made = handle.made->bytes;
    if (position >= static_cast<std::int64_t>(made.size())) return 0;
    const auto count = std::min(bytes.size(), made.size() - static_cast<std::size_t>(position));
    std::memcpy(bytes.data(), made.data() + position, count);
    return count;
  }
  if (handle.original) return ReadOriginal(handle.input, position, bytes);
  return ImageReadAt(OverlayOf(handle.input).image, position, bytes);
}

bool HandleWrite(Handle& handle, std::int64_t position, std::span<const unsigned char> bytes) {
  if (!handle.writable) return false;
  if (handle.made) {
    auto& made = handle.made->bytes;
    const auto end = static_cast<std::size_t>(position) + bytes.size();
    if (made.size() < end) made.resize(end);
    std::copy(bytes.begin(), bytes.end(), made.begin() + position);
    return true;
  }
  return ImageWriteAt(OverlayOf(handle.input).image, position, bytes);
}

Handle* HandleOf(std::FILE* file) {
  const auto found = std::find_if(handles.begin(), handles.end(),
                                  [file](const Handle* h) { return h->stream == file; });
  return found == handles.end() ? nullptr : *found;
}

// The stream's own calls.
ssize_t StreamRead(void* cookie, char* into, std::size_t count) {
  Handle& handle = *static_cast<Handle*>(cookie);
  const std::size_t got =
      HandleRead(handle, handle.position, {reinterpret_cast<unsigned char*>(into), count});
  handle.position += static_cast<std::int64_t>(got);
  return static_cast<ssize_t>(got);
}

ssize_t StreamWrite(void* cookie, const char* from, std::size_t count) {
  Handle& handle = *static_cast<Handle*>(cookie);
  if (!HandleWrite(handle, handle.position,
                   {reinterpret_cast<const unsigned char*>(from), count})) {
    return -1;
  }
  handle.position += static_cast<std::int64_t>(count);
  return static_cast<ssize_t>(count);
}

int StreamSeek(void* cookie, off_t* offset, int whence) {
  Handle& handle = *static_cast<Handle*>(cookie);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? handle.position
                                                 : LengthOf(handle);
  if (base + *offset < 0) return -1;
  handle.position = *offset = base + *offset;
  return 0;
}

int StreamClose(void* cookie) {
  auto* handle = static_cast<Handle*>(cookie);
  std::erase(handles, handle);
  delete handle;
  return 0;
}

FilePtr OpenHandle(Handle handle) {
  auto* open = new Handle(handle);
  const cookie_io_functions_t calls{StreamRead, StreamWrite, StreamSeek, StreamClose};
  open->stream = fopencookie(open, open->writable ? "r+b" : "rb", calls);
  if (!open->stream) {
    delete open;
    return nullptr;
  }
  // The host keeps its own window and the readers their blocks: a stream
  // buffer would split each large read in two, and the small second part
  // would refill the window, a second copy of every byte.
  std::setvbuf(open->stream, nullptr, _IONBF, 0);
  handles.push_back(open);
  return FilePtr(open->stream);
}

std::shared_ptr<MadeFile> FindMade(std::string_view name) {
  for (const auto& made : madeFiles) {
    if (made->name == name) return made;
  }
  return nullptr;
}

void ForgetMade(std::string_view name) {
  madeFiles.remove_if([name](const auto& made) { return made->name == name; });
}

// The image is made when the run first opens the file, over a stream of
// the original that lives as long as the run.
Overlay& OverlayOf(int input) {
  if (overlays.size() <= static_cast<std::size_t>(input)) overlays.resize(input + 1);
  Overlay& overlay = overlays[input];
  if (overlay.original == nullptr) {
    overlay.original = OpenHandle({input, nullptr, false, true}).release();
    const auto length = static_cast<std::int64_t>(InputLength(input));
    overlay.image = NewImage({overlay.original, overlay.original}, length);
  }
  return overlay;
}

FilePtr OpenByName(const char* name, bool writable) {
  if (const int input = FindInput(name); input >= 0) {
    OverlayOf(input);
    return OpenHandle({input, nullptr, writable});
  }
  if (auto made = FindMade(name)) return OpenHandle({-1, made, writable});
  return nullptr;
}

}  // namespace

FilePtr OpenTarget(const char* name) { return OpenByName(name, true); }

// The page's files and the made ones are all bytes in place.
bool HoldsBytesAtPositions(std::FILE*) { return true; }

// Each run has the page's files to itself.
void LockTarget(std::FILE*) {}

FilePtr OpenToRead(const char* name) { return OpenByName(name, false); }

NameHolds WhatIsAt(const char* name) {
  return FindInput(name) >= 0 || FindMade(name) ? NameHolds::kFile : NameHolds::kNothing;
}

// New files are the maker's patch files, which the page offers for download.
FilePtr CreateNewFile(const char* name, bool* existed) {
  *existed = FindInput(name) >= 0 || FindMade(name) != nullptr;
  if (*existed) return nullptr;
  madeFiles.push_back(std::make_shared<MadeFile>(MadeFile{name, {}}));
  return OpenHandle({-1, madeFiles.back(), true});
}

bool RenameOver(const char* from, const char* to) {
  const auto made = FindMade(from);
  if (!made || FindInput(to) >= 0) return false;
  ForgetMade(to);
  made->name = to;
  if (FindMade(to) != made) madeFiles.push_back(made);
  return true;
}

bool RemoveFile(const char* name) {
  if (!FindMade(name)) return false;
  ForgetMade(name);
  return true;
}

// A made file is bytes in memory under one name: the maker copies instead.
Linked LinkFile(const char*, const char*) { return Linked::kNone; }

bool SyncFolder(std::string_view) { return true; }

LockTaken TakeLock(const char*, bool, FilePtr&) { return LockTaken::kTaken; }
bool ReleaseLock(const char*, FilePtr&) { return true; }

bool NameFits(std::string_view) { return true; }

bool IsSameFile(const char* a, const char* b) {
  const int input = FindInput(a);
  if (input >= 0) return input == FindInput(b);
  const auto made = FindMade(a);
  return made != nullptr && made == FindMade(b);
}

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

std::size_t ReadAt(std::FILE* file, std::int64_t position, std::span<unsigned char> bytes) {
  Handle* handle = HandleOf(file);
  return handle ? HandleRead(*handle, position, bytes) : 0;
}

bool WriteAt(std::FILE* file, std::int64_t position, std::span<const unsigned char> bytes) {
  Handle* handle = HandleOf(file);
  return handle != nullptr && HandleWrite(*handle, position, bytes);
}

std::optional<std::int64_t> FileLength(std::FILE* file) {
  const Handle* handle = HandleOf(file);
  if (!handle) return std::nullopt;
  return LengthOf(*handle);
}

bool SetFileLength(std::FILE* file, std::int64_t length) {
  Handle* handle = HandleOf(file);
  if (!handle || !handle->writable || length < 0) return false;
  if (handle->made) {
    handle->made->bytes.resize(static_cast<std::size_t>(length));
  } else {
    ImageSetLength(OverlayOf(handle->input).image, length);
  }
  return true;
}

// What reaches the image is as final as it gets: the user's disk sees it
// only when the download is saved.
bool SyncFile(std::FILE* file) { return std::fflush(file) == 0; }

// A worker has one thread.
std::size_t ConcurrentReads(std::FILE*) { return 1; }

// A worker is ended only by its page, which then discards the whole run;
// its files are the page's, named only once the run has ended.
void HoldInterrupts() {}
void EndRunOnInterrupt(void (*)(const void*), const void*, std::string_view) {}
void DeferInterrupts() {}
void AllowInterrupts() {}

// The page shows the report when the run has ended: no line is rewritten.
bool IsTerminal(std::FILE*) { return false; }
std::uint64_t Milliseconds() { return 0; }

// The page's files are chosen by the user and held in memory: what fails
// is said by the report's own words.
std::string_view SystemReason() { return {}; }

// Line by line, as a terminal shows them: the page keeps standard output and
// standard error in the order they were written.
void GuardStandardStreams() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

namespace {

// The checksum word of the original, or of the file as the run left it.
std::uint16_t WordAt(const Overlay& overlay, bool original) {
  std::array<unsigned char, kChecksumBytes> word{};
  if (original) {
    if (kChecksumOffset < overlay.image.length) ReadAt(overlay.original, kChecksumOffset, word);
  } else {
    ImageReadAt(overlay.image, kChecksumOffset, word);
  }
  return WordOf(word);
}

// Each written stretch with its bytes, and the word sums of those bytes and
// of the original's under them: equal when the whole file's word sum is
// kept, for the page to show.
void TellStretches(int input, const Overlay& overlay) {
  const Image& image = overlay.image;
  std::array<WrittenStretch, kMostWrittenStretches> stretches{};
  const std::size_t count = WrittenStretches(image, stretches);
  std::uint16_t before = 0;
  std::uint16_t after = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const WrittenStretch& stretch = stretches[i];
    std::vector<unsigned char> now(static_cast<std::size_t>(stretch.end - stretch.at), 0);
    std::vector<unsigned char> old(now.size(), 0);
    ImageReadAt(image, stretch.at, now);
    const auto original = static_cast<std::size_t>(std::clamp<std::int64_t>(
        image.length - stretch.at, 0, static_cast<std::int64_t>(old.size())));
    ReadAt(overlay.original, stretch.at, std::span(old).first(original));
    const auto odd = static_cast<std::int16_t>(stretch.at % 2 != 0 ? -1 : 0);
    before = static_cast<std::uint16_t>(before + getTotal(old, odd));
    after = static_cast<std::uint16_t>(after + getTotal(now, odd));
    TellWrittenRun(input, static_cast<double>(stretch.at), now.data(),
                   static_cast<int>(now.size()));
  }
  TellWords(input, image.checksumWord ? 1 : 0, WordAt(overlay, true), WordAt(overlay, false),
            before, after);
}

}  // namespace

// Called by the page's worker once the program has ended: what it wrote.
extern "C" EMSCRIPTEN_KEEPALIVE void WebTellWritten() {
  std::fflush(nullptr);
  for (std::size_t input = 0; input < overlays.size(); ++input) {
    const Overlay& overlay = overlays[input];
    if (overlay.original == nullptr || overlay.image.runCount == 0) continue;
    const int index = static_cast<int>(input);
    TellWritten(index, static_cast<double>(overlay.image.end),
                static_cast<double>(overlay.image.length));
    TellStretches(index, overlay);
  }
  for (const auto& made : madeFiles) {
    TellMadeFile(made->name.c_str(), made->bytes.data(), static_cast<int>(made->bytes.size()));
  }
}
