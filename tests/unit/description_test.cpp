/*
 * Pins down how a patch description is read and decoded: hex text into bytes, a whole file into
 * pattern, offset and patch lines, and the offset on its own. The reading tests share a fixture
 * that keeps the lines of the last read, and a file is judged usable from those lines together
 * with the read's result, so a test that reads again clears them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apply/description.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer starts as zeros, which terminate the text. The copy checks no length: the text must
// leave room for a terminator, as 299 characters do.
TextBuffer BufferWith(const std::string& text) {
  TextBuffer buffer{};
  std::copy(text.begin(), text.end(), buffer.begin());
  return buffer;
}

Bytes Decode(const std::string& text) {
  TextBuffer buffer = BufferWith(text);
  std::int16_t count = -1;
  ParsePattern(buffer, &count);
  return {buffer.begin(), buffer.begin() + count};
}

struct DecodeCase {
  const char* name;
  std::string text;
  Bytes bytes;
};

class HexLineDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(HexLineDecoding, GivesTheBytes) {
  EXPECT_EQ(Decode(GetParam().text), GetParam().bytes);
}

// A digit counts as its code less 48, a letter as its code less 55, and a pair gives first * 16 +
// second, cut to a byte. So fc is 47 * 16 + 44 = 796, or 0x1C. Characters below the digits go
// negative: F with the line feed is 15 * 16 - 38 = 202, or 0xCA. Spaces are skipped only after a
// pair, so a leading one, worth -16, pairs with the 8 to give 0x08.
INSTANTIATE_TEST_SUITE_P(
    Table, HexLineDecoding,
    testing::Values(
        DecodeCase{"SingleSpaces", "80 FC 01\n", {0x80, 0xFC, 0x01}},
        DecodeCase{"NoSpaces", "80FC01\n", {0x80, 0xFC, 0x01}},
        DecodeCase{"TwoSpaces", "80  FC\n", {0x80, 0xFC}},
        DecodeCase{"TrailingSpacesAddNothing", "80 FC   \n", {0x80, 0xFC}},
        DecodeCase{"LeadingSpaceShiftsPairs", " 80 FC\n", {0x08, 0xF0, 0xFC}},
        DecodeCase{"WildcardMarker", "xx 2E 41\n", {0x2E, 0x2E, 0x41}},
        DecodeCase{"UpperCaseXIsNotTheMarker", "XX xX Xx\n", {0x31, 0x31, 0x51}},
        DecodeCase{"LowerCaseHexByValueRule", "fc\n", {0x1C}},
        DecodeCase{"TabIsNotSkipped", "80\tFC\n", {0x80, 0x9F, 0x9A}},
        DecodeCase{"LoneDigitPairsWithLineFeed", "80 F\n", {0x80, 0xCA}},
        DecodeCase{"LoneDigitPairsWithTerminator", "80 F", {0x80, 0xC0}},
        DecodeCase{"NoLineFeed", "80 FC", {0x80, 0xFC}},
        DecodeCase{"EmptyText", "", {}},
        DecodeCase{"LoneLineFeed", "\n", {}},
        DecodeCase{"StopsAtLineFeedOnly", "41\n42", {0x41}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexLineDecoding, FullBufferWithoutLineFeedStaysInside) {
  // 299 characters, no line feed, no spaces: the last pair begins at the
  // last character and takes the terminator.
  const Bytes bytes = Decode(std::string(299, 'A'));
  // 149 whole pairs fill indexes 0 to 148; the lone last A makes the 150th byte.
  ASSERT_EQ(bytes.size(), 150u);
  EXPECT_EQ(bytes[148], 0xAA);
  EXPECT_EQ(bytes[149], 0x70);  // A with the terminator: 0A * 16 + D0
}

// Decoding works in place: the bytes 0x41 and 0x42, A and B, replace the first two characters
// only.
TEST(HexLineDecoding, LeavesTheRestOfTheBufferAsItWas) {
  TextBuffer buffer = BufferWith("41 42\n");
  std::int16_t count = 0;
  ParsePattern(buffer, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "AB 42\n");
}

// ------------------------------------------------------------ reading

class PatchFileReading : public testing::Test {
 protected:
  PatchFileRead Read(const std::string& contents) {
    FilePtr file = TempFileWith(contents);
    return ReadPatchFile(file.get(), lines);
  }
  bool Usable(const PatchFileRead& read) const { return PatchFileUsable(read, lines); }

  PatchLines lines;
};

TEST_F(PatchFileReading, ThreeLines) {
  const PatchFileRead read = Read("80 FC xx\n11\n90 90\nignored\n");
  EXPECT_EQ(TextOf(lines.pattern), "80 FC xx\n");
  EXPECT_EQ(read.ccode, 1);
  EXPECT_EQ(read.offset, 11);
  EXPECT_EQ(TextOf(lines.patch), "90 90\n");
  EXPECT_TRUE(Usable(read));
}

TEST_F(PatchFileReading, CarriageReturnsDroppedWhereverTheyStand) {
  const PatchFileRead read = Read("8\r0 FC\r\n-1\r2\r\n\r90\r\n");
  EXPECT_EQ(TextOf(lines.pattern), "80 FC\n");
  EXPECT_EQ(read.offset, -12);
  EXPECT_EQ(TextOf(lines.patch), "90\n");
}

TEST_F(PatchFileReading, CtrlZEndsTheFile) {
  // The literal is split because a hex escape would take the digits after it as its own.
  const PatchFileRead read = Read("80 FC\n11\n90\x1A" "90\n");
  EXPECT_EQ(TextOf(lines.patch), "90");
  EXPECT_TRUE(Usable(read));
  lines = {};
  EXPECT_EQ(Read("80 FC\n\x1A" "11\n90\n").ccode, -1);
}

TEST_F(PatchFileReading, BlankLinesBeforeTheOffsetAreSkipped) {
  const PatchFileRead read = Read("80 FC\n\n \n\t11\n90\n");
  EXPECT_EQ(read.offset, 11);
  EXPECT_EQ(TextOf(lines.patch), "90\n");
}

// What follows the offset is dropped up to its line feed, so the blank line is taken as the patch
// line. Unlike before the offset, it is not skipped, and its single character is too short.
TEST_F(PatchFileReading, BlankLineBeforeThePatchLineMakesItEmpty) {
  const PatchFileRead read = Read("80 FC\n11\n\n90\n");
  EXPECT_EQ(TextOf(lines.patch), "\n");
  EXPECT_FALSE(Usable(read));
}

TEST_F(PatchFileReading, LongCommentAfterTheOffsetIsDiscardedWhole) {
  const PatchFileRead read = Read("80 FC\n11 " + std::string(1000, 'c') + "\n90 90\n");
  EXPECT_EQ(read.offset, 11);
  EXPECT_EQ(TextOf(lines.patch), "90 90\n");
  EXPECT_TRUE(Usable(read));
}

// The file is read no further than kLongestPatchFile: a comment that long
// after the offset, or a file that never ends (/dev/zero's bytes), makes it
// unusable instead of being read for ever.
TEST_F(PatchFileReading, ReadNoFurtherThanTheLongestPatchFile) {
  const std::string start = "80 FC\n11 ";
  const std::string end = "\n90 90\n";
  // The padding brings the file to exactly kLongestPatchFile bytes; one more c takes it past the
  // limit.
  const std::string justFits(kLongestPatchFile - start.size() - end.size(), 'c');
  EXPECT_TRUE(Usable(Read(start + justFits + end)));
  lines = {};
  EXPECT_FALSE(Usable(Read(start + justFits + "c" + end)));
  lines = {};
  EXPECT_FALSE(Usable(Read(std::string(kLongestPatchFile + 10, '\0'))));
}

TEST_F(PatchFileReading, EmptyFile) {
  const PatchFileRead read = Read("");
  EXPECT_EQ(read.ccode, -1);
  EXPECT_EQ(read.offset, 0);
  EXPECT_EQ(TextOf(lines.pattern), "");
  EXPECT_EQ(TextOf(lines.patch), "");
  EXPECT_FALSE(Usable(read));
}

TEST_F(PatchFileReading, HexTextsNeedTwoCharacters) {
  EXPECT_TRUE(Usable(Read("8\n0\n9\n")));  // the line feed counts
  lines = {};
  // Only the pattern fails here: the second line feed is skipped before the offset 0, and the
  // patch text, 9 and its line feed, has two characters.
  EXPECT_FALSE(Usable(Read("\n\n0\n9\n")));  // a blank pattern line
  lines = {};
  EXPECT_FALSE(Usable(Read("80\n0\n9")));
}

TEST_F(PatchFileReading, OverlongPatternLine) {
  // What lies past the 299th character is read as the offset.
  PatchFileRead read = Read(std::string(299, 'A') + "5\n11\n90\n");
  EXPECT_EQ(TextOf(lines.pattern).size(), 299u);
  EXPECT_EQ(read.offset, 5);
  EXPECT_EQ(TextOf(lines.patch), "11\n");
  EXPECT_FALSE(Usable(read));

  lines = {};
  read = Read(std::string(298, 'A') + "\n11\n90\n");  // exactly fits
  EXPECT_TRUE(Usable(read));

  lines = {};
  read = Read(std::string(299, 'A') + "\n11\n90\n");  // line feed left over
  EXPECT_EQ(read.offset, 11);
  EXPECT_TRUE(Usable(read));

  lines = {};
  // The blanks past the 299th character are skipped before the offset, so the pattern has lost
  // nothing.
  read = Read(std::string(299, 'A') + " \t\v\f\n11\n90\n");  // blanks only
  EXPECT_TRUE(Usable(read));
}

// A line keeps 299 characters. Blanks or the end of the file may follow them, but further text,
// such as the 0 after three spaces, makes the file unusable.
TEST_F(PatchFileReading, OverlongPatchLine) {
  PatchFileRead read = Read("80 FC\n11\n" + std::string(299, '9') + " \t\n");
  EXPECT_EQ(TextOf(lines.patch).size(), 299u);
  EXPECT_TRUE(Usable(read));

  lines = {};
  read = Read("80 FC\n11\n" + std::string(299, '9') + "   0\n");
  EXPECT_FALSE(Usable(read));

  lines = {};
  read = Read("80 FC\n11\n" + std::string(299, '9'));  // ends with the file
  EXPECT_TRUE(Usable(read));
}

// ------------------------------------------------------------ the offset

struct OffsetCase {
  const char* name;
  std::string text;  // what follows the pattern line
  // 1 when a number was stored, 0 when there is none or it does not fit 32 bits, -1 when the file
  // ends before one.
  int ccode;
  std::int32_t offset;  // 0 when nothing was stored
  std::string restOfLine;
};

class OffsetConversion : public testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetConversion, ConvertsAndLeavesTheRest) {
  FilePtr file = TempFileWith(GetParam().text);
  // One reader serves both calls, so ReadLine goes on where ConvertOffset stopped.
  PatchText text{file.get()};
  std::int32_t offset = 0;
  bool lineFeedFirst = false;
  EXPECT_EQ(ConvertOffset(text, &offset, &lineFeedFirst), GetParam().ccode);
  EXPECT_EQ(offset, GetParam().offset);
  TextBuffer line{};
  ReadLine(text, line);
  EXPECT_EQ(TextOf(line), GetParam().restOfLine);
}

// The number ends at the first character that cannot belong to it: 0x1F gives 0 and leaves x1F.
// Digits out of range are still consumed: 2147483648 stores nothing and leaves only the line feed.
// A lone sign is consumed too, while letters stay. The smallest value is written as a subtraction
// because 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Table, OffsetConversion,
    testing::Values(
        OffsetCase{"Plain", "11\n", 1, 11, "\n"},
        OffsetCase{"Negative", "-7\n", 1, -7, "\n"},
        OffsetCase{"Plus", "+7\n", 1, 7, "\n"},
        OffsetCase{"LeadingZeroIsStillDecimal", "011\n", 1, 11, "\n"},
        OffsetCase{"HexPrefixStopsAtX", "0x1F\n", 1, 0, "x1F\n"},
        OffsetCase{"HexDigitsStopAtLetter", "1F\n", 1, 1, "F\n"},
        OffsetCase{"Letters", "BB\n", 0, 0, "BB\n"},
        OffsetCase{"SignAlone", "-\n", 0, 0, "\n"},
        OffsetCase{"WordsAfterTheNumber", "11 bytes on\n", 1, 11, " bytes on\n"},
        OffsetCase{"Largest", "2147483647\n", 1, 2147483647, "\n"},
        OffsetCase{"Smallest", "-2147483648\n", 1, -2147483647 - 1, "\n"},
        OffsetCase{"JustTooLarge", "2147483648\n", 0, 0, "\n"},
        OffsetCase{"JustTooSmall", "-2147483649\n", 0, 0, "\n"},
        OffsetCase{"ManyDigits", std::string(400, '9') + "\n", 0, 0, "\n"},
        OffsetCase{"EndOfFile", " \n\t", -1, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
