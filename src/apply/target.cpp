#include "apply/target.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "apply/scan.hpp"
#include "common/blocks.hpp"
#include "platform/platform.hpp"

namespace {

// The search's working memory, too large for a small stack: one search
// runs at a time in a process. The last pattern length - 1 bytes of one
// block are carried in front of the next, so no match that straddles two
// blocks is lost.
std::array<unsigned char, kSearchBlock + kTextBufferSize> searchWindow;
SearchPlan searchPlan;

// The search on one thread, through the stream from `base` on.
std::optional<std::int64_t> SearchStream(std::FILE* file, std::int64_t base,
                                         std::size_t blockSize) {
  const std::size_t carried = searchPlan.pattern.size() - 1;
  std::size_t have = 0;
  for (;;) {
    const std::size_t got = std::fread(searchWindow.data() + have, 1, blockSize, file);
    have += got;
    const auto start = FindFirst(searchPlan, std::span(searchWindow).first(have));
    if (start) return base + static_cast<std::int64_t>(*start);
    if (got < blockSize) return std::nullopt;  // end of file, or a read error
    const std::size_t keep = std::min(have, carried);
    std::memmove(searchWindow.data(), searchWindow.data() + have - keep, keep);
    base += static_cast<std::int64_t>(have - keep);
    have = keep;
  }
}

// The other threads' windows, where the build has threads; the calling
// thread searches in searchWindow.
std::array<std::array<unsigned char, kThreadedSearchBlock + kTextBufferSize>,
           kMostReadThreads - 1>
    threadWindows;

std::span<unsigned char> WindowOf(std::size_t thread) {
  return thread == 0 ? std::span<unsigned char>(searchWindow)
                     : std::span<unsigned char>(threadWindows[thread - 1]);
}

// The search through positional reads: block i of `blockSize` bytes from
// `base` is read with the pattern length - 1 bytes that follow it, so that
// every match starts in exactly one block.
std::optional<std::int64_t> SearchBlocks(const PositionalSource& source, std::int64_t base,
                                         std::size_t blockSize, std::size_t threads) {
  const std::size_t carried = searchPlan.pattern.size() - 1;
  return FirstSettled(threads, kMostReadThreads, [&](std::size_t thread, std::uint64_t block) {
    const auto full = WindowOf(thread).first(blockSize + carried);
    const std::int64_t at = base + static_cast<std::int64_t>(block * blockSize);
    const std::size_t got = source.readAt(source.self, at, full);
    const auto start = FindFirst(searchPlan, full.first(got));
    if (start) return BlockOutcome{true, at + static_cast<std::int64_t>(*start)};
    // The end of the file, or a read error, which counts as one.
    return BlockOutcome{got < full.size(), std::nullopt};
  });
}

// A refusal before the first write: the file is as it was.
WriteResult Refused(WriteFailure failure, bool executable) {
  return {failure, true, executable, 0, 0};
}

// What puts the target back as it was before the first write: its length,
// and its own bytes under the patch place and under the checksum word.
struct Undo {
  std::int64_t length = 0;
  std::int64_t place = 0;
  std::span<const unsigned char> oldBytes;  // held in the pattern's buffer
  // The file's first bytes, up to the end of the checksum word.
  std::array<unsigned char, kChecksumEnd> header{};
  std::size_t headerBytes = 0;
  // The file began with the signature: the word at 18 is its checksum.
  bool executable() const {
    return HasChecksumWord(std::span(header).first<kSignatureBytes>());
  }
  // An executable's checksum word as it was, or as much of it as it had.
  std::span<const unsigned char> oldWord() const {
    const std::size_t bytes = executable() ? headerBytes : 0;
    return std::span(header).first(bytes).subspan(std::min<std::size_t>(bytes, kChecksumOffset));
  }
};

// Reads the file's header (its first 20 bytes, or as many as it has), which
// says whether it is an executable and holds an executable's checksum word
// as it is now, and the bytes the patch replaces into `held`. Bytes past
// the end of the file are not there to be replaced: they count as 0 in
// OldTotal, which keeps the word sum exact, and the old length takes them
// away again on an undo. Gives nothing when the file cannot be read well
// enough to be put back.
std::optional<Undo> Remember(std::int64_t place, std::size_t count,
                             TextBuffer& held, const TargetAccess& io) {
  const std::optional<std::int64_t> length = io.length(io.self);
  if (!length) return std::nullopt;
  Undo undo{*length, place, {}, {}, 0};
  undo.headerBytes = static_cast<std::size_t>(std::clamp<std::int64_t>(*length, 0, kChecksumEnd));
  const std::size_t within = BytesWithin(*length, place, count);
  std::fill_n(held.begin(), count, 0);
  const auto old = std::span(held).first(within);
  undo.oldBytes = old;
  const auto header = std::span(undo.header).first(undo.headerBytes);
  if (io.readAt(io.self, 0, header) != header.size() || io.readAt(io.self, place, old) != within) {
    return std::nullopt;
  }
  return undo;
}

// Writes `old` back at `at` where the file now differs from it. Only the
// changed stretch is written, so a hole that a failed write never reached
// needs no block on a full file system.
bool PutBack(std::int64_t at, std::span<const unsigned char> old,
             const TargetAccess& io) {
  std::array<unsigned char, kTextBufferSize> held{};
  const auto now = std::span(held).first(old.size());
  if (io.readAt(io.self, at, now) != now.size()) return io.writeAt(io.self, at, old);
  const auto first = static_cast<std::size_t>(
      std::mismatch(old.begin(), old.end(), now.begin()).first - old.begin());
  if (first == old.size()) return true;
  const auto last = old.size() - static_cast<std::size_t>(
      std::mismatch(old.rbegin(), old.rend(), now.rbegin()).first - old.rbegin());
  return io.writeAt(io.self, at + static_cast<std::int64_t>(first),
                    old.subspan(first, last - first));
}

// PutBack of any number of bytes, a line's worth at a time.
bool PutBackAll(std::int64_t at, std::span<const unsigned char> old, const TargetAccess& io) {
  bool restored = true;
  for (std::size_t done = 0; done < old.size(); done += kTextBufferSize) {
    const auto part = old.subspan(done, std::min(kTextBufferSize, old.size() - done));
    restored = PutBack(at + static_cast<std::int64_t>(done), part, io) && restored;
  }
  return restored;
}

// The old length put back where it changed, then the file synced; both
// are tried, whichever fails, and `restored` says how the bytes went.
bool PutBackLengthAndSync(std::int64_t length, bool restored, const TargetAccess& io) {
  if (io.length(io.self) != length) restored = io.setLength(io.self, length) && restored;
  return io.sync(io.self) && restored;
}

// Puts back the old bytes and the old length, and syncs. Every step is
// tried, whichever fails.
bool Restore(const Undo& undo, const TargetAccess& io) {
  bool restored = PutBack(undo.place, undo.oldBytes, io);
  restored = PutBack(kChecksumOffset, undo.oldWord(), io) && restored;
  return PutBackLengthAndSync(undo.length, restored, io);
}

// Writes the patch and, in an executable, adds `correction` (OldTotal -
// PatchTotal) to the checksum word, so that the file's word sum comes out
// as it was; the word is read after the patch, which may cover it. Done
// once the file has reached its device: a failed sync counts for the last
// write.
std::optional<WriteFailure> ApplyPatch(std::int64_t place,
                                       std::span<const unsigned char> newBytes,
                                       bool executable, std::uint16_t correction,
                                       const TargetAccess& io) {
  if (!io.writeAt(io.self, place, newBytes)) return WriteFailure::kPatchWrite;
  WriteFailure last = WriteFailure::kPatchWrite;
  if (executable) {
    std::array<unsigned char, kChecksumBytes> word{};
    if (io.readAt(io.self, kChecksumOffset, word) != word.size()) {
      return WriteFailure::kChecksumRead;
    }
    const auto checksum = static_cast<std::uint16_t>(WordOf(word) + correction);
    word = {static_cast<unsigned char>(checksum & 0xFF),
            static_cast<unsigned char>(checksum >> 8)};
    last = WriteFailure::kChecksumWrite;
    if (!io.writeAt(io.self, kChecksumOffset, word)) return last;
  }
  if (!io.sync(io.self)) return last;
  return std::nullopt;
}

bool SearchableLength(std::span<const unsigned char> pattern) {
  return pattern.size() >= 2 && pattern.size() <= kLongestPattern;
}

}  // namespace

std::size_t ReadFileAt(void* self, std::int64_t at, std::span<unsigned char> bytes) {
  return ReadAt(static_cast<std::FILE*>(self), at, bytes);
}

TargetAccess FileAccess(std::FILE* file) {
  TargetAccess io;
  io.self = file;
  io.readAt = ReadFileAt;
  io.writeAt = [](void* self, std::int64_t at, std::span<const unsigned char> bytes) {
    return WriteAt(static_cast<std::FILE*>(self), at, bytes);
  };
  io.length = [](void* self) { return FileLength(static_cast<std::FILE*>(self)); };
  io.setLength = [](void* self, std::int64_t length) {
    return SetFileLength(static_cast<std::FILE*>(self), length);
  };
  io.sync = [](void* self) { return SyncFile(static_cast<std::FILE*>(self)); };
  io.holdInterrupts = HoldInterrupts;
  return io;
}

std::int16_t StringMatch(std::span<const unsigned char> pattern,
                         std::span<const unsigned char> string) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != kWildcard && pattern[i] != string[i]) return 0;
  }
  return 1;
}

std::size_t SearchThreads(std::FILE* file) {
  const std::size_t cores = ConcurrentReads(file);
  if (cores <= 1) return 1;
  const std::optional<std::int64_t> length = FileLength(file);
  if (!length || *length - CurrentPosition(file) < kThreadedSearchFrom) return 1;
  // A thread spends part of each read waiting inside the system; a second
  // one per core keeps the core busy meanwhile.
  return std::min(2 * cores, kMostReadThreads);
}

std::int16_t fpatmatch(std::FILE* file, std::span<const unsigned char> pattern,
                       std::int64_t* position, std::size_t blockSize, std::size_t threads) {
  if (!SearchableLength(pattern)) return 0;
  blockSize = std::clamp<std::size_t>(blockSize, 1, kSearchBlock);
  threads = std::min(threads == 0 ? SearchThreads(file) : threads, kMostReadThreads);
  PlanSearch(pattern, searchPlan);
  const std::int64_t base = std::max<std::int64_t>(CurrentPosition(file), 0);
  const std::optional<std::int64_t> match =
      threads > 1 ? SearchBlocks({file, ReadFileAt}, base,
                                 std::min(blockSize, kThreadedSearchBlock), threads)
                  : SearchStream(file, base, blockSize);
  if (!match) return 0;
  *position = *match;
  return 1;
}

std::optional<std::int64_t> SearchAt(const PositionalSource& source, std::int64_t from,
                                     std::span<const unsigned char> pattern,
                                     std::size_t threads) {
  if (!SearchableLength(pattern)) return std::nullopt;
  PlanSearch(pattern, searchPlan);
  const std::size_t blockSize = threads > 1 ? kThreadedSearchBlock : kSearchBlock;
  return SearchBlocks(source, std::max<std::int64_t>(from, 0), blockSize,
                      std::min(threads, kMostReadThreads));
}

SearchResult SearchStage(std::FILE* file, std::span<const unsigned char> pattern,
                         std::int64_t* position) {
  if (!SearchableLength(pattern)) return SearchResult::kBadPatternLength;
  if (fpatmatch(file, pattern, position) == 0) return SearchResult::kMissing;
  return SearchResult::kFound;
}

std::uint16_t getTotal(std::span<const unsigned char> run, std::int16_t OffsetOddFlag) {
  // Byte i lies at T + i: it is the high byte of its word when T + i is odd.
  const std::size_t highParity = OffsetOddFlag != 0 ? 0 : 1;
  unsigned total = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    total += i % 2 == highParity ? run[i] * 256u : run[i];
  }
  return static_cast<std::uint16_t>(total);
}

WriteResult WriteStage(const TargetAccess& io, std::int64_t position, std::int32_t offset,
                       PatchLines& lines) {
  return WriteBytesStage(io, position, offset, DecodedLine(lines.patch), lines.pattern);
}

WriteResult WriteBytesStage(const TargetAccess& io, std::int64_t position, std::int32_t offset,
                            std::span<const unsigned char> newBytes, TextBuffer& held) {
  const std::int64_t place = position + offset;
  const std::int16_t OffsetOddFlag = place % 2 != 0 ? -1 : 0;

  // Refusals that come before anything is written leave the file as it was.
  // A place before the start of the file cannot be written, and the patch
  // must never land anywhere else.
  if (place < 0) return Refused(WriteFailure::kBeforeStart, false);
  const std::optional<Undo> undo = Remember(place, newBytes.size(), held, io);
  if (!undo) return Refused(WriteFailure::kUnreadable, false);
  WriteResult result;
  result.executable = undo->executable();
  result.PatchTotal = getTotal(newBytes, OffsetOddFlag);
  result.OldTotal = getTotal(std::span(held).first(newBytes.size()), OffsetOddFlag);
  const std::int64_t lengthAfter =
      std::max(undo->length, place + static_cast<std::int64_t>(newBytes.size()));
  if (result.executable && lengthAfter < kChecksumEnd) {
    return Refused(WriteFailure::kTooShort, true);
  }

  io.holdInterrupts();
  const auto correction = static_cast<std::uint16_t>(result.OldTotal - result.PatchTotal);
  result.failure = ApplyPatch(place, newBytes, result.executable, correction, io);
  if (result.failure) result.restored = Restore(*undo, io);
  return result;
}

WriteResult WriteStretches(const TargetAccess& io, std::span<const WrittenBytes> stretches,
                           std::span<unsigned char> held) {
  const std::optional<std::int64_t> length = io.length(io.self);
  if (!length) return Refused(WriteFailure::kUnreadable, false);
  // The file's own bytes under each stretch, none past its end.
  std::size_t kept = 0;
  for (const WrittenBytes& stretch : stretches) {
    const std::size_t within = BytesWithin(*length, stretch.at, stretch.bytes.size());
    if (held.size() - kept < within) return Refused(WriteFailure::kUnreadable, false);
    if (io.readAt(io.self, stretch.at, held.subspan(kept, within)) != within) {
      return Refused(WriteFailure::kUnreadable, false);
    }
    kept += within;
  }
  const auto putBack = [&] {
    bool restored = true;
    std::size_t from = 0;
    for (const WrittenBytes& stretch : stretches) {
      const std::size_t within = BytesWithin(*length, stretch.at, stretch.bytes.size());
      restored = PutBackAll(stretch.at, held.subspan(from, within), io) && restored;
      from += within;
    }
    return PutBackLengthAndSync(*length, restored, io);
  };

  io.holdInterrupts();
  WriteResult result;
  for (const WrittenBytes& stretch : stretches) {
    if (io.writeAt(io.self, stretch.at, stretch.bytes)) continue;
    result.failure = WriteFailure::kPatchWrite;
    break;
  }
  if (!result.failure && !io.sync(io.self)) result.failure = WriteFailure::kChecksumWrite;
  if (result.failure) result.restored = putBack();
  return result;
}
