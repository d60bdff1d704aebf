// The names a run of the maker writes, and what it takes for a patch file
// of its own: the rules a rerun, patchset and the checker rely on, which
// otherwise only a whole run reaches.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "apply/description.hpp"
#include "make/patch_names.hpp"
#include "sets/set_names.hpp"
#include "unit/temp_file.hpp"

namespace {

struct Numbered {
  std::string_view given;
  std::size_t count;
  std::size_t index;
  std::string_view name;
};

class PatchNumbering : public ::testing::TestWithParam<Numbered> {};

TEST_P(PatchNumbering, NumberGoesBeforeTheLastPartsExtension) {
  const Numbered& c = GetParam();
  Name name{};
  ASSERT_TRUE(PatchName({c.given, c.count}, c.index, name));
  EXPECT_EQ(std::string_view(name.data()), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PatchNumbering,
    ::testing::Values(Numbered{"FIX.PAT", 1, 0, "FIX.PAT"}, Numbered{"FIX.PAT", 2, 0, "FIX1.PAT"},
                      Numbered{"FIX.PAT", 12, 11, "FIX12.PAT"},
                      Numbered{"FIX", 3, 2, "FIX3"},
                      Numbered{"a.b.pat", 2, 1, "a.b2.pat"},
                      // A dot in a folder's name is no extension.
                      Numbered{"v1.0/FIX", 2, 0, "v1.0/FIX1"},
                      Numbered{"v1.0\\FIX", 2, 1, "v1.0\\FIX2"},
                      Numbered{"C:FIX.PAT", 2, 0, "C:FIX1.PAT"},
                      Numbered{"out/.PAT", 2, 0, "out/.PAT1"}));

TEST(PatchNumbering, ANameThatCannotBeHeldIsRefused) {
  const std::string longest(kNameBytes - 2, 'a');  // room for one digit and the null
  Name name{};
  EXPECT_TRUE(PatchName({longest, 9}, 8, name));
  EXPECT_FALSE(PatchName({longest, 10}, 9, name));
  EXPECT_FALSE(PatchName({std::string(kNameBytes, 'a'), 1}, 0, name));
}

struct Temporary {
  std::string_view given;
  unsigned number;
  std::string_view name;
};

class TemporaryNames : public ::testing::TestWithParam<Temporary> {};

// In the patch name's folder, so that a rename never crosses file systems;
// never a name that a patch name like it could be.
TEST_P(TemporaryNames, InThePatchNamesFolderAndNeverItsOwn) {
  const Temporary& c = GetParam();
  PatchSet set;
  StartSet(set, c.given);
  Name name{};
  TemporaryName(set, c.number, name);
  EXPECT_EQ(std::string_view(name.data()), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TemporaryNames,
    ::testing::Values(Temporary{"FIX.PAT", 0, "MKP00000.TMP"},
                      Temporary{"FIX.PAT", 12, "MKP00012.TMP"},
                      Temporary{"FIX.PAT", 99999, "MKP99999.TMP"},
                      Temporary{"out/FIX.PAT", 7, "out/MKP00007.TMP"},
                      Temporary{"MKP.PAT", 0, "MKQ00000.TMP"},
                      Temporary{"out/mkp1.pat", 3, "out/MKQ00003.TMP"},
                      // Only the last part's letters count.
                      Temporary{"mkp/FIX.PAT", 0, "mkp/MKP00000.TMP"}));

TEST(TemporaryNames, TheLockLiesBesideThePatchNames) {
  PatchSet set;
  StartSet(set, "out/FIX.PAT");
  Name name{};
  LockName(set, name);
  EXPECT_EQ(std::string_view(name.data()), "out/MKPATCH.LCK");
}

// What a refusal names: the numbered file, or the patch name itself.
TEST(TemporaryNames, ARefusalNamesTheFileItConcerns) {
  NamesRefused refused;
  refused.names = {"FIX.PAT", 3};
  Name name{};
  EXPECT_EQ(RefusedName(refused, name), "FIX.PAT");
  refused.numbered = 2;
  EXPECT_EQ(RefusedName(refused, name), "FIX2.PAT");
}

struct MadeOrNot {
  std::string_view what;
  std::string_view text;
  bool made;
};

class MadePatchFiles : public ::testing::TestWithParam<MadeOrNot> {};

// A rerun replaces what this takes for a patch file of its own, and needs
// -f for anything else: a user's file must never pass.
TEST_P(MadePatchFiles, OnlyWhatTheMakerWrites) {
  const MadeOrNot& c = GetParam();
  const FilePtr file = TempFileWith(c.text);
  ASSERT_TRUE(file);
  EXPECT_EQ(HoldsMadePatchFile(file.get()), c.made) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MadePatchFiles,
    ::testing::Values(
        MadeOrNot{"three lines", "BA xx 3C 01\n8\n90 90\n", true},
        MadeOrNot{"with CR LF", "BA xx 3C 01\r\n-8\r\n90 90\r\n", true},
        MadeOrNot{"with the set's record",
                  "BA xx 3C 01\n8\n90 90\nSet 0123456789ABCDEF, file 1 of 2.\n", true},
        MadeOrNot{"a two-byte pattern", "BA 3C\n0\n90\n", true},
        MadeOrNot{"a one-byte pattern, which patch refuses", "BA\n0\n90\n", false},
        MadeOrNot{"an empty pattern line", "\n0\n90\n", false},
        MadeOrNot{"lower-case hex", "ba xx 3c 01\n8\n90 90\n", false},
        MadeOrNot{"no line end at the end", "BA xx 3C 01\n8\n90 90", false},
        MadeOrNot{"two lines", "BA xx 3C 01\n8\n", false},
        MadeOrNot{"a fourth line that is no record", "BA xx 3C 01\n8\n90 90\nnotes\n", false},
        MadeOrNot{"a fifth line", "BA 3C\n8\n90\nSet 0123456789ABCDEF, file 1 of 2.\n\n",
                  false},
        MadeOrNot{"text", "Dear user,\nthis is a letter.\nRegards\n", false},
        MadeOrNot{"nothing", "", false}));

}  // namespace
