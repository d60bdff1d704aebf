// Windows names: the UTF-16 units of a name survive the trip through UTF-8
// and back, and open the file the system holds under them.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows_names.hpp"

#include <windows.h>

namespace {

const std::vector<std::wstring> kTextNames = {
    L"target.exe",
    L"pr\u00FCfung.exe",
    L"\u0444\u0430\u0439\u043B.exe",
    L"\u65E5\u672C\u8A9E.pat",
    L"\U0001F600 fix.pat",
};

// Not text, but NTFS holds them.
const std::vector<std::wstring> kUnpairedNames = {
    std::wstring{L'a', wchar_t(0xD800), L'b'},
    std::wstring{wchar_t(0xDC00), wchar_t(0xD83D)},
    std::wstring{L'x', wchar_t(0xD83D)},
    std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0xDE00)},
};

TEST(WindowsNames, EveryNameComesBackWhole) {
  for (const auto* names : {&kTextNames, &kUnpairedNames}) {
    for (const std::wstring& name : *names) {
      EXPECT_EQ(WideFromName(NameFromWide(name)), name);
    }
  }
}

TEST(WindowsNames, TextIsItsUtf8) {
  EXPECT_EQ(NameFromWide(L"pr\u00FCfung"), "pr\xC3\xBC" "fung");
  EXPECT_EQ(NameFromWide(L"\u0444\u65E5\U0001F600"),
            "\xD1\x84" "\xE6\x97\xA5" "\xF0\x9F\x98\x80");
  EXPECT_EQ(ShownName(NameFromWide(L"\u65E5\U0001F600")), "\xE6\x97\xA5\xF0\x9F\x98\x80");
}

TEST(WindowsNames, UnpairedSurrogatesShowAsReplacementCharacters) {
  const std::wstring name{L'a', wchar_t(0xDC00), wchar_t(0xD800)};
  EXPECT_EQ(NameFromWide(name), "a\xED\xB0\x80\xED\xA0\x80");
  EXPECT_EQ(ShownName(NameFromWide(name)), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Made by the wide call, found again through the name in UTF-8. A file
// system that takes no unpaired surrogate (Wine's, kept in UTF-8 Unix names)
// is let off those names.
TEST(WindowsNames, BothFilesOpenByTheirNames) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("names-test-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  for (const auto* names : {&kTextNames, &kUnpairedNames}) {
    for (const std::wstring& name : *names) {
      const std::wstring path = (folder / name).wstring();
      std::FILE* made = _wfopen(path.c_str(), L"wb");
      if (made == nullptr) {
        if (names == &kTextNames) ADD_FAILURE() << "no file made for " << NameFromWide(name);
        continue;
      }
      std::fputs("bytes", made);
      std::fclose(made);
      const std::string utf8 = NameFromWide(path);
      EXPECT_NE(OpenTarget(utf8.c_str()), nullptr) << utf8;
      EXPECT_NE(OpenToRead(utf8.c_str()), nullptr) << utf8;
    }
  }
  fs::remove_all(folder);
}

}  // namespace
