#include "apply/near_reads.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.hpp"

namespace {

// A stretch of a file as it was read, kept for the reads that follow near
// it. The files an image reads are not written while it is read, and a new
// image forgets what was kept.
struct NearWindow {
  std::FILE* file = nullptr;
  std::int64_t at = 0;
  std::size_t count = 0;
  std::array<unsigned char, 4096> bytes{};
};

constexpr std::size_t kWindows = 4;     // two versions' two files
constexpr std::int64_t kBefore = 1024;  // how far back a window reaches

struct NearWindows {
  std::array<NearWindow, kWindows> windows;
  std::size_t next = 0;  // the window to fill next
};

// Each thread's own: a search on several threads reads through them too.
thread_local NearWindows near;

bool Holds(const NearWindow& window, std::FILE* file, std::int64_t at, std::size_t count) {
  return window.file == file && at >= window.at &&
         at + static_cast<std::int64_t>(count) <=
             window.at + static_cast<std::int64_t>(window.count);
}

}  // namespace

void ForgetNearReads() {
  for (NearWindow& window : near.windows) window.file = nullptr;
}

std::size_t ReadNearAt(std::FILE* file, std::int64_t at, std::span<unsigned char> bytes) {
  if (bytes.size() > sizeof(NearWindow::bytes) / 2 || at < 0) return ReadAt(file, at, bytes);
  for (const NearWindow& window : near.windows) {
    if (Holds(window, file, at, bytes.size())) {
      std::memcpy(bytes.data(), window.bytes.data() + (at - window.at), bytes.size());
      return bytes.size();
    }
  }
  NearWindow& window = near.windows[near.next];
  near.next = (near.next + 1) % kWindows;
  window.file = file;
  window.at = std::max<std::int64_t>(0, at - kBefore);
  window.count = ReadAt(file, window.at, window.bytes);
  if (Holds(window, file, at, bytes.size())) {
    std::memcpy(bytes.data(), window.bytes.data() + (at - window.at), bytes.size());
    return bytes.size();
  }
  window.file = nullptr;  // short: the end of the file, or a failed read
  return ReadAt(file, at, bytes);
}
