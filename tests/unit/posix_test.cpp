// What only the POSIX host has to show.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace {

// A pipe is read once, in order: no positional reads, so one thread.
TEST(PosixHost, PipeIsReadByOneThread) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  FilePtr pipeEnd(fdopen(ends[0], "rb"));
  EXPECT_EQ(ConcurrentReads(pipeEnd.get()), 1U);
}

}  // namespace
