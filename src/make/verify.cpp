#include "make/verify.hpp"

#include <algorithm>

#include "apply/description.hpp"
#include "apply/target.hpp"
#include "platform/platform.hpp"

// The sweep's part of the state is not cleared (it is large): each run
// sets what it reads of it.
void StartVerifying(VerifyState& state, std::span<const Version> versions, std::size_t threads) {
  state.checked = 0;
  state.versions = versions.size();
  state.threads = threads;
  for (std::size_t v = 0; v < versions.size(); ++v) {
    state.images[v] = NewImage(versions[v], FileLength(versions[v].original).value_or(0));
    state.modifiedLength[v] = FileLength(versions[v].modified).value_or(-1);
  }
}

namespace {

// The word sum of the bytes at the given places, each on the file's word
// grid: the low byte of its word at an even offset. The write stage has
// getTotal for this; the check counts in its own way, so that a fault in
// the code it checks cannot hide itself by being counted the same way
// twice.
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
  const auto got = ImageReadAt(image, place, at);
  std::array<unsigned char, kChecksumBytes> word{};
  const auto wordGot = ImageReadAt(image, kChecksumOffset, word);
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
  if (ImageReadAt(image, place, a) != length ||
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

// The image up to `end`, as a search's source: what the applier's search
// looks at when only part of an image is in question.
struct ImageUpTo {
  Image* image;
  std::int64_t end;
};

std::size_t ReadUpTo(void* self, std::int64_t at, std::span<unsigned char> bytes) {
  const ImageUpTo& part = *static_cast<ImageUpTo*>(self);
  const std::int64_t room = std::max<std::int64_t>(0, part.end - at);
  return ImageReadAt(*part.image, at, bytes.first(static_cast<std::size_t>(
                                              std::min<std::int64_t>(room, std::ssize(bytes)))));
}

// Whether the applier's search finds the pattern in the image's first
// bytes, at a place before `before`: there an executable's checksum word is
// the patches' own, unlike the modified file's.
[[maybe_unused]] bool FoundInFirstBytes(Image& image, std::span<const unsigned char> pattern,
                       std::int64_t before) {
  ImageUpTo first{&image, std::min(before, kChecksumEnd) + std::ssize(pattern) - 1};
  return before > 0 && SearchAt({&first, ReadUpTo}, 0, pattern, 1).has_value();
}

// Where the applier's search first finds the pattern in version v's image,
// which the maker expects at `expected`. With the sweep, that search looks
// at once only from a little before the end of the image's patched part
// (or from `expected`, if earlier) and in the first bytes; the rest, the
// modified file's bytes, FinishSearching sweeps for. Where the answer
// there is not `expected`, the whole image is searched, to say why.
// (A template, so that a build without the sweep has none of it.)
template <typename State>
std::optional<std::int64_t> FirstMatch(State& state, Image& image,
                                       std::span<const unsigned char> pattern,
                                       std::int64_t expected, std::size_t index, std::size_t v) {
  if constexpr (kMakerPlans) {
    const auto length = std::ssize(pattern);
    const std::int64_t from =
        std::max<std::int64_t>(0, std::min(expected, image.frontier - length + 1));
    state.later.lookedFrom[index][v] = from;
    ImageUpTo near{&image, expected + length};
    if (expected >= 0 && !FoundInFirstBytes(image, pattern, from) &&
        SearchAt({&near, ReadUpTo}, from, pattern, 1) == expected) {
      return expected;
    }
  }
  return SearchAt(ImageSource(image), 0, pattern, state.threads);
}

template <typename Later>
void Keep(Later& later, std::size_t index, std::span<const unsigned char> pattern,
          const MadePatch& made) {
  std::copy(pattern.begin(), pattern.end(), later.patterns[index].begin());
  later.lengths[index] = pattern.size();
  later.knownAbsent[index] =
      made.absentFromModified &&
      std::equal(pattern.begin(), pattern.end(), made.pattern.begin(),
                 made.pattern.begin() + static_cast<std::ptrdiff_t>(made.patternLength));
}

}  // namespace

VerifyOutcome VerifyPatchFile(VerifyState& state, std::FILE* patchFile, const MadePatch& made,
                              std::span<std::int64_t> found) {
  PatchLines text;
  const PatchFileRead read = ReadPatchFile(patchFile, text);
  if (!PatchFileUsable(read, text)) return {VerifyFailure::kUnusable, 0};
  const std::size_t index = state.checked++;
  for (std::size_t v = 0; v < state.versions; ++v) {
    Image& image = state.images[v];
    // Decoded and written over by the run, as in a run of patch of its own.
    PatchLines lines = text;
    const auto pattern = DecodedLine(lines.pattern);
    if constexpr (kMakerPlans) {
      if (v == 0) Keep(state.later, index, pattern, made);  // the same in every version
    }
    const std::optional<std::int64_t> match =
        FirstMatch(state, image, pattern, made.place[v] - read.offset, index, v);
    if (!match) return {VerifyFailure::kMissing, v};
    found[v] = *match;
    const std::int64_t place = *match + read.offset;
    if (place != made.place[v]) return {VerifyFailure::kWrongPlace, v};
    const std::uint16_t before = image.checksumWord ? SumAround(image, place, made.length) : 0;
    const WriteResult written = WriteStage(ImageAccess(image), *match, read.offset, lines);
    if (written.failure) return {VerifyFailure::kRefused, v};
    if (!WroteModified(image, place, made.length)) return {VerifyFailure::kWrongBytes, v};
    // Only an executable's word sum is kept; any other file has the
    // modified file's bytes at 18 and 19, which WroteModified compared.
    if (image.checksumWord && SumAround(image, place, made.length) != before) {
      return {VerifyFailure::kWordSum, v};
    }
    Fold(image, place + static_cast<std::int64_t>(made.length));
  }
  return {};
}

VerifyOutcome FinishVerifying(VerifyState& state, std::span<std::uint16_t> written,
                              std::span<std::uint16_t> own) {
  for (std::size_t v = 0; v < state.versions; ++v) {
    Image& image = state.images[v];
    if (image.end != state.modifiedLength[v]) return {VerifyFailure::kWrongLength, v};
    std::array<unsigned char, kChecksumBytes> word{};
    ReadAt(image.files.modified, kChecksumOffset, word);
    own[v] = WordOf(word);
    if (image.checksumWord) ImageReadAt(image, kChecksumOffset, word);
    written[v] = WordOf(word);
  }
  return {};
}

bool FoundAfterSet(VerifyState& state, std::FILE* patchFile) {
  PatchLines lines;
  ReadPatchFile(patchFile, lines);
  const auto pattern = DecodedLine(lines.pattern);
  for (std::size_t v = 0; v < state.versions; ++v) {
    if (SearchAt(ImageSource(state.images[v]), 0, pattern, state.threads)) {
      return true;
    }
  }
  return false;
}

// What follows is the sweep's, which a build without it leaves out.
namespace {

[[maybe_unused]] void Lower(std::atomic<std::int64_t>& first, std::int64_t at) {
  std::int64_t now = first.load(std::memory_order_relaxed);
  while ((now < 0 || at < now) &&
         !first.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
  }
}

// Every pattern's first place in version v's modified file past its first
// bytes: by the sweep where the pattern has a gram that was not too common,
// by the applier's search otherwise.
template <typename State>
void FirstInModified(State& state, std::size_t v) {
  auto& later = state.later;
  const Image& image = state.images[v];
  const PositionalSource modified{image.files.modified, ReadFileAt};
  const bool swept = later.grams.owners > 0 &&
                     Sweep(later.grams, modified, state.modifiedLength[v], state.threads,
                           [&](std::uint32_t i, const GramPlace& place) {
    const auto pattern = std::span(later.patterns[i]).first(later.lengths[i]);
    const std::int64_t at = place.at - static_cast<std::int64_t>(later.gramAt[i]);
    if (at >= kChecksumEnd && PatternLiesAt(pattern, place, at)) Lower(later.firstInModified[i][v], at);
    return true;
  });
  for (std::size_t i = 0; i < state.checked; ++i) {
    if (later.knownAbsent[i] || (swept && later.owner[i] != GramTable::kNone &&
                                 !StretchCrowded(later.grams, later.owner[i]))) {
      continue;
    }
    const auto pattern = std::span(later.patterns[i]).first(later.lengths[i]);
    later.firstInModified[i][v] =
        SearchAt(modified, kChecksumEnd, pattern, state.threads).value_or(-1);
  }
}

template <typename State>
VerifyOutcome SearchEveryPattern(State& state, std::span<bool> foundAfterSet) {
  if constexpr (kMakerPlans) {
    auto& later = state.later;
    ClearGrams(later.grams);
    for (std::size_t i = 0; i < state.checked; ++i) {
      const auto pattern = std::span(later.patterns[i]).first(later.lengths[i]);
      const std::optional<std::size_t> stretch =
          state.checked >= kSweptFrom ? LiteralStretchOf(pattern) : std::nullopt;
      later.gramAt[i] = stretch.value_or(0);
      later.owner[i] = stretch ? AddStretch(later.grams, &later.patterns[i][*stretch],
                                            static_cast<std::uint32_t>(i))
                               : GramTable::kNone;
      for (auto& first : later.firstInModified[i]) first.store(-1, std::memory_order_relaxed);
    }
    for (std::size_t v = 0; v < state.versions; ++v) FirstInModified(state, v);
    for (std::size_t i = 0; i < state.checked; ++i) {
      const auto pattern = std::span(later.patterns[i]).first(later.lengths[i]);
      foundAfterSet[i] = false;
      for (std::size_t v = 0; v < state.versions; ++v) {
        const std::int64_t first = later.firstInModified[i][v].load(std::memory_order_relaxed);
        if (first >= 0 && first < later.lookedFrom[i][v]) return {VerifyFailure::kWrongPlace, v};
        // The file the whole set gives is the modified file but for an
        // executable's checksum word.
        foundAfterSet[i] = foundAfterSet[i] || first >= 0 ||
                           FoundInFirstBytes(state.images[v], pattern, kChecksumEnd);
      }
    }
  }
  return {};
}

}  // namespace

VerifyOutcome FinishSearching(VerifyState& state, std::span<bool> foundAfterSet) {
  return SearchEveryPattern(state, foundAfterSet);
}
