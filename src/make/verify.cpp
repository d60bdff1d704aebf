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
    const bool inWord = image.executable && run.at >= kChecksumOffset &&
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
    if (!InChecksumWord(image.executable, place + static_cast<std::int64_t>(i)) &&
        a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// Where the applier's search first finds the pattern in version v's image,
// which the maker expects at `expected`: with the sweep, first near it
// alone (verify_sweep.cpp); where the answer there is not `expected`, the
// whole image is searched, to say why.
std::optional<std::int64_t> FirstMatch(VerifyState& state, Image& image,
                                       std::span<const unsigned char> pattern,
                                       std::int64_t expected, std::size_t index, std::size_t v) {
  if constexpr (kMakerPlans) {
    if (FoundFirstAtExpected(state, image, pattern, expected, index, v)) return expected;
  }
  return SearchAt(ImageSource(image), 0, pattern, state.threads);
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
      if (v == 0) KeepForSweep(state, index, pattern, made);  // the same in every version
    }
    const std::optional<std::int64_t> match =
        FirstMatch(state, image, pattern, made.place[v] - read.offset, index, v);
    if (!match) return {VerifyFailure::kMissing, v};
    found[v] = *match;
    const std::int64_t place = *match + read.offset;
    if (place != made.place[v]) return {VerifyFailure::kWrongPlace, v};
    const std::uint16_t before = image.executable ? SumAround(image, place, made.length) : 0;
    const WriteResult written = WriteStage(ImageAccess(image), *match, read.offset, lines);
    if (written.failure) return {VerifyFailure::kRefused, v};
    if (!WroteModified(image, place, made.length)) return {VerifyFailure::kWrongBytes, v};
    // Only an executable's word sum is kept; any other file has the
    // modified file's bytes at 18 and 19, which WroteModified compared.
    if (image.executable && SumAround(image, place, made.length) != before) {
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
    if (image.executable) ImageReadAt(image, kChecksumOffset, word);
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
