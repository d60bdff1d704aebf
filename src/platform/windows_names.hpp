// How the Windows host carries names. A Windows name is any sequence of
// 16-bit units, unpaired surrogates included, which no UTF-8 can hold. Names
// travel as UTF-8 all the same, with an unpaired surrogate in the 3-byte
// form of its value (as WTF-8 has it), so that every name the file system
// holds comes back whole.
#pragma once

#include <string>
#include <string_view>

std::string NameFromWide(std::wstring_view wide);
std::wstring WideFromName(std::string_view name);
// The name as UTF-8 a reader can take: an unpaired surrogate shows as U+FFFD.
std::string ShownName(std::string_view name);
