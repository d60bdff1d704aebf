// The patch maker's core: what changed between an original and a modified
// file (and in further versions with the same change), a pattern for each
// change whose first occurrence is its own place, and the check of each
// patch file by the applier's own reader, search and write stage on an image
// of every original. Silent: it says what happened, the driver prints.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "description.hpp"
#include "scan.hpp"
#include "target.hpp"

// Pairs of versions on one command line, and patch files from one run. A
// build whose whole program shares one small segment sets fewer.
#if !defined(PATCH_MAKER_MOST_VERSIONS)
#define PATCH_MAKER_MOST_VERSIONS 8
#endif
#if !defined(PATCH_MAKER_MOST_PATCHES)
#define PATCH_MAKER_MOST_PATCHES 1000
#endif
inline constexpr std::size_t kMostVersions = PATCH_MAKER_MOST_VERSIONS;
inline constexpr std::size_t kMostPatches = PATCH_MAKER_MOST_PATCHES;

// A line of 100 bytes written "AA BB ..." is 299 characters, the longest the
// applier reads.
inline constexpr std::size_t kMostPatchBytes = 100;
// The longest pattern the maker chooses: as many bytes, unless the build's
// search takes fewer (DOS's keeps its tables small).
inline constexpr std::size_t kMostPatternBytes = std::min(kMostPatchBytes, kLongestPattern);
// Shorter patterns are met too easily in another copy of a program.
inline constexpr std::size_t kLeastPatternBytes = 8;
// Changes fewer than this many equal bytes apart go into one patch.
inline constexpr std::size_t kEqualBytesBetween = 8;

struct Version {
  std::FILE* original = nullptr;
  std::FILE* modified = nullptr;
};

// The most one write of the write stage holds: any patch line's bytes for
// the checker, the maker's own patches where a build has no checker.
#if defined(PATCH_MAKER_NO_CHECK)
inline constexpr std::size_t kMostRunBytes = kMostPatchBytes;
#else
inline constexpr std::size_t kMostRunBytes = kTextBufferSize / 2 + 2;
#endif

// A stretch written by the write stage, not yet folded into the image.
struct ImageRun {
  std::int64_t at = 0;
  std::size_t count = 0;
  std::array<unsigned char, kMostRunBytes> bytes{};
};

// An original as the patches so far leave it, read without copying it: the
// modified file's bytes below `frontier` (the patches have made them so),
// the original's from there on, the checksum word the patches wrote, and
// the runs the write stage has written since.
struct Image {
  Version files;
  // The original began with the signature: its bytes 18 and 19 are the
  // checksum word that the applier corrects, not bytes to compare.
  bool checksumWord = false;
  std::int64_t frontier = 0;
  std::int64_t length = 0;  // without the runs
  std::int64_t end = 0;     // with them
  bool wordSet = false;
  std::array<unsigned char, kChecksumBytes> word{};
  // The patch and the checksum word: a stage that needs more has failed.
  std::array<ImageRun, 2> runs{};
  std::size_t runCount = 0;
};

// One patch: the pattern with 2E for each "xx" after its first byte, the
// offset, the new bytes, and where they go in each version.
struct MadePatch {
  std::array<unsigned char, kMostPatchBytes> pattern{};
  std::size_t patternLength = 0;
  std::int32_t offset = 0;
  std::array<unsigned char, kMostPatchBytes> bytes{};
  std::size_t length = 0;
  std::array<std::int64_t, kMostVersions> place{};
  // The pattern holds no byte the patch changes: a second run patches again.
  bool patchesAgain = false;
};

enum class MakeFailure {
  kUnreadable,      // a read failed
  kShorter,         // the modified file is shorter than its original
  kVersionsDiffer,  // a version's changes differ from the first pair's
  kTooShort,        // an executable too short for its checksum word
  kSignatureChanged,  // an earlier patch adds or removes the signature
  kNoPattern,       // no pattern places the change within 32 bits
};

// Where a version's change parts from the first pair's: the offset in
// each and the new byte there, none where that change has ended (or there
// is none).
struct ChangesDiffer {
  std::int64_t at = 0;
  std::int64_t firstAt = 0;
  std::optional<unsigned char> byte;
  std::optional<unsigned char> firstByte;
  // The version's original holds the first pair's new bytes there, as a
  // pair given the wrong way round would.
  bool looksSwapped = false;
};

struct MakeOutcome {
  std::optional<MakeFailure> failure;
  std::size_t version = 0;  // the pair it concerns
  bool modified = false;    // which of its files, for a read failure
  bool done = false;        // no change is left
  std::int64_t at = 0;      // the change that no pattern places
  ChangesDiffer differ{};   // for kVersionsDiffer
};

// The maker's state, passed from call to call; too large for a small stack.
struct MakeState {
  std::size_t versions = 0;
  std::size_t threads = 1;
  std::array<std::int64_t, kMostVersions> originalLength{};
  std::array<std::int64_t, kMostVersions> modifiedLength{};
  std::array<std::int64_t, kMostVersions> next{};  // where the next change is looked for
  std::array<Image, kMostVersions> images{};
  // The modified executables' own checksum words differ from their
  // originals'.
  bool wordChanged = false;
};

// Opens the comparison: lengths, and the refusal of a shorter modified file.
MakeOutcome StartMaking(MakeState& state, std::span<const Version> versions);

// The next change, as a patch chosen against each original as the earlier
// patches leave it, which it then applies to the state's images.
MakeOutcome MakeNextPatch(MakeState& state, MadePatch& made);

// A number as text in `digits`: hex (base 16) of any value, decimal of one
// that fits in 32 bits. No 64-bit division, which a 16-bit compiler leaves
// to helpers.
using NumberDigits = std::array<char, 24>;
std::string_view NumberText(std::int64_t value, unsigned base, NumberDigits& digits);

// Bytes as a hex line ("80 FC xx 74"), with "xx" for each 2E after the
// first byte where `wildcards`, into `text`, as many as fit; gives the
// characters written.
std::size_t HexText(std::span<const unsigned char> bytes, bool wildcards,
                    std::span<unsigned char> text);

// The three lines of a patch file, with line feeds; gives their length.
std::size_t PatchFileText(const MadePatch& made, std::span<char> text);
inline constexpr std::size_t kPatchFileTextBytes = 3 * kTextBufferSize;

// Whether the file holds a patch file as PatchFileText writes one: three
// lines of upper-case hex, "xx", spaces and a signed number (their line ends
// LF or CR LF), that patch reads as usable. A rerun of a run replaces such a
// file; anything else at a patch name is the user's.
bool HoldsMadePatchFile(std::FILE* file);

// Where the check failed.
enum class CheckFailure {
  kUnusable,     // the applier would not read the patch file
  kMissing,      // the pattern is not found
  kWrongPlace,   // it is first found elsewhere
  kRefused,      // the write stage would refuse it
  kWrongBytes,   // the result differs from the modified file
  kWordSum,      // the word sum is not the original's
  kWrongLength,  // the result's length differs from the modified file's
};

struct CheckOutcome {
  std::optional<CheckFailure> failure;
  std::size_t version = 0;
};

struct CheckState {
  std::size_t versions = 0;
  std::size_t threads = 1;
  std::array<Image, kMostVersions> images{};
  std::array<std::int64_t, kMostVersions> modifiedLength{};
};

void StartChecking(CheckState& state, std::span<const Version> versions, std::size_t threads);

// Reads one patch file, just opened, by the applier's reader and applies
// it, by the applier's search and write stage, to each image, and compares
// the result with the modified file there. found[v] is where the pattern
// matched in version v.
CheckOutcome CheckPatchFile(CheckState& state, std::FILE* patchFile, const MadePatch& made,
                            std::span<std::int64_t> found);

// After the last patch file: each image is its modified file, byte for byte
// but for an executable's checksum word. written[v] is the word the patches
// leave in version v, own[v] the modified file's own; the two are the same
// where there is no checksum word.
CheckOutcome FinishChecking(CheckState& state, std::span<std::uint16_t> written,
                            std::span<std::uint16_t> own);

// After FinishChecking, each image is the file the whole set gives: whether
// the patch file's pattern is found in any, so that the set, run again,
// would patch again.
bool FoundAfterSet(CheckState& state, std::FILE* patchFile);

// The image as the write stage and the search see it: a target handle that
// stands for the image, and the calls on it.
std::FILE* ImageHandle(Image& image);
std::size_t ImageReadAt(std::FILE* handle, std::int64_t at, std::span<unsigned char> bytes);
TargetAccess ImageAccess();
// An image of `files.original` as it is, `length` bytes; its kind from the
// original's first bytes.
Image NewImage(const Version& files, std::int64_t length);
