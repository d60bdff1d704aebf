// Parts of texts and names joined into fixed buffers, without exceptions or
// allocation, which the small builds have neither of.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// Part of a text, clamped to it; substr would throw.
inline std::string_view Part(std::string_view text, std::size_t from,
                             std::size_t count = std::string_view::npos) {
  from = std::min(from, text.size());
  return {text.data() + from, std::min(count, text.size() - from)};
}

// The parts one after another, ended by a null; false when they do not fit.
template <std::size_t kBytes>
bool JoinName(std::initializer_list<std::string_view> parts, std::array<char, kBytes>& name) {
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= name.size() - at) return false;
    for (const char c : part) name[at++] = c;
  }
  name[at] = '\0';
  return true;
}
