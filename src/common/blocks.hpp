// The first of a run of blocks that settles a question (a match, a
// difference, the end of the file), found by several threads at once where
// the build has them. Block i goes to whichever thread is free next, in
// order, so the device sees one forward read with a few requests in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#if defined(PATCH_THREADS)
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#endif

// What one block gave: whether it ends the question, and where, if it was
// settled by a find rather than by the end of what is read.
struct BlockOutcome {
  bool settles = false;
  std::optional<std::int64_t> found;
};

#if defined(PATCH_THREADS)
namespace blocks_detail {

struct Progress {
  std::atomic<std::uint64_t> next{0};
  // The lowest block known to settle; no later block matters.
  std::atomic<std::uint64_t> last{std::numeric_limits<std::uint64_t>::max()};
  std::mutex settling;
  std::optional<std::int64_t> found;  // what block `last` gave
};

// Every block below the final `last` is searched by some thread: a thread
// skips a block only once a lower one has settled.
template <typename Search>
void Work(Progress& progress, std::size_t thread, const Search& search) {
  for (;;) {
    const std::uint64_t block = progress.next.fetch_add(1);
    if (block >= progress.last.load()) return;
    const BlockOutcome outcome = search(thread, block);
    if (!outcome.settles) continue;
    const std::lock_guard hold(progress.settling);
    if (block >= progress.last.load()) continue;
    progress.last.store(block);
    progress.found = outcome.found;
  }
}

}  // namespace blocks_detail
#endif

// Calls search(thread, block) for blocks 0, 1, ... with thread < threads,
// until one settles, and gives that block's find. A thread that cannot be
// started leaves its blocks to the others.
template <typename Search>
std::optional<std::int64_t> FirstSettled(std::size_t threads, std::size_t mostThreads,
                                         const Search& search) {
#if defined(PATCH_THREADS)
  if (threads > 1) {
    blocks_detail::Progress progress;
    std::array<std::thread, 64> helpers;
    for (std::size_t t = 1; t < threads && t < mostThreads && t <= helpers.size(); ++t) {
      try {
        helpers[t - 1] = std::thread([&progress, &search, t] {
          blocks_detail::Work(progress, t, search);
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    blocks_detail::Work(progress, 0, search);
    for (std::thread& helper : helpers) {
      if (helper.joinable()) helper.join();
    }
    return progress.found;
  }
#else
  (void)threads;
  (void)mostThreads;
#endif
  for (std::uint64_t block = 0;; ++block) {
    const BlockOutcome outcome = search(std::size_t{0}, block);
    if (outcome.settles) return outcome.found;
  }
}

// Calls each(i) once for every i in [0, count), shared among up to
// `threads` threads as blocks are: work that settles nothing, such as the
// syncs of many files.
template <typename Each>
void ForEachOnThreads(std::size_t threads, std::size_t mostThreads, std::uint64_t count,
                      const Each& each) {
  FirstSettled(threads, mostThreads, [&](std::size_t, std::uint64_t i) {
    if (i >= count) return BlockOutcome{true, std::nullopt};
    each(i);
    return BlockOutcome{false, std::nullopt};
  });
}
