// Every size the tool holds to, for each kind of build. Most follow from the
// patch file's lines; the rest bound the memory a run uses, whatever the
// file. Where a program's code, data and stack share one 64 KiB segment
// (DOS's, as the build says), both programs take smaller blocks; the maker
// there takes fewer versions and patch files as well, leaves out the
// checker and the progress line, and searches only for its own patterns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// A patch file line is read with at most 299 characters, counting its line
// feed, and is then terminated; the decoded bytes later overwrite the start
// of the buffer.
inline constexpr std::size_t kTextBufferSize = 300;
inline constexpr std::size_t kMaxLineChars = kTextBufferSize - 1;

// A patch file is read no further than this: far more than three lines and
// a long comment after the offset need, and an end to what never ends
// (/dev/zero, a terminal). One whose three lines need more is unusable.
inline constexpr std::size_t kLongestPatchFile = std::size_t{1} << 20;

// The maker writes a patch line of 100 bytes at most ("AA BB ..." is 299
// characters), and shorter patterns than this are met too easily in another
// copy of a program.
inline constexpr std::size_t kMostPatchBytes = 100;
inline constexpr std::size_t kLeastPatternBytes = 8;
// Changes fewer than this many equal bytes apart go into one patch.
inline constexpr std::size_t kEqualBytesBetween = 8;

// The checker's findings kept for one patch file; the rest are counted.
inline constexpr std::size_t kMostFindings = 16;

// What the build allows, the only thing that sets a size of its own: a
// program whose code, data and stack share one 64 KiB segment
// (PATCH_ONE_SEGMENT), and a core that searches only for the patterns it
// chooses itself (PATCH_OWN_PATTERNS_ONLY), as the maker's does there.
#if defined(PATCH_ONE_SEGMENT)
inline constexpr bool kOneSegment = true;
#else
inline constexpr bool kOneSegment = false;
#endif
#if defined(PATCH_OWN_PATTERNS_ONLY)
inline constexpr bool kOwnPatternsOnly = true;
#else
inline constexpr bool kOwnPatternsOnly = false;
#endif
// A core that applies whole sets (PATCH_SET_APPLIER), whose one segment
// holds a set's files and what they write as well as the search.
#if defined(PATCH_SET_APPLIER)
inline constexpr bool kSetApplier = true;
#else
inline constexpr bool kSetApplier = false;
#endif

// The target is read in blocks of this many bytes; the search's memory
// does not grow with the file.
inline constexpr std::size_t kSearchBlock =
    !kOneSegment ? std::size_t{1} << 19 : kOwnPatternsOnly || kSetApplier ? 512 : 16384;
// The longest pattern searched for: a whole line of bytes, or for a core's
// own patterns alone, one word of the search's state.
// A set applier's patterns come from patch files, whose pattern line
// decodes to 150 bytes at most.
inline constexpr std::size_t kLongestPattern = kOwnPatternsOnly ? 64 : kSetApplier ? 150 : 300;
// The small search leaves out the literal run's two-way search and the
// candidates' first stretch, and compares a byte at a time: the same
// answers, slower only on data made against the candidates.
inline constexpr bool kSmallSearch = kOneSegment;

// The maker compares its files in blocks of this many bytes a thread.
inline constexpr std::size_t kCompareBlock = kOneSegment ? 128 : std::size_t{1} << 18;
// Pairs of versions on one command line, and patch files from one run.
inline constexpr std::size_t kMostVersions = kOneSegment ? 3 : 8;
inline constexpr std::size_t kMostPatches = kOneSegment ? 32 : 1000;
// A set that patchset applies as one: as many patch files as the maker
// writes in one run.
inline constexpr std::size_t kMostSetMembers = kMostPatches;
// The most bytes a hex line of 299 characters decodes to: pairs without
// spaces between them.
inline constexpr std::size_t kMostLineBytes = kTextBufferSize / 2;
// A file name the maker makes; a one-segment system's command line is
// short (127 characters on DOS).
inline constexpr std::size_t kNameBytes = kOneSegment ? 160 : 1024;
// What the maker's one segment has no room for: the checker of other patch
// files, and the progress line on a terminal.
inline constexpr bool kMakerHasChecker = !kOneSegment;
inline constexpr bool kMakerHasProgressLine = !kOneSegment;
// Nor for the plan that sweeps each file once for every change's windows:
// there each window is searched for alone, with the same answers.
inline constexpr bool kMakerPlans = !kOneSegment;
// The ends of the windows the maker tries before a change, in two tiers
// (far and near, then close together), at most this many in each: in one
// segment, as many as the first tier has within 32 bits, and as many close
// together.
inline constexpr std::size_t kEndTiers = 2;
inline constexpr std::size_t kMostEnds = kOneSegment ? 48 : 128;
// Nor for the record of which set a patch file belongs to, which patchset
// reads to find a set mixed from two runs: sets made there have none.
inline constexpr bool kMakerRecordsSets = !kOneSegment;
// Nor for keeping a replaced patch file by a second link or a copy while
// its name takes the new one: there the old file moves aside to a temporary
// name, since the system's rename cannot replace a file, and the name is
// free until the new file takes it.
inline constexpr bool kMakerKeepsOldInPlace = !kOneSegment;
// Nor for the lock that keeps a second run out of a folder while one
// changes its patch names: DOS runs one program at a time.
inline constexpr bool kMakerLocks = !kOneSegment;
// Nor for naming the temporary files a run could not remove (a disk error
// as it cleans up): there they are left unnamed.
inline constexpr bool kMakerNamesLeftFiles = !kOneSegment;
// Nor for telling where a pair that needs too many patch files holds its
// original's bytes moved: there the refusal gives the count alone.
inline constexpr bool kMakerFindsMoves = !kOneSegment;

static_assert(kLongestPattern <= kTextBufferSize);

// The longest pattern the maker chooses: a patch line's worth, unless the
// build's search takes fewer.
inline constexpr std::size_t kMostPatternBytes = std::min(kMostPatchBytes, kLongestPattern);

// The most one write of the write stage holds when it writes to a file in
// memory: any patch line's bytes for the checker and the page, the maker's
// own patches where a build has no checker.
inline constexpr std::size_t kMostRunBytes =
    kMakerHasChecker ? kTextBufferSize / 2 + 2 : kMostPatchBytes;

// Targets at least this long from the search's start are searched by
// several threads where the system can read them in parallel; below it,
// starting the threads costs more than they save.
inline constexpr std::int64_t kThreadedSearchFrom = std::int64_t{8} << 20;
// The most threads a run reads a file with (the search, the maker's
// comparison, the sweeps), which sizes their per-thread blocks. More gain
// nothing: together they read faster than the system copies the page
// cache. A build without threads reads on one.
#if defined(PATCH_THREADS)
inline constexpr std::size_t kMostReadThreads = 8;
#else
inline constexpr std::size_t kMostReadThreads = 1;
#endif
// Each thread reads blocks of this many bytes: a block is still in the
// core's own cache when it is searched, and eight threads' windows keep
// peak memory low.
inline constexpr std::size_t kThreadedSearchBlock = std::size_t{1} << 18;
