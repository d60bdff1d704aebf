// The maker's check of each patch file it writes, fed patch files that are
// wrong in each way it must catch, so that none can reach a name.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "make/verify.hpp"
#include "unit/temp_file.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes Numbered(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

struct VerifyCase {
  const char* name;
  std::string patchFile;
  std::int64_t place;   // where the maker meant the patch to go
  std::size_t length;   // and how many bytes
  bool executable;
  // A wrong idea of the file's kind, as a faulty write stage would have.
  bool thinksExecutable;
  std::optional<VerifyFailure> failure;
};

// The original: 64 numbered bytes (or an executable's), the modified file
// with bytes 40 and 41 set to 90 91.
class VerifyCatches : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyCatches, EachWrongPatchFile) {
  const VerifyCase& c = GetParam();
  Bytes original = Numbered(64);
  if (c.executable) original[0] = 'M', original[1] = 'Z';
  Bytes modified = original;
  modified[40] = 0x90;
  modified[41] = 0x91;
  const FilePtr a = TempFileWith(Text(original));
  const FilePtr b = TempFileWith(Text(modified));
  const FilePtr patch = TempFileWith(c.patchFile);
  ASSERT_TRUE(a && b && patch);
  const Version versions[] = {{a.get(), b.get()}};
  VerifyState state;
  StartVerifying(state, versions, 1);
  if (c.thinksExecutable) state.images[0].executable = true;
  MadePatch made;
  made.place[0] = c.place;
  made.length = c.length;
  std::array<std::int64_t, kMostVersions> found{};
  const VerifyOutcome outcome = VerifyPatchFile(state, patch.get(), made, found);
  EXPECT_EQ(outcome.failure, c.failure);
  if (outcome.failure) return;
  std::array<std::uint16_t, kMostVersions> written{};
  std::array<std::uint16_t, kMostVersions> own{};
  EXPECT_FALSE(FinishVerifying(state, written, own).failure);
}

// A pattern line of the original's bytes from `at`, each found once.
std::string PatternAt(std::size_t at, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const Bytes bytes = Numbered(64);
  std::string line;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!line.empty()) line += ' ';
    line += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  }
  return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, VerifyCatches,
    testing::Values(
        VerifyCase{"RightPatchFilePasses", PatternAt(36, 8) + "4\n90 91\n", 40, 2, false, false,
                   std::nullopt},
        VerifyCase{"RightInAnExecutable", PatternAt(36, 8) + "4\n90 91\n", 40, 2, true, false,
                   std::nullopt},
        VerifyCase{"Unreadable", "zz\n", 40, 2, false, false, VerifyFailure::kUnusable},
        VerifyCase{"PatternNotThere", "FF FE FD FC\n0\n90 91\n", 40, 2, false, false,
                   VerifyFailure::kMissing},
        VerifyCase{"PlacesElsewhere", PatternAt(36, 8) + "5\n90 91\n", 40, 2, false, false,
                   VerifyFailure::kWrongPlace},
        VerifyCase{"RefusedBeforeTheStart", PatternAt(0, 8) + "-4\n90 91\n", -4, 2, false, false,
                   VerifyFailure::kRefused},
        VerifyCase{"OtherBytes", PatternAt(36, 8) + "4\n90 92\n", 40, 2, false, false,
                   VerifyFailure::kWrongBytes},
        VerifyCase{"WordSumNotKept", PatternAt(36, 8) + "4\n90 91\n", 40, 2, false, true,
                   VerifyFailure::kWordSum}),
    [](const auto& info) { return std::string(info.param.name); });

// After the last patch file, the result must be as long as the modified
// file: a set that never writes the bytes the modified file adds fails.
TEST(VerifyCatches, ResultShorterThanTheModifiedFile) {
  const Bytes original = Numbered(64);
  Bytes modified = original;
  modified.push_back(0x77);
  const FilePtr a = TempFileWith(Text(original));
  const FilePtr b = TempFileWith(Text(modified));
  const Version versions[] = {{a.get(), b.get()}};
  VerifyState state;
  StartVerifying(state, versions, 1);
  std::array<std::uint16_t, kMostVersions> written{};
  std::array<std::uint16_t, kMostVersions> own{};
  const VerifyOutcome outcome = FinishVerifying(state, written, own);
  EXPECT_EQ(outcome.failure, VerifyFailure::kWrongLength);
}

}  // namespace
