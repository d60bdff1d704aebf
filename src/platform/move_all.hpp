// What every host's positional reads and writes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
