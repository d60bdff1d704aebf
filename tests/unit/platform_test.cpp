// What every host does with names, as the maker relies on it: a new file
// never takes the place of one that exists, a rename replaces, and a name
// tells what it holds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    // The clock is mixed in because std::random_device may give the same values on every run on
    // some hosts; two runs at once must not share a folder.
    std::mt19937_64 random(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()) ^ std::random_device{}());
    path = fs::temp_directory_path() / ("platform-test-" + std::to_string(random()));
    fs::create_directories(path);
  }
  ~Folder() {
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program from inside a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string Name(const char* name) const { return (path / name).string(); }
};

void Write(const std::string& name, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call. Binary mode keeps line ends as given.
  std::ofstream(name, std::ios::binary) << text;
}

std::string Read(const std::string& name) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Names, NewFileNeverReplacesOne) {
  const Folder folder;
  const std::string taken = folder.Name("TAKEN.PAT");
  Write(taken, "the user's\n");
  bool existed = false;
  EXPECT_FALSE(CreateNewFile(taken.c_str(), &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(Read(taken), "the user's\n");

  const std::string folderName = folder.Name("SUB");
  fs::create_directory(folderName);
  // Set each time to the opposite of what is expected, so that a call that leaves the flag alone
  // fails the test.
  existed = false;
  EXPECT_FALSE(CreateNewFile(folderName.c_str(), &existed));
  EXPECT_TRUE(existed);

  const std::string free = folder.Name("FREE.PAT");
  existed = true;
  FilePtr made = CreateNewFile(free.c_str(), &existed);
  ASSERT_TRUE(made);
  EXPECT_FALSE(existed);
  EXPECT_EQ(std::fputs("new\n", made.get()) >= 0, true);
  // Closes the file, which writes out the buffered text before it is read back.
  made.reset();
  EXPECT_EQ(Read(free), "new\n");
}

TEST(Names, RenameReplacesAndNameTellsWhatItHolds) {
  const Folder folder;
  const std::string from = folder.Name("MKP00001.TMP");
  const std::string to = folder.Name("FIX.PAT");
  Write(from, "new\n");
  Write(to, "old\n");
  EXPECT_EQ(WhatIsAt(to.c_str()), NameHolds::kFile);
  ASSERT_TRUE(RenameOver(from.c_str(), to.c_str()));
  EXPECT_EQ(Read(to), "new\n");
  EXPECT_EQ(WhatIsAt(from.c_str()), NameHolds::kNothing);
  EXPECT_EQ(WhatIsAt(folder.path.string().c_str()), NameHolds::kOther);
  EXPECT_TRUE(RemoveFile(to.c_str()));
  // The name is gone by now, and removing nothing must count as failure.
  EXPECT_FALSE(RemoveFile(to.c_str()));
}

}  // namespace
