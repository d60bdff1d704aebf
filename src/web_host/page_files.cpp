/*
 * Answers the host's file calls for a run on the page, where a name leads either to one of the
 * page's files or to bytes held in memory. Opening by name gives a stdio stream whose callbacks go
 * through a heap-allocated handle, and the positioned calls look the same handle up from the
 * stream. Both ways end in the same read and write helpers, which choose between made bytes, the
 * untouched original and the image over it. Writes to a page's file go into its image, so the
 * original stays as picked.
 */
#include "web_host/page_files.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/platform.hpp"
#include "web_host/page_reads.hpp"

static_assert(sizeof(off_t) == 8, "64-bit positions for files past 2 GiB");

namespace {

std::vector<PageFile> pageFiles;
// Shared with the streams open on them: a file removed while open stays
// readable through them, as on a disk.
std::list<std::shared_ptr<MadeFile>> madeFiles;

// An open stream on a page's file or a made one.
struct Handle {
  // Place in the page's list, or -1 for a made file, which is reached through `made` instead.
  int input = -1;
  std::shared_ptr<MadeFile> made;
  bool writable = false;
  bool original = false;  // the page's file itself, under the image
  // Moved only by the stream's own calls; ReadAt and WriteAt pass their own position and leave
  // this one alone.
  std::int64_t position = 0;
  std::FILE* stream = nullptr;
};
// Holds every open stream, the originals' included, so that a FILE* can be led back to its handle.
// StreamClose takes the entry out.
std::vector<Handle*> handles;

PageFile& PageFileOf(int input);

// For a page's file this is the image's current end, which may differ from the original's length
// once the run has written.
std::int64_t LengthOf(const Handle& handle) {
  if (handle.made) return static_cast<std::int64_t>(handle.made->bytes.size());
  if (handle.original) return PageFileLength(handle.input);
  return PageFileOf(handle.input).image.end;
}

std::size_t HandleRead(Handle& handle, std::int64_t position, std::span<unsigned char> bytes) {
  if (handle.made) {
    const auto& made = handle.made->bytes;
    // Must come before the subtraction below, which is unsigned and would wrap for a position past
    // the end. With 10 bytes held, a read of 8 at position 6 gives 4.
    if (position >= static_cast<std::int64_t>(made.size())) return 0;
    const auto count = std::min(bytes.size(), made.size() - static_cast<std::size_t>(position));
    std::memcpy(bytes.data(), made.data() + position, count);
    return count;
  }
  if (handle.original) return ReadPageFile(handle.input, position, bytes);
  return ImageReadAt(PageFileOf(handle.input).image, position, bytes);
}

bool HandleWrite(Handle& handle, std::int64_t position, std::span<const unsigned char> bytes) {
  if (!handle.writable) return false;
  if (handle.made) {
    auto& made = handle.made->bytes;
    const auto end = static_cast<std::size_t>(position) + bytes.size();
    // Writing past the end fills the gap with zeros: 3 bytes at position 12 of a 10-byte file make
    // it 15 long, with bytes 10 and 11 zero.
    if (made.size() < end) made.resize(end);
    std::copy(bytes.begin(), bytes.end(), made.begin() + position);
    return true;
  }
  return ImageWriteAt(PageFileOf(handle.input).image, position, bytes);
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
  // The position moves only after a write that succeeded, so a refused one leaves it in place.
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
  // A place before the start is refused with the position unchanged; one past the end is allowed.
  // From the end of a 100-byte file, -20 gives 80.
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
  // The stream owns this copy as its cookie: StreamClose deletes it, or the failure path below
  // does when no stream was made.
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
PageFile& PageFileOf(int input) {
  // Growing the list may move its entries, so a reference from an earlier call must not be kept
  // across one for a higher place. Places skipped over keep a null original.
  if (pageFiles.size() <= static_cast<std::size_t>(input)) pageFiles.resize(input + 1);
  PageFile& pageFile = pageFiles[input];
  if (pageFile.original == nullptr) {
    // Marked as original, so its reads bypass the image; otherwise the image would read through
    // itself without end. Releasing it leaves the stream open.
    pageFile.original = OpenHandle({input, nullptr, false, true}).release();
    const auto length = PageFileLength(input);
    pageFile.image = NewImage({pageFile.original, pageFile.original}, length);
  }
  return pageFile;
}

FilePtr OpenByName(const char* name, bool writable) {
  if (const int input = FindPageFile(name); input >= 0) {
    // Called for its effect: the original's stream and the image are in place before the new
    // stream is used. Readers get the image too, and so see what the run has already written.
    PageFileOf(input);
    return OpenHandle({input, nullptr, writable});
  }
  if (auto made = FindMade(name)) return OpenHandle({-1, made, writable});
  return nullptr;
}

}  // namespace

const std::vector<PageFile>& PageFiles() { return pageFiles; }
const std::list<std::shared_ptr<MadeFile>>& MadeFiles() { return madeFiles; }

FilePtr OpenTarget(const char* name) { return OpenByName(name, true); }

FilePtr OpenToRead(const char* name) { return OpenByName(name, false); }

NameHolds WhatIsAt(const char* name) {
  return FindPageFile(name) >= 0 || FindMade(name) ? NameHolds::kFile : NameHolds::kNothing;
}

// New files are the maker's patch files, which the page offers for download.
FilePtr CreateNewFile(const char* name, bool* existed) {
  *existed = FindPageFile(name) >= 0 || FindMade(name) != nullptr;
  // `*existed` tells a taken name apart from a stream that could not be opened, since both give
  // null.
  if (*existed) return nullptr;
  madeFiles.push_back(std::make_shared<MadeFile>(MadeFile{name, {}}));
  return OpenHandle({-1, madeFiles.back(), true});
}

bool RenameOver(const char* from, const char* to) {
  const auto made = FindMade(from);
  if (!made || FindPageFile(to) >= 0) return false;
  // Whatever held the new name goes first, so that names stay unique. If both names are equal this
  // drops the file itself from the list; `made` keeps it alive, and the check below puts it back.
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

bool IsSameFile(const char* a, const char* b) {
  const int input = FindPageFile(a);
  // Two names that lead to nothing are not the same file, hence the null check on the made one.
  if (input >= 0) return input == FindPageFile(b);
  const auto made = FindMade(a);
  return made != nullptr && made == FindMade(b);
}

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
    // Cuts the file, or lengthens it with zero bytes.
    handle->made->bytes.resize(static_cast<std::size_t>(length));
  } else {
    ImageSetLength(PageFileOf(handle->input).image, length);
  }
  return true;
}
