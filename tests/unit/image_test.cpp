// The image of a file with patches laid over it, as the maker, the checker
// and the page's runs read and write it: later runs over earlier ones, the
// written stretches the page builds its download from, and shortening.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/image.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes Numbered(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  return bytes;
}

Bytes Contents(const Image& image) {
  Bytes bytes(static_cast<std::size_t>(image.end));
  EXPECT_EQ(ImageReadAt(image, 0, bytes), bytes.size());
  return bytes;
}

void Write(Image& image, std::int64_t at, const Bytes& bytes) {
  ASSERT_TRUE(ImageWriteAt(image, at, bytes));
}

struct Stretches {
  std::array<WrittenStretch, kMostWrittenStretches> list{};
  std::size_t count = 0;
};

Stretches StretchesOf(const Image& image) {
  Stretches s;
  s.count = WrittenStretches(image, s.list);
  return s;
}

TEST(Image, LaterRunsLieOverEarlierOnesAndGrowTheFileWithZeros) {
  const FilePtr file = TempFileWith(Text(Numbered(16)));
  Image image = NewImage({file.get(), file.get()}, 16);
  Write(image, 4, {0xA0, 0xA1, 0xA2, 0xA3});
  Write(image, 6, {0xB0});
  Bytes expected = Numbered(16);
  expected[4] = 0xA0, expected[5] = 0xA1, expected[6] = 0xB0, expected[7] = 0xA3;
  EXPECT_EQ(Contents(image), expected);
  EXPECT_FALSE(ImageWriteAt(image, 30, Bytes{0xC0}));  // a third run: the stage has failed

  Image grown = NewImage({file.get(), file.get()}, 16);
  Write(grown, 20, {0xC0, 0xC1});
  expected = Numbered(16);
  expected.insert(expected.end(), {0, 0, 0, 0, 0xC0, 0xC1});
  EXPECT_EQ(Contents(grown), expected);
}

// Runs that overlap or touch are one stretch, apart ones stay apart, in
// order of position, whichever was written first.
TEST(Image, WrittenStretchesJoinWhereRunsMeet) {
  const FilePtr file = TempFileWith(Text(Numbered(64)));
  struct Case {
    std::int64_t a, aLength, b, bLength;
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
  };
  const std::vector<Case> cases = {
      {10, 4, 12, 4, {{10, 16}}},            // overlapping
      {10, 4, 14, 2, {{10, 16}}},            // touching
      {30, 2, 10, 4, {{10, 14}, {30, 32}}},  // apart, the later first
      {10, 8, 12, 2, {{10, 18}}},            // one inside the other
  };
  for (const Case& c : cases) {
    Image image = NewImage({file.get(), file.get()}, 64);
    Write(image, c.a, Bytes(static_cast<std::size_t>(c.aLength), 0xEE));
    Write(image, c.b, Bytes(static_cast<std::size_t>(c.bLength), 0xDD));
    const Stretches s = StretchesOf(image);
    ASSERT_EQ(s.count, c.stretches.size()) << c.a << " " << c.b;
    for (std::size_t i = 0; i < s.count; ++i) {
      EXPECT_EQ(s.list[i].at, c.stretches[i].first);
      EXPECT_EQ(s.list[i].end, c.stretches[i].second);
    }
  }
}

// A shortened image loses what lay past its new end, runs included: grown
// again, it holds zeros there, as a file does.
TEST(Image, ShorteningCutsTheRunsToo) {
  const FilePtr file = TempFileWith(Text(Numbered(16)));
  Image image = NewImage({file.get(), file.get()}, 16);
  Write(image, 20, {0xC0, 0xC1, 0xC2});
  Write(image, 8, {0xB0, 0xB1, 0xB2, 0xB3});
  ImageSetLength(image, 10);
  Bytes expected = Numbered(10);
  expected[8] = 0xB0, expected[9] = 0xB1;
  EXPECT_EQ(Contents(image), expected);
  const Stretches cut = StretchesOf(image);
  ASSERT_EQ(cut.count, 1u);
  EXPECT_EQ(cut.list[0].at, 8);
  EXPECT_EQ(cut.list[0].end, 10);

  ImageSetLength(image, 24);
  expected.resize(24, 0);
  EXPECT_EQ(Contents(image), expected);
}

// Folded, the runs become the image's own bytes: the modified file's below
// the frontier, the checksum word an executable's patches wrote.
TEST(Image, FoldingKeepsTheModifiedFileBelowTheFrontier) {
  Bytes original = Numbered(32);
  original[0] = 'M', original[1] = 'Z';
  Bytes modified = original;
  modified[5] = 0x55;
  const FilePtr a = TempFileWith(Text(original));
  const FilePtr b = TempFileWith(Text(modified));
  Image image = NewImage({a.get(), b.get()}, 32);
  ASSERT_TRUE(image.executable);
  Write(image, 5, {0x55});
  Write(image, 18, {0x12, 0x34});
  Fold(image, 6);
  EXPECT_EQ(image.runCount, 0u);
  Bytes expected = modified;
  expected[18] = 0x12, expected[19] = 0x34;
  EXPECT_EQ(Contents(image), expected);
  const Stretches s = StretchesOf(image);
  ASSERT_EQ(s.count, 1u);  // the word; the patch is the modified file's now
  EXPECT_EQ(s.list[0].at, 18);
}

}  // namespace
