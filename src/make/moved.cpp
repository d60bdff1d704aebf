#include "make/moved.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "apply/target.hpp"
#include "platform/platform.hpp"

namespace {

constexpr std::int64_t kProbe = 32;                     // bytes looked for
constexpr std::int64_t kReach = std::int64_t{64} << 20;  // how far they may have moved
constexpr std::int64_t kBlock = 4096;
constexpr std::int64_t kHeld = 4 * kBlock;  // equal bytes that make it a move

// Whether the original's `count` bytes from `at` are the modified file's
// from `at + by`.
bool Same(const Version& files, std::int64_t at, std::int64_t by, std::int64_t count) {
  std::array<unsigned char, kBlock> a{};
  std::array<unsigned char, kBlock> b{};
  for (std::int64_t done = 0; done < count; done += kBlock) {
    const auto n = static_cast<std::size_t>(std::min(kBlock, count - done));
    if (ReadAt(files.original, at + done, std::span(a).first(n)) != n ||
        ReadAt(files.modified, at + done + by, std::span(b).first(n)) != n ||
        !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin())) {
      return false;
    }
  }
  return true;
}

// Where the move that holds at `at` starts: the earliest offset from which
// the original's bytes up to `at` are still the modified file's, moved.
std::int64_t MoveStart(const Version& files, std::int64_t at, std::int64_t by) {
  const std::int64_t lowest = std::max<std::int64_t>({0, -by, at - kReach});
  while (at - kBlock >= lowest && Same(files, at - kBlock, by, kBlock)) at -= kBlock;
  while (at > lowest && Same(files, at - 1, by, 1)) --at;
  return at;
}

}  // namespace

std::optional<Moved> FindMoved(const Version& files, std::int64_t near,
                               std::int64_t originalLength, std::int64_t modifiedLength,
                               std::size_t threads) {
  const PositionalSource modified{files.modified, ReadFileAt};
  for (std::int64_t probe = 0; probe < 4; ++probe) {
    const std::int64_t at = near + probe * kBlock;
    if (at + kHeld > originalLength) break;
    std::array<unsigned char, kProbe> bytes{};
    if (ReadAt(files.original, at, bytes) != bytes.size()) return std::nullopt;
    // A run of one byte is found everywhere: it tells nothing.
    if (std::all_of(bytes.begin(), bytes.end(), [&](unsigned char b) { return b == bytes[0]; })) {
      continue;
    }
    // Inserted bytes move the original's further on, which a search from
    // here finds soonest; taken out, further back.
    std::optional<std::int64_t> found = SearchAt(modified, at + 1, bytes, threads);
    if (!found || *found > at + kReach) {
      found = SearchAt(modified, std::max<std::int64_t>(0, at - kReach), bytes, threads);
    }
    if (!found || *found > at + kReach || *found == at) continue;
    const std::int64_t by = *found - at;
    const std::int64_t held = std::min(kHeld, std::min(originalLength - at, modifiedLength - *found));
    if (held < kBlock || !Same(files, at, by, held)) continue;
    return Moved{MoveStart(files, at, by), by};
  }
  return std::nullopt;
}
