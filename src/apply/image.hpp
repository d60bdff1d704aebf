// A file with patches laid over it, read without copying it: what the maker
// chooses its patterns against and checks them on, what the checker runs
// the write stage on, and what a run on the page writes to
// (src/web_host/page_files.*), whose download the page puts together by the
// same rules (web/worker.js): the original's bytes, zeros past them, and the
// written stretches on top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "apply/target.hpp"
#include "common/limits.hpp"

// An original and the file it is to become; for the checker and the page,
// the same file twice.
struct Version {
  std::FILE* original = nullptr;
  std::FILE* modified = nullptr;
};

// A stretch written by the write stage, not yet folded into the image.
struct ImageRun {
  std::int64_t at = 0;
  std::size_t count = 0;
  std::array<unsigned char, kMostRunBytes> bytes{};
};

// An original as the patches so far leave it: the modified file's bytes
// below `frontier` (the patches have made them so), the original's from
// there up to `length`, zeros from there up to `end`, the checksum word the
// patches wrote, and over all of it the runs the write stage has written
// since, later ones over earlier ones.
struct Image {
  Version files;
  // The original began with the signature: its bytes 18 and 19 are the
  // checksum word that the applier corrects, not bytes to compare.
  bool executable = false;
  std::int64_t frontier = 0;
  std::int64_t length = 0;  // without the runs
  std::int64_t end = 0;     // with them
  bool wordSet = false;
  std::array<unsigned char, kChecksumBytes> word{};
  // The patch and the checksum word: a stage that needs more has failed.
  std::array<ImageRun, 2> runs{};
  std::size_t runCount = 0;
  // Reads go through the thread's windows (ReadNearAt): the maker's own
  // images, not the check's, which reads afresh what it checks.
  bool readsNear = false;
};

// An image of `files.original` as it is, `length` bytes; its kind from the
// original's first bytes. The calling thread's windows are forgotten, since
// a file closed and another opened may meet the same FILE pointer.
Image NewImage(const Version& files, std::int64_t length);

// Whether `at` is a byte of the checksum word in a file that has one.
bool InChecksumWord(bool executable, std::int64_t at);

// Bytes of the image, as ReadAt reads a file: fewer at its end or where a
// file beneath cannot be read.
std::size_t ImageReadAt(const Image& image, std::int64_t at, std::span<unsigned char> bytes);
// A run written at `at`; false when the image holds no more runs, or none
// that long.
bool ImageWriteAt(Image& image, std::int64_t at, std::span<const unsigned char> bytes);
// Cuts the image, its runs included, or lengthens it with zeros.
void ImageSetLength(Image& image, std::int64_t length);

// The image as the search and the write stage take a target.
PositionalSource ImageSource(Image& image);
TargetAccess ImageAccess(Image& image);

// Makes what the write stage wrote part of the image, once the bytes below
// `frontier` are known to be the modified file's.
void Fold(Image& image, std::int64_t frontier);

// Where the image differs from its original file: each stretch that a run or
// the folded checksum word covers, in order of position and apart from each
// other, cut to the image's end. Gives how many there are.
struct WrittenStretch {
  std::int64_t at = 0;
  std::int64_t end = 0;
};
inline constexpr std::size_t kMostWrittenStretches = 3;
std::size_t WrittenStretches(const Image& image,
                             std::span<WrittenStretch, kMostWrittenStretches> out);
