// What the fuzz targets share.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

namespace harness {

// A broken property is a finding: the process ends, and the fuzzer keeps
// the input.
inline void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

inline void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A completed run holds interrupts back for the rest of its process, as a
// process of its own would have them.
inline void ReleaseInterrupts() {
  sigset_t held;
  sigfillset(&held);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace harness
