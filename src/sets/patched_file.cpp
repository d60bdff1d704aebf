/*
 * Keeps a set's pending writes in memory as sorted stretches that do not overlap, with their bytes
 * in one shared pool, and lays them over the file's own bytes on each read. A write joins the
 * stretches it overlaps into a new one at the end of the used pool; the old bytes stay behind as
 * waste until the pool is packed. StartPatchedFile must come first, as it sets the lengths and
 * counters the rest relies on. The search and the write stage come in through PatchedSource and
 * PatchedAccess, which hold a bare pointer to the PatchedFile, so it must outlive them.
 */
#include "sets/patched_file.hpp"

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"

namespace {

std::int64_t EndOf(const PatchedStretch& stretch) {
  return stretch.at + static_cast<std::int64_t>(stretch.count);
}

// The first stretch that ends past `at`.
std::size_t FirstEndingAfter(const PatchedFile& patched, std::int64_t at) {
  // The halving search needs the stretches sorted and free of overlap, so that their ends rise
  // with their starts. The end is exclusive: a stretch at 10 with 5 bytes ends at 15 and is passed
  // over for `at` 15.
  const auto* begin = patched.stretches.data();
  const auto* found = std::partition_point(begin, begin + patched.count,
                                           [at](const PatchedStretch& s) { return EndOf(s) <= at; });
  return static_cast<std::size_t>(found - begin);
}

// Moves every stretch's bytes down to the start of the pool, in the order
// they lie there, so that no byte is moved over one not yet moved.
void PackPool(PatchedFile& patched) {
  // By insertion: the pool fills seldom.
  std::array<std::uint16_t, kMostPatchedStretches> order{};
  for (std::size_t i = 0; i < patched.count; ++i) {
    std::size_t j = i;
    for (; j > 0 && patched.stretches[order[j - 1]].from > patched.stretches[i].from; --j) {
      order[j] = order[j - 1];
    }
    order[j] = static_cast<std::uint16_t>(i);
  }
  std::uint32_t to = 0;
  for (std::size_t k = 0; k < patched.count; ++k) {
    PatchedStretch& stretch = patched.stretches[order[k]];
    // A stretch may move down by less than its own length, so source and target can overlap, which
    // memcpy does not allow.
    std::memmove(&patched.pool[to], &patched.pool[stretch.from], stretch.count);
    stretch.from = to;
    to += stretch.count;
  }
  patched.poolUsed = to;
}

bool SetPatchedLength(PatchedFile& patched, std::int64_t length) {
  while (patched.count > 0 && patched.stretches[patched.count - 1].at >= length) --patched.count;
  if (patched.count > 0) {
    PatchedStretch& last = patched.stretches[patched.count - 1];
    last.count = static_cast<std::uint32_t>(std::min(EndOf(last), length) - last.at);
  }
  // The count is taken anew because stretches were dropped or cut; poolUsed stays, and their bytes
  // are waste until the next packing.
  patched.live = 0;
  for (std::size_t i = 0; i < patched.count; ++i) patched.live += patched.stretches[i].count;
  // The file's own length shrinks too and does not grow back: a file of 100 bytes cut to 60 and
  // then set to 80 reads as zeros from 60 on, not as its old bytes.
  patched.fileLength = std::min(patched.fileLength, length);
  patched.length = length;
  return true;
}

}  // namespace

void StartPatchedFile(PatchedFile& patched, std::FILE* file, std::int64_t length) {
  patched.file = file;
  patched.fileLength = length;
  patched.length = length;
  patched.count = 0;
  patched.poolUsed = 0;
  patched.live = 0;
}

std::size_t PatchedReadAt(const PatchedFile& patched, std::int64_t at,
                          std::span<unsigned char> bytes) {
  if (at < 0 || at >= patched.length) return 0;
  std::size_t count = BytesWithin(patched.length, at, bytes.size());
  // Only this part comes from the file. With a file of 100 bytes patched out to 120, a read of 30
  // at 90 takes 10 from the file and fills 20 with zeros.
  const std::size_t own = BytesWithin(patched.fileLength, at, count);
  const std::size_t got = own > 0 ? ReadAt(patched.file, at, bytes.first(own)) : 0;
  if (got < own) count = got;  // a read error ends what can be read
  // After a short read `count` is below `own`; the max then makes the range empty instead of
  // running backwards.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(own),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::max(own, count)), 0);
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  for (std::size_t i = FirstEndingAfter(patched, at);
       i < patched.count && patched.stretches[i].at < end; ++i) {
    const PatchedStretch& stretch = patched.stretches[i];
    const std::int64_t from = std::max(at, stretch.at);
    const std::int64_t to = std::min(end, EndOf(stretch));
    std::memcpy(bytes.data() + (from - at), &patched.pool[stretch.from + (from - stretch.at)],
                static_cast<std::size_t>(to - from));
  }
  return count;
}

// Each test that can refuse stands before the first change, so a false return leaves stretches,
// pool and lengths as they were.
bool PatchedWriteAt(PatchedFile& patched, std::int64_t at, std::span<const unsigned char> bytes) {
  if (bytes.empty()) return true;
  if (at < 0) return false;
  const std::int64_t end = at + static_cast<std::int64_t>(bytes.size());
  // The stretches this write overlaps become one with it.
  const std::size_t first = FirstEndingAfter(patched, at);
  std::size_t last = first;
  while (last < patched.count && patched.stretches[last].at < end) ++last;
  // A write that overlaps a stretch takes its slot, so a full array stops only a write that stands
  // apart.
  if (first == last && patched.count == patched.stretches.size()) return false;
  const std::int64_t from = first < last ? std::min(at, patched.stretches[first].at) : at;
  const std::int64_t to = first < last ? std::max(end, EndOf(patched.stretches[last - 1])) : end;
  const auto size = static_cast<std::size_t>(to - from);
  // Writing 15 to 30 over a stretch from 10 to 20 gives one from 10 to 30: 20 new bytes less the
  // 10 replaced, so `live` grows by 10.
  std::size_t live = patched.live + size;
  for (std::size_t i = first; i < last; ++i) live -= patched.stretches[i].count;
  if (live > kMostPatchedBytes) return false;
  patched.live = live;
  // Packing leaves at most kMostPatchedBytes in use, and `size` is no more than that, so the new
  // stretch fits in a pool of twice as many. It must come before `into` is taken, since it changes
  // poolUsed and each `from`.
  if (patched.poolUsed + size > patched.pool.size()) PackPool(patched);

  const auto into = static_cast<std::uint32_t>(patched.poolUsed);
  // The old bytes go in first and the write's after them, so the newer win. Gaps between the old
  // stretches lie within the write, which leaves no byte of the new one unset.
  for (std::size_t i = first; i < last; ++i) {
    const PatchedStretch& old = patched.stretches[i];
    std::memmove(&patched.pool[into + (old.at - from)], &patched.pool[old.from], old.count);
  }
  std::memcpy(&patched.pool[into + (at - from)], bytes.data(), bytes.size());
  patched.poolUsed += size;
  // One stretch in place of [first, last).
  auto* stretches = patched.stretches.data();
  if (last == first) {
    std::move_backward(stretches + first, stretches + patched.count, stretches + patched.count + 1);
    ++patched.count;
  } else {
    // Three stretches joined into one close up two slots: the tail moves to just after `first`,
    // and the count falls by 2.
    std::move(stretches + last, stretches + patched.count, stretches + first + 1);
    patched.count -= last - first - 1;
  }
  stretches[first] = {from, static_cast<std::uint32_t>(size), into};
  patched.length = std::max(patched.length, to);
  return true;
}

// Packing changes where the stretches' bytes lie, so spans from StretchBytes must be taken after
// this call.
std::span<unsigned char> PackedFreeRoom(PatchedFile& patched) {
  PackPool(patched);
  return std::span(patched.pool).subspan(patched.poolUsed);
}

PositionalSource PatchedSource(const PatchedFile& patched) {
  return {const_cast<PatchedFile*>(&patched), [](void* self, std::int64_t at,
                                                 std::span<unsigned char> bytes) {
            return PatchedReadAt(*static_cast<const PatchedFile*>(self), at, bytes);
          }};
}

TargetAccess PatchedAccess(PatchedFile& patched) {
  TargetAccess io;
  io.self = &patched;
  io.readAt = PatchedSource(patched).readAt;
  io.writeAt = [](void* self, std::int64_t at, std::span<const unsigned char> bytes) {
    return PatchedWriteAt(*static_cast<PatchedFile*>(self), at, bytes);
  };
  io.length = [](void* self) -> std::optional<std::int64_t> {
    return static_cast<const PatchedFile*>(self)->length;
  };
  io.setLength = [](void* self, std::int64_t length) {
    return SetPatchedLength(*static_cast<PatchedFile*>(self), length);
  };
  io.sync = [](void*) { return true; };
  io.holdInterrupts = [] {};
  return io;
}

FoundPlaces SearchPatched(const PatchedFile& patched, std::span<const unsigned char> pattern,
                          std::size_t threads, bool second) {
  FoundPlaces found;
  found.first = SearchAt(PatchedSource(patched), 0, pattern, threads);
  if (second && found.first) {
    // Starting one byte on, not after the whole match, lets the second place overlap the first.
    found.second = SearchAt(PatchedSource(patched), *found.first + 1, pattern, threads);
  }
  return found;
}
