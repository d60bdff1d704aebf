// The check's sweep, in builds with the plan: each patch file's pattern is
// searched for near its place as it is checked, and in every modified file
// for all patterns at once after the last, where the earlier patches leave
// the modified file's bytes.

#include "make/verify.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include "apply/sweep.hpp"
#include "apply/target.hpp"

namespace {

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
bool FoundInFirstBytes(Image& image, std::span<const unsigned char> pattern,
                       std::int64_t before) {
  ImageUpTo first{&image, std::min(before, kChecksumEnd) + std::ssize(pattern) - 1};
  return before > 0 && SearchAt({&first, ReadUpTo}, 0, pattern, 1).has_value();
}

}  // namespace

bool FoundFirstAtExpected(VerifyState& state, Image& image, std::span<const unsigned char> pattern,
                          std::int64_t expected, std::size_t index, std::size_t v) {
  const auto length = std::ssize(pattern);
  const std::int64_t from =
      std::max<std::int64_t>(0, std::min(expected, image.frontier - length + 1));
  state.later.lookedFrom[index][v] = from;
  ImageUpTo near{&image, expected + length};
  return expected >= 0 && !FoundInFirstBytes(image, pattern, from) &&
         SearchAt({&near, ReadUpTo}, from, pattern, 1) == expected;
}

void KeepForSweep(VerifyState& state, std::size_t index, std::span<const unsigned char> pattern,
                  const MadePatch& made) {
  SweptLater& later = state.later;
  std::copy(pattern.begin(), pattern.end(), later.patterns[index].begin());
  later.lengths[index] = pattern.size();
  later.knownAbsent[index] =
      made.absentFromModified &&
      std::equal(pattern.begin(), pattern.end(), made.pattern.begin(),
                 made.pattern.begin() + static_cast<std::ptrdiff_t>(made.patternLength));
}

namespace {

// `first` lowered to `at` where that is earlier: the threads of a sweep find
// a pattern's places in any order.
void Lower(std::atomic<std::int64_t>& first, std::int64_t at) {
  std::int64_t now = first.load(std::memory_order_relaxed);
  while ((now < 0 || at < now) &&
         !first.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
  }
}

// Every pattern's first place in version v's modified file past its first
// bytes: by the sweep where the pattern has a gram that was not too common,
// by the applier's search otherwise.
void FirstInModified(VerifyState& state, std::size_t v) {
  SweptLater& later = state.later;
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

}  // namespace

VerifyOutcome FinishSearching(VerifyState& state, std::span<bool> foundAfterSet) {
  SweptLater& later = state.later;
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
  return {};
}
