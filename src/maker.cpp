#include "maker.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "blocks.hpp"
#include "platform.hpp"
#include "target.hpp"

namespace {

// Whether `at` is a byte of the checksum word in a file that has one.
bool InChecksumWord(bool checksumWord, std::int64_t at) {
  return checksumWord && at >= kChecksumOffset && at < kChecksumEnd;
}

// ---------------------------------------------------------------------------
// The image, seen through the target calls of the write stage and the search.

Image& ImageOf(std::FILE* handle) { return *reinterpret_cast<Image*>(handle); }

// The image's own bytes, before the runs: the modified file below the
// frontier, the original from there, zeros past the original's end.
std::size_t ReadModel(const Image& image, std::int64_t at, std::span<unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t here = at + static_cast<std::int64_t>(done);
    const auto rest = bytes.subspan(done);
    if (here >= image.length) {
      std::fill(rest.begin(), rest.end(), 0);
      return bytes.size();
    }
    std::FILE* from = here < image.frontier ? image.files.modified : image.files.original;
    const std::int64_t until = here < image.frontier ? image.frontier : image.length;
    const auto part = rest.first(
        static_cast<std::size_t>(std::min<std::int64_t>(until - here, std::ssize(rest))));
    const std::size_t got = ReadAt(from, here, part);
    done += got;
    if (got < part.size()) return done;
  }
  return done;
}

// Copies the part of `run` that lies in [at, at + bytes.size()).
void Overlay(std::int64_t at, std::span<unsigned char> bytes, std::int64_t runAt,
             std::span<const unsigned char> run) {
  const std::int64_t from = std::max(at, runAt);
  const std::int64_t to = std::min(at + std::ssize(bytes), runAt + std::ssize(run));
  for (std::int64_t p = from; p < to; ++p) bytes[static_cast<std::size_t>(p - at)] =
      run[static_cast<std::size_t>(p - runAt)];
}

std::optional<std::int64_t> ImageLength(std::FILE* handle) { return ImageOf(handle).end; }

bool ImageWriteAt(std::FILE* handle, std::int64_t at, std::span<const unsigned char> bytes) {
  Image& image = ImageOf(handle);
  if (at < 0 || image.runCount == image.runs.size() ||
      bytes.size() > image.runs[0].bytes.size()) {
    return false;
  }
  ImageRun& run = image.runs[image.runCount++];
  run.at = at;
  run.count = bytes.size();
  std::copy(bytes.begin(), bytes.end(), run.bytes.begin());
  image.end = std::max(image.end, at + std::ssize(bytes));
  return true;
}

bool ImageSetLength(std::FILE* handle, std::int64_t length) {
  Image& image = ImageOf(handle);
  image.end = length;
  image.length = std::min(image.length, length);
  image.frontier = std::min(image.frontier, length);
  return true;
}

}  // namespace

TargetAccess ImageAccess() {
  TargetAccess io;
  io.readAt = ImageReadAt;
  io.writeAt = ImageWriteAt;
  io.length = ImageLength;
  io.setLength = ImageSetLength;
  io.sync = [](std::FILE*) { return true; };
  io.holdInterrupts = [] {};  // nothing of the user's is written
  return io;
}

namespace {

// Makes what the write stage wrote part of the image, once the bytes below
// `frontier` are known to be the modified file's.
void Fold(Image& image, std::int64_t frontier) {
  if (image.checksumWord && image.end >= kChecksumEnd) {
    ImageReadAt(ImageHandle(image), kChecksumOffset, image.word);
    image.wordSet = true;
  }
  image.frontier = std::max(image.frontier, frontier);
  image.length = image.end;
  image.runCount = 0;
}


// ---------------------------------------------------------------------------
// What changed.

#if defined(PATCH_THREADS)
constexpr std::size_t kCompareThreads = kMaxSearchThreads;
#else
constexpr std::size_t kCompareThreads = 1;
#endif
#if !defined(PATCH_MAKER_COMPARE_BYTES)
#define PATCH_MAKER_COMPARE_BYTES (1 << 18)
#endif
constexpr std::size_t kCompareBlock = PATCH_MAKER_COMPARE_BYTES;
// Each thread's two blocks; one comparison runs at a time in a process.
std::array<std::array<unsigned char, kCompareBlock>, kCompareThreads> originalBlocks;
std::array<std::array<unsigned char, kCompareBlock>, kCompareThreads> modifiedBlocks;

// The first byte in [from, end) where the two files differ, an
// executable's checksum word aside, or where a read fell short (which the
// caller then reads again and reports).
std::optional<std::int64_t> FirstDifference(const Image& image, std::int64_t from,
                                            std::int64_t end, std::size_t threads) {
  const Version& files = image.files;
  if (from >= end) return std::nullopt;
  const bool threaded = end - from >= kThreadedSearchFrom;
  return FirstSettled(threaded ? threads : 1, kCompareThreads,
                      [&](std::size_t thread, std::uint64_t block) {
    const std::int64_t at = from + static_cast<std::int64_t>(block * kCompareBlock);
    if (at >= end) return BlockOutcome{true, std::nullopt};
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(kCompareBlock)));
    const auto a = std::span(originalBlocks[thread]).first(want);
    const auto b = std::span(modifiedBlocks[thread]).first(want);
    if (ReadAt(files.original, at, a) != want || ReadAt(files.modified, at, b) != want) {
      return BlockOutcome{true, at};
    }
    if (image.checksumWord) {  // counted equal: the applier sets it itself
      const std::int64_t wordEnd = std::min(at + std::ssize(a), kChecksumEnd);
      for (std::int64_t p = std::max(at, kChecksumOffset); p < wordEnd; ++p) {
        b[static_cast<std::size_t>(p - at)] = a[static_cast<std::size_t>(p - at)];
      }
    }
    if (std::memcmp(a.data(), b.data(), want) == 0) {
      return BlockOutcome{at + std::ssize(a) >= end, std::nullopt};
    }
    const auto first = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    return BlockOutcome{true, at + first};
  });
}

// One patch's worth of change in one version.
struct Stretch {
  std::int64_t start = 0;
  std::size_t length = 0;
  std::array<unsigned char, kMostPatchBytes> bytes{};  // the modified file's
};

// The bytes from `at` that a stretch starting there can take in.
constexpr std::size_t kStretchReach = kMostPatchBytes + kEqualBytesBetween;

// The next stretch from state.next[v], if any: every changed byte up to the
// first run of kEqualBytesBetween equal bytes, or up to kMostPatchBytes.
// Past the original's end every byte is a change.
MakeOutcome NextStretch(MakeState& state, std::size_t v, std::optional<Stretch>& out) {
  const Image& image = state.images[v];
  const Version& files = image.files;
  const std::int64_t oldEnd = state.originalLength[v];
  const std::int64_t newEnd = state.modifiedLength[v];
  for (std::int64_t from = state.next[v];;) {
    std::int64_t p = FirstDifference(image, from, oldEnd, state.threads)
                         .value_or(std::max(from, oldEnd));
    if (p >= newEnd) {
      out.reset();
      return {};
    }
    std::array<unsigned char, kStretchReach> a{};
    std::array<unsigned char, kStretchReach> b{};
    const auto oldHere = static_cast<std::size_t>(
        std::clamp<std::int64_t>(oldEnd - p, 0, static_cast<std::int64_t>(kStretchReach)));
    const auto newHere = static_cast<std::size_t>(
        std::min<std::int64_t>(newEnd - p, static_cast<std::int64_t>(kStretchReach)));
    if (ReadAt(files.original, p, std::span(a).first(oldHere)) != oldHere) {
      return {MakeFailure::kUnreadable, v, false, false};
    }
    if (ReadAt(files.modified, p, std::span(b).first(newHere)) != newHere) {
      return {MakeFailure::kUnreadable, v, true, false};
    }
    const auto changed = [&](std::size_t i) {
      return i >= oldHere ||
             (!InChecksumWord(image.checksumWord, p + static_cast<std::int64_t>(i)) &&
              a[i] != b[i]);
    };
    if (!changed(0)) {  // a read that fell short the first time
      from = p + 1;
      continue;
    }
    std::size_t last = 1;  // one past the last changed byte
    for (std::size_t i = 1; i < newHere && i < kMostPatchBytes && i < last + kEqualBytesBetween;
         ++i) {
      if (changed(i)) last = i + 1;
    }
    Stretch stretch;
    stretch.start = p;
    stretch.length = last;
    std::copy_n(b.begin(), last, stretch.bytes.begin());
    out = stretch;
    return {};
  }
}

// ---------------------------------------------------------------------------
// The pattern.

// A window of bytes around the change, from a to b, counted from the
// change's first byte in each version.
struct Window {
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t size() const { return b - a; }
};

// What choosing a pattern for one change needs.
struct Choice {
  MakeState& state;
  const Stretch& stretch;
  std::array<std::int64_t, kMostVersions> start{};  // the change in each version
  std::array<Image, kMostVersions> after{};         // each image with the patch applied
  std::int64_t lowest = 0;   // windows lie in [lowest, highest) in every version
  std::int64_t highest = 0;
  // While looking for a place in one version alone, its index; otherwise
  // every version counts.
  std::optional<std::size_t> only;
};

bool Counts(const Choice& c, std::size_t v) { return !c.only || *c.only == v; }

struct Pattern {
  std::array<unsigned char, kMostPatchBytes> bytes{};
  std::size_t length = 0;
};

// The pattern of window w: a byte where every version has it, 2E ("xx")
// where they differ and for a 2E after the first byte. Nothing when the
// versions differ at the first byte or a read fails.
std::optional<Pattern> PatternOf(const Choice& c, Window w) {
  Pattern pattern;
  pattern.length = static_cast<std::size_t>(w.size());
  std::array<unsigned char, kMostPatchBytes> other{};
  bool first = true;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    auto bytes = std::span(first ? pattern.bytes : other).first(pattern.length);
    if (ImageReadAt(ImageHandle(c.state.images[v]), c.start[v] + w.a, bytes) != bytes.size()) {
      return std::nullopt;
    }
    if (std::exchange(first, false)) continue;
    if (other[0] != pattern.bytes[0]) return std::nullopt;
    for (std::size_t i = 1; i < pattern.length; ++i) {
      if (other[i] != pattern.bytes[i]) pattern.bytes[i] = kWildcard;
    }
  }
  return pattern;
}

// Whether the pattern holds, as a byte it compares, one the patch changes.
bool Covers(const Choice& c, const Pattern& pattern, Window w) {
  for (std::size_t i = 0; i < pattern.length; ++i) {
    const std::int64_t d = w.a + static_cast<std::int64_t>(i);
    if (d < 0 || d >= static_cast<std::int64_t>(c.stretch.length)) continue;
    if (i > 0 && pattern.bytes[i] == kWildcard) continue;
    if (pattern.bytes[i] != c.stretch.bytes[static_cast<std::size_t>(d)]) return true;
  }
  return false;
}

// Whether the pattern of window w is first found at its own place in every
// version and, for a covering one, nowhere once the patch is applied.
bool Places(Choice& c, Window w, bool covering) {
  if (w.a < c.lowest || w.b > c.highest || w.size() < 2 ||
      w.size() > static_cast<std::int64_t>(kMostPatternBytes) ||
      -w.a > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const std::optional<Pattern> pattern = PatternOf(c, w);
  if (!pattern || (covering && !Covers(c, *pattern, w))) return false;
  const auto bytes = std::span<const unsigned char>(pattern->bytes).first(pattern->length);
  const std::size_t threads = c.state.threads;
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (!Counts(c, v)) continue;
    const auto first = SearchAt(ImageHandle(c.state.images[v]), ImageReadAt, 0, bytes, threads);
    if (first != c.start[v] + w.a) return false;
  }
  if (!covering) return true;
  // Run again at once, or once the whole set has run, it must find nothing.
  // The file the whole set gives is the modified file; an executable's
  // checksum word there is the patches', which FoundAfterSet looks at once
  // the last patch file is checked.
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    if (SearchAt(ImageHandle(c.after[v]), ImageReadAt, 0, bytes, threads) ||
        SearchAt(c.state.images[v].files.modified, ReadAt, 0, bytes, threads)) {
      return false;
    }
  }
  return true;
}

// A chain of windows, each holding the one before: its window of a given
// length. Longer windows are found less often, so the shortest that places
// is found by halving.
enum class Grow { kRight, kLeft, kBoth };

Window ChainWindow(const Choice& c, std::int64_t anchor, Grow grow, std::int64_t length) {
  Window w;
  switch (grow) {
    case Grow::kRight: w.a = anchor; break;
    case Grow::kLeft: w.a = anchor + 1 - length; break;
    case Grow::kBoth: w.a = anchor - ((length - 1) >> 1); break;
  }
  w.a = std::clamp(w.a, c.lowest, std::max(c.lowest, c.highest - length));
  w.b = w.a + length;
  return w;
}

std::int64_t LongestWindow(const Choice& c) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(kMostPatternBytes),
                                c.highest - c.lowest);
}

std::int64_t ShortestWindow(const Choice& c) {
  return std::min<std::int64_t>(static_cast<std::int64_t>(kLeastPatternBytes),
                                LongestWindow(c));
}

template <typename WindowOfLength>
std::optional<Window> ShortestPlacing(Choice& c, bool covering, const WindowOfLength& window) {
  std::int64_t low = ShortestWindow(c);
  std::int64_t high = LongestWindow(c);
  if (high < 2) return std::nullopt;
  if (Places(c, window(low), covering)) return window(low);
  if (!Places(c, window(high), covering)) return std::nullopt;
  while (high - low > 1) {
    const std::int64_t mid = low + ((high - low) >> 1);
    (Places(c, window(mid), covering) ? high : low) = mid;
  }
  return window(high);
}

// The first byte of the change that a pattern can hold as a compared byte:
// one the patch changes, the same in every version and, unless it leads the
// pattern, not 2E.
std::optional<std::int64_t> Anchor(const Choice& c, bool leading) {
  const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(c.stretch.length), c.highest);
  for (std::int64_t d = std::max<std::int64_t>(0, c.lowest); d < end; ++d) {
    const std::optional<Pattern> one = PatternOf(c, {d, d + 1});
    if (!one) continue;
    const unsigned char now = one->bytes[0];
    if (now != c.stretch.bytes[static_cast<std::size_t>(d)] && (leading || now != kWildcard)) {
      return d;
    }
  }
  return std::nullopt;
}

// The shortest window that holds a changed byte and places, over three
// chains: from the change on, up to it, and around it.
std::optional<Window> CoveringWindow(Choice& c) {
  const std::optional<std::int64_t> leading = Anchor(c, true);
  const std::optional<std::int64_t> inner = Anchor(c, false);
  struct Chain {
    std::optional<std::int64_t> anchor;
    Grow grow;
  };
  const std::array<Chain, 3> chains = {Chain{leading, Grow::kRight}, Chain{inner, Grow::kLeft},
                                       Chain{inner, Grow::kBoth}};
  std::optional<Window> best;
  for (const Chain& chain : chains) {
    if (!chain.anchor) continue;
    const auto found = ShortestPlacing(c, true, [&](std::int64_t length) {
      return ChainWindow(c, *chain.anchor, chain.grow, length);
    });
    if (found && (!best || found->size() < best->size())) best = found;
    if (best && best->size() == ShortestWindow(c)) break;
  }
  return best;
}

// The shortest window ending at `end` (or from the lowest byte) that places.
std::optional<Window> PlacingEndingAt(Choice& c, std::int64_t end) {
  return ShortestPlacing(c, false, [&](std::int64_t length) {
    const std::int64_t a = std::max(c.lowest, end - length);
    return Window{a, a + length};
  });
}

// The nearest window before the change that places, its end stepped back
// 100, 200, 400, ... bytes and then halved towards the nearest; the first
// bytes of the file are the last resort.
std::optional<Window> NearestWindowBefore(Choice& c) {
  const std::int64_t top = std::min<std::int64_t>(0, c.highest);
  const std::int64_t bottom = c.lowest + ShortestWindow(c);
  constexpr std::int64_t kFarthest = std::numeric_limits<std::int32_t>::max();
  std::int64_t failed = top + 1;  // a window ending here did not place
  std::int64_t step = 0;
  for (;;) {
    const std::int64_t end = std::max(top - step, bottom);
    if (end - ShortestWindow(c) < -kFarthest) return std::nullopt;  // past 32 bits
    if (std::optional<Window> found = PlacingEndingAt(c, end)) {
      // Halving towards the change: not every end places, so what is found
      // is the nearest of the ends tried.
      std::int64_t placed = end;
      while (failed - placed > 1) {
        const std::int64_t mid = placed + ((failed - placed) >> 1);
        if (std::optional<Window> nearer = PlacingEndingAt(c, mid)) {
          found = nearer;
          placed = mid;
        } else {
          failed = mid;
        }
      }
      return found;
    }
    if (end == bottom) return std::nullopt;
    failed = end;
    step = step == 0 ? static_cast<std::int64_t>(kMostPatchBytes) : 2 * step;
  }
}

// In one version the first bytes of the file always place; in several,
// the versions can differ there, and the steps can miss the windows that
// would place in all. So each version's own nearest window is then tried
// in every version, with the windows of any length ending where it ends.
std::optional<Window> WindowBefore(Choice& c) {
  if (std::optional<Window> found = NearestWindowBefore(c)) return found;
  for (std::size_t v = 0; v < c.state.versions && c.state.versions > 1; ++v) {
    c.only = v;
    const std::optional<Window> own = NearestWindowBefore(c);
    c.only.reset();
    if (!own) continue;
    if (std::optional<Window> found = PlacingEndingAt(c, own->b)) return found;
  }
  return std::nullopt;
}

// A hex line without its line feed, as the reader holds a line of 299
// characters, the longest: 100 bytes with spaces between.
void HexLine(std::span<const unsigned char> bytes, bool wildcards, TextBuffer& line) {
  line[HexText(bytes, wildcards, std::span(line).first(kMaxLineChars))] = 0;
}

// Each image with the stretch written by the write stage, as the choice's
// second runs see it. The applier decides on the checksum word by the
// file's first bytes as each run finds them; where an earlier patch of the
// set has added or taken away the signature, it would decide otherwise
// than the comparison did.
MakeOutcome ApplyStretch(Choice& c) {
  for (std::size_t v = 0; v < c.state.versions; ++v) {
    c.after[v] = c.state.images[v];
    PatchLines lines;
    HexLine(std::span(c.stretch.bytes).first(c.stretch.length), false, lines.patch);
    const WriteResult written =
        WriteStage(ImageHandle(c.after[v]), c.start[v], 0, lines, ImageAccess());
    if (written.failure == WriteFailure::kPatchWrite) {
      return {MakeFailure::kUnreadable, v, false, false};
    }
    if (written.checksumWord != c.after[v].checksumWord) {
      return {MakeFailure::kSignatureChanged, v, true, false};
    }
    if (written.failure) {
      const bool tooShort = written.failure == WriteFailure::kChecksumRead;
      return {tooShort ? MakeFailure::kTooShort : MakeFailure::kUnreadable, v, false, false};
    }
    Fold(c.after[v], c.start[v] + static_cast<std::int64_t>(c.stretch.length));
  }
  return {};
}

bool SameChange(const Stretch& a, const Stretch& b) {
  return a.length == b.length && std::equal(a.bytes.begin(), a.bytes.begin() + a.length,
                                            b.bytes.begin());
}

// The first byte where version v's change and the first pair's part, one
// of them possibly missing.
ChangesDiffer WhereChangesDiffer(const MakeState& state, std::size_t v,
                                 const std::optional<Stretch>& mine,
                                 const std::optional<Stretch>& first) {
  ChangesDiffer d;
  const std::size_t mineLength = mine ? mine->length : 0;
  const std::size_t firstLength = first ? first->length : 0;
  std::size_t i = 0;
  while (i < mineLength && i < firstLength && mine->bytes[i] == first->bytes[i]) ++i;
  d.at = (mine ? mine->start : state.modifiedLength[v]) + static_cast<std::int64_t>(i);
  d.firstAt = (first ? first->start : state.modifiedLength[0]) + static_cast<std::int64_t>(i);
  if (i < mineLength) d.byte = mine->bytes[i];
  if (i < firstLength) d.firstByte = first->bytes[i];
  if (mine && first) {
    std::array<unsigned char, kMostPatchBytes> old{};
    const auto bytes = std::span(old).first(first->length);
    d.looksSwapped = ReadAt(state.images[v].files.original, mine->start, bytes) == bytes.size() &&
                     std::equal(bytes.begin(), bytes.end(), first->bytes.begin());
  }
  return d;
}

}  // namespace

Image NewImage(const Version& files, std::int64_t length) {
  Image image;
  image.files = files;
  image.length = image.end = length;
  std::array<unsigned char, kSignatureBytes> start{};
  image.checksumWord = ReadAt(files.original, 0, start) == start.size() && HasChecksumWord(start);
  return image;
}

std::FILE* ImageHandle(Image& image) { return reinterpret_cast<std::FILE*>(&image); }

std::size_t ImageReadAt(std::FILE* handle, std::int64_t at, std::span<unsigned char> bytes) {
  const Image& image = ImageOf(handle);
  if (at < 0 || at >= image.end) return 0;
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(image.end - at, std::ssize(bytes)));
  const auto wanted = bytes.first(count);
  const std::size_t got = ReadModel(image, at, wanted);
  if (got < count) return got;
  if (image.wordSet) Overlay(at, wanted, kChecksumOffset, image.word);
  for (std::size_t r = 0; r < image.runCount; ++r) {
    const ImageRun& run = image.runs[r];
    Overlay(at, wanted, run.at, std::span(run.bytes).first(run.count));
  }
  return count;
}

MakeOutcome StartMaking(MakeState& state, std::span<const Version> versions) {
  state.versions = versions.size();
  state.threads = SearchThreads(versions[0].original);
  for (std::size_t v = 0; v < versions.size(); ++v) {
    const std::optional<std::int64_t> oldLength = FileLength(versions[v].original);
    const std::optional<std::int64_t> newLength = FileLength(versions[v].modified);
    if (!oldLength) return {MakeFailure::kUnreadable, v, false, false};
    if (!newLength) return {MakeFailure::kUnreadable, v, true, false};
    if (*newLength < *oldLength) return {MakeFailure::kShorter, v, true, false};
    state.originalLength[v] = *oldLength;
    state.modifiedLength[v] = *newLength;
    state.next[v] = 0;
    state.images[v] = NewImage(versions[v], *oldLength);
    if (!state.images[v].checksumWord) continue;
    std::array<unsigned char, kChecksumBytes> oldWord{};
    std::array<unsigned char, kChecksumBytes> newWord{};
    const std::size_t a = ReadAt(versions[v].original, kChecksumOffset, oldWord);
    const std::size_t b = ReadAt(versions[v].modified, kChecksumOffset, newWord);
    if (a != b || oldWord != newWord) state.wordChanged = true;
  }
  return {};
}

MakeOutcome MakeNextPatch(MakeState& state, MadePatch& made) {
  std::array<std::optional<Stretch>, kMostVersions> stretches;
  for (std::size_t v = 0; v < state.versions; ++v) {
    const MakeOutcome read = NextStretch(state, v, stretches[v]);
    if (read.failure) return read;
    if (stretches[v].has_value() != stretches[0].has_value() ||
        (stretches[v] && !SameChange(*stretches[v], *stretches[0]))) {
      MakeOutcome differ{MakeFailure::kVersionsDiffer, v, true, false};
      differ.differ = WhereChangesDiffer(state, v, stretches[v], stretches[0]);
      return differ;
    }
  }
  if (!stretches[0]) return {std::nullopt, 0, false, true};

  Choice c{state, *stretches[0], {}, {}, std::numeric_limits<std::int64_t>::min(),
           std::numeric_limits<std::int64_t>::max(), std::nullopt};
  for (std::size_t v = 0; v < state.versions; ++v) {
    c.start[v] = stretches[v]->start;
    c.lowest = std::max(c.lowest, -c.start[v]);
    c.highest = std::min(c.highest, state.images[v].end - c.start[v]);
  }
  if (const MakeOutcome applied = ApplyStretch(c); applied.failure) return applied;

  std::optional<Window> window = CoveringWindow(c);
  made.patchesAgain = !window;
  if (!window) window = WindowBefore(c);
  if (!window) {
    MakeOutcome none{MakeFailure::kNoPattern, 0, true, false};
    none.at = c.start[0];
    return none;
  }

  const Pattern pattern = *PatternOf(c, *window);
  made.pattern = pattern.bytes;
  made.patternLength = pattern.length;
  made.offset = static_cast<std::int32_t>(-window->a);
  made.bytes = c.stretch.bytes;
  made.length = c.stretch.length;
  for (std::size_t v = 0; v < state.versions; ++v) {
    made.place[v] = c.start[v];
    state.images[v] = c.after[v];
    state.next[v] = c.start[v] + static_cast<std::int64_t>(c.stretch.length);
  }
  return {};
}

std::size_t HexText(std::span<const unsigned char> bytes, bool wildcards,
                    std::span<unsigned char> text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t room = i > 0 ? 3 : 2;
    if (text.size() - at < room) break;
    if (i > 0) text[at++] = ' ';
    const bool wildcard = wildcards && i > 0 && bytes[i] == kWildcard;
    text[at++] = wildcard ? 'x' : static_cast<unsigned char>(kDigits[bytes[i] >> 4]);
    text[at++] = wildcard ? 'x' : static_cast<unsigned char>(kDigits[bytes[i] & 0xF]);
  }
  return at;
}

std::string_view NumberText(std::int64_t value, unsigned base, NumberDigits& digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = digits.size();
  const bool negative = value < 0;
  auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    if (base == 16) {
      digits[--at] = kDigits[magnitude & 0xF];
      magnitude >>= 4;
    } else {
      const auto small = static_cast<std::uint32_t>(magnitude);
      digits[--at] = kDigits[small % 10];
      magnitude = small / 10;
    }
  } while (magnitude > 0);
  if (negative) digits[--at] = '-';
  return {digits.data() + at, digits.size() - at};
}

std::size_t PatchFileText(const MadePatch& made, std::span<char> text) {
  PatchLines lines;
  HexLine(std::span(made.pattern).first(made.patternLength), true, lines.pattern);
  HexLine(std::span(made.bytes).first(made.length), false, lines.patch);
  std::size_t at = 0;
  const auto put = [&](std::string_view part) {
    std::copy(part.begin(), part.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size();
  };
  put(TextOf(lines.pattern));
  put("\n");
  NumberDigits digits{};
  put(NumberText(made.offset, 10, digits));
  put("\n");
  put(TextOf(lines.patch));
  put("\n");
  return at;
}

bool HoldsMadePatchFile(std::FILE* file) {
  std::array<char, kPatchFileTextBytes + 1> text{};
  const std::size_t length = std::fread(text.data(), 1, text.size(), file);
  if (length == 0 || length > kPatchFileTextBytes || text[length - 1] != '\n') return false;
  constexpr std::string_view kMadeChars = "0123456789ABCDEFx -\r";
  std::size_t lines = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') {
      ++lines;
    } else if (kMadeChars.find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  PatchLines read;
  return lines == 3 && SeekTo(file, 0) && PatchFileUsable(ReadPatchFile(file, read), read);
}

void StartChecking(CheckState& state, std::span<const Version> versions, std::size_t threads) {
  state.versions = versions.size();
  state.threads = threads;
  for (std::size_t v = 0; v < versions.size(); ++v) {
    state.images[v] = NewImage(versions[v], FileLength(versions[v].original).value_or(0));
    state.modifiedLength[v] = FileLength(versions[v].modified).value_or(-1);
  }
}

namespace {

// The word sum of the bytes at the given places, each on the file's word
// grid: the low byte of its word at an even offset.
std::uint16_t WordSumAt(std::int64_t at, std::span<const unsigned char> bytes) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += (at + static_cast<std::int64_t>(i)) % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  }
  return static_cast<std::uint16_t>(sum);
}

// The word sum of the patch place and of the checksum word, each byte once.
std::uint16_t SumAround(Image& image, std::int64_t place, std::size_t length) {
  std::array<unsigned char, kTextBufferSize> bytes{};
  const auto at = std::span(bytes).first(length);
  const auto got = ImageReadAt(ImageHandle(image), place, at);
  std::array<unsigned char, kChecksumBytes> word{};
  const auto wordGot = ImageReadAt(ImageHandle(image), kChecksumOffset, word);
  unsigned sum = WordSumAt(place, at.first(got));
  for (std::size_t i = 0; i < wordGot; ++i) {
    const std::int64_t p = kChecksumOffset + static_cast<std::int64_t>(i);
    if (p < place || p >= place + static_cast<std::int64_t>(length)) {
      sum += WordSumAt(p, std::span(word).subspan(i, 1));
    }
  }
  return static_cast<std::uint16_t>(sum);
}

// Whether the image holds the modified file's bytes over the patch, an
// executable's checksum word aside, and the write stage wrote nowhere else.
bool WroteModified(Image& image, std::int64_t place, std::size_t length) {
  for (std::size_t r = 0; r < image.runCount; ++r) {
    const ImageRun& run = image.runs[r];
    const bool inPatch = run.at >= place &&
                         run.at + static_cast<std::int64_t>(run.count) <=
                             place + static_cast<std::int64_t>(length);
    const bool inWord = image.checksumWord && run.at >= kChecksumOffset &&
                        run.at + static_cast<std::int64_t>(run.count) <= kChecksumEnd;
    if (!inPatch && !inWord) return false;
  }
  std::array<unsigned char, kTextBufferSize> now{};
  std::array<unsigned char, kTextBufferSize> wanted{};
  const auto a = std::span(now).first(length);
  const auto b = std::span(wanted).first(length);
  if (ImageReadAt(ImageHandle(image), place, a) != length ||
      ReadAt(image.files.modified, place, b) != length) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (!InChecksumWord(image.checksumWord, place + static_cast<std::int64_t>(i)) &&
        a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

CheckOutcome CheckPatchFile(CheckState& state, std::FILE* patchFile, const MadePatch& made,
                            std::span<std::int64_t> found) {
  PatchLines text;
  const PatchFileRead read = ReadPatchFile(patchFile, text);
  if (!PatchFileUsable(read, text)) return {CheckFailure::kUnusable, 0};
  for (std::size_t v = 0; v < state.versions; ++v) {
    Image& image = state.images[v];
    // Decoded and written over by the run, as in a run of patch of its own.
    PatchLines lines = text;
    std::int16_t plen = 0;
    ParsePattern(lines.pattern, &plen);
    const auto pattern =
        std::span<const unsigned char>(lines.pattern).first(static_cast<std::size_t>(plen));
    const std::optional<std::int64_t> match =
        SearchAt(ImageHandle(image), ImageReadAt, 0, pattern, state.threads);
    if (!match) return {CheckFailure::kMissing, v};
    found[v] = *match;
    const std::int64_t place = *match + read.offset;
    if (place != made.place[v]) return {CheckFailure::kWrongPlace, v};
    const std::uint16_t before = image.checksumWord ? SumAround(image, place, made.length) : 0;
    const WriteResult written = WriteStage(ImageHandle(image), *match, read.offset, lines,
                                           ImageAccess());
    if (written.failure) return {CheckFailure::kRefused, v};
    if (!WroteModified(image, place, made.length)) return {CheckFailure::kWrongBytes, v};
    // Only an executable's word sum is kept; any other file has the
    // modified file's bytes at 18 and 19, which WroteModified compared.
    if (image.checksumWord && SumAround(image, place, made.length) != before) {
      return {CheckFailure::kWordSum, v};
    }
    Fold(image, place + static_cast<std::int64_t>(made.length));
  }
  return {};
}

CheckOutcome FinishChecking(CheckState& state, std::span<std::uint16_t> written,
                            std::span<std::uint16_t> own) {
  for (std::size_t v = 0; v < state.versions; ++v) {
    Image& image = state.images[v];
    if (image.end != state.modifiedLength[v]) return {CheckFailure::kWrongLength, v};
    std::array<unsigned char, kChecksumBytes> word{};
    ReadAt(image.files.modified, kChecksumOffset, word);
    own[v] = WordOf(word);
    if (image.checksumWord) ImageReadAt(ImageHandle(image), kChecksumOffset, word);
    written[v] = WordOf(word);
  }
  return {};
}

bool FoundAfterSet(CheckState& state, std::FILE* patchFile) {
  PatchLines lines;
  ReadPatchFile(patchFile, lines);
  std::int16_t plen = 0;
  ParsePattern(lines.pattern, &plen);
  const auto pattern =
      std::span<const unsigned char>(lines.pattern).first(static_cast<std::size_t>(plen));
  for (std::size_t v = 0; v < state.versions; ++v) {
    if (SearchAt(ImageHandle(state.images[v]), ImageReadAt, 0, pattern, state.threads)) {
      return true;
    }
  }
  return false;
}
