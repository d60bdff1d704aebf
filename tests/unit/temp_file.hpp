// An anonymous temporary file holding given bytes, positioned at its start.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/platform.hpp"

inline FilePtr TempFileWith(std::string_view bytes) {
  FilePtr file(std::tmpfile());
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
  }
  return file;
}
