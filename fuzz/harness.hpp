// What the fuzz targets share.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

// A copy that replaces `to`, tried again when a signal cuts the system's
// copy short: libFuzzer's timer interrupts calls many times a second.
inline void CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (;;) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) return;
    Require(error == std::errc::interrupted, "cannot copy a file");
  }
}

// A folder of the process's own under `base`, removed with what it holds
// when the process ends.
struct OwnFolder {
  std::filesystem::path path;
  OwnFolder(const std::filesystem::path& base, const char* prefix) {
    std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
    Require(mkdtemp(templ.data()) != nullptr, "mkdtemp failed");
    path = templ;
  }
  ~OwnFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
};

// The word sum of bytes that lie at `at` in a file: each byte the low half
// of its word at an even offset, the high half at an odd one.
inline std::uint16_t WordSum(std::span<const unsigned char> bytes, std::int64_t at = 0) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += (at + static_cast<std::int64_t>(i)) % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  }
  return static_cast<std::uint16_t>(sum);
}

// A DOS executable begins with "MZ" or "ZM"; only its bytes 18 and 19 are
// a checksum word that a run corrects.
inline bool IsExecutable(std::span<const unsigned char> bytes) {
  return bytes.size() >= 2 && ((bytes[0] == 'M' && bytes[1] == 'Z') ||
                               (bytes[0] == 'Z' && bytes[1] == 'M'));
}

// A completed run holds interrupts back for the rest of its process, as a
// process of its own would have them.
inline void ReleaseInterrupts() {
  sigset_t held;
  sigfillset(&held);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace harness
