// The few places where the host system shows through: opening the two files,
// 64-bit positions on a byte stream, and what standard output does when its
// reader has gone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens an existing file for reading and writing, binary; never creates or
// truncates it. A read-only file or a directory gives null.
FilePtr OpenTarget(const char* name);

// Opens the patch file for reading, binary (the text conventions are the
// reader's own). A directory gives null, as it would on DOS.
FilePtr OpenPatchFile(const char* name);

// 64-bit positions: long is 32 bits on some systems.
bool SeekTo(std::FILE* file, std::int64_t position);
std::int64_t CurrentPosition(std::FILE* file);

// Output errors must never stop or change a run: a pipe whose reader has gone
// may not kill the process, and a closed standard stream is reopened on the
// null device before any file is opened, so the target can never take its
// place and receive the tool's messages. Standard output is set to text,
// where the system's line end is CR LF.
void GuardStandardStreams();

// Ends the run with `status`; the C library flushes and closes every stream
// still open. Defined apart from the rest, in end_run.cpp, so that a test
// harness can run the whole program in its own process and get the status
// back instead.
[[noreturn]] void EndRun(int status);
