// What the page is told once a run has ended: each stretch the run wrote
// to its files, with the word sums the page shows, and the files it made.

#include <emscripten.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "apply/target.hpp"
#include "platform/platform.hpp"
#include "web_host/page_files.hpp"

namespace {

EM_JS(void, TellWritten, (int input, double length, double kept), {
  Module.written(input, length, kept);
});
EM_JS(void, TellWrittenRun, (int input, double at, const unsigned char* bytes, int count), {
  Module.writtenRun(input, at, HEAPU8.slice(bytes, bytes + count));
});
EM_JS(void, TellWords,
      (int input, int executable, int before, int after, int sumBefore, int sumAfter), {
  Module.words(input, executable !== 0, before, after, sumBefore, sumAfter);
});
EM_JS(void, TellMadeFile, (const char* name, const unsigned char* bytes, int count), {
  Module.madeFile(UTF8ToString(name), HEAPU8.slice(bytes, bytes + count));
});

// The checksum word of the original, or of the file as the run left it.
std::uint16_t WordAt(const PageFile& pageFile, bool original) {
  std::array<unsigned char, kChecksumBytes> word{};
  if (original) {
    if (kChecksumOffset < pageFile.image.length) ReadAt(pageFile.original, kChecksumOffset, word);
  } else {
    ImageReadAt(pageFile.image, kChecksumOffset, word);
  }
  return WordOf(word);
}

// Each written stretch with its bytes, and the word sums of those bytes and
// of the original's under them: equal when the whole file's word sum is
// kept, for the page to show.
void TellStretches(int input, const PageFile& pageFile) {
  const Image& image = pageFile.image;
  std::array<WrittenStretch, kMostWrittenStretches> stretches{};
  const std::size_t count = WrittenStretches(image, stretches);
  std::uint16_t before = 0;
  std::uint16_t after = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const WrittenStretch& stretch = stretches[i];
    std::vector<unsigned char> now(static_cast<std::size_t>(stretch.end - stretch.at), 0);
    std::vector<unsigned char> old(now.size(), 0);
    ImageReadAt(image, stretch.at, now);
    const auto original = static_cast<std::size_t>(std::clamp<std::int64_t>(
        image.length - stretch.at, 0, static_cast<std::int64_t>(old.size())));
    ReadAt(pageFile.original, stretch.at, std::span(old).first(original));
    const auto odd = static_cast<std::int16_t>(stretch.at % 2 != 0 ? -1 : 0);
    before = static_cast<std::uint16_t>(before + getTotal(old, odd));
    after = static_cast<std::uint16_t>(after + getTotal(now, odd));
    TellWrittenRun(input, static_cast<double>(stretch.at), now.data(),
                   static_cast<int>(now.size()));
  }
  TellWords(input, image.executable ? 1 : 0, WordAt(pageFile, true), WordAt(pageFile, false),
            before, after);
}

}  // namespace

// Called by the page's worker once the program has ended: what it wrote.
extern "C" EMSCRIPTEN_KEEPALIVE void WebTellWritten() {
  std::fflush(nullptr);
  for (std::size_t input = 0; input < PageFiles().size(); ++input) {
    const PageFile& pageFile = PageFiles()[input];
    if (pageFile.original == nullptr || pageFile.image.runCount == 0) continue;
    const int index = static_cast<int>(input);
    TellWritten(index, static_cast<double>(pageFile.image.end),
                static_cast<double>(pageFile.image.length));
    TellStretches(index, pageFile);
  }
  for (const auto& made : MadeFiles()) {
    TellMadeFile(made->name.c_str(), made->bytes.data(), static_cast<int>(made->bytes.size()));
  }
}
