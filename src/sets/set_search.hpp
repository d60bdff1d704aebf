// The search for every pattern of a set in one pass over the file, each
// answered as the applier's own search would answer it on the file as the
// earlier members leave it.
//
// A place where a pattern lies in the patched file either touches no
// written byte, and then the pattern lies there in the file's own bytes
// too, or it touches one. The first kind comes from one sweep of the file
// for all the patterns at once (sweep.hpp), which keeps each pattern's
// first few places; a place that a later write spoiled is passed over. The
// second kind can only lie near a write: each write's surroundings are
// read once, as they are after it, and every gram of a pattern met there
// notes the write. A pattern's gram at a place that touches writes is
// either written by the last of them to touch it, and so was seen around
// that one, or is the file's own, within a pattern's length of a write,
// and so was seen around that one. Each pattern then needs a look near
// only the writes its gram was seen around, the first twenty bytes (which
// an executable's checksum word rewrites each time), and what lies past
// the file's own end.
//
// Each pattern stands in the sweep for its four literal bytes that a
// sample of the file met least often: in real files most grams of code or
// text are met thousands of times, and a pattern whose gram is too common
// to follow costs a search of its own. A pattern without four literal
// bytes side by side, one whose gram is still too common, or one that
// more places hold than are kept, is searched for alone, as the applier
// searches, which answers the same.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "apply/sweep.hpp"
#include "common/limits.hpp"
#include "sets/patched_file.hpp"

// Each member's pattern, and its pattern with the patch laid over it.
inline constexpr std::size_t kMostSetPatterns = 2 * kMostSetMembers;

struct SetSearch {
  static constexpr std::size_t kKept = 4;  // places kept of each pattern
  static constexpr std::size_t kMostNotes = std::size_t{1} << 18;
  static constexpr std::size_t kMostWrites = 2 * kMostSetMembers;
  static constexpr std::uint32_t kNoNote = 0xFFFFFFFF;

  std::size_t patterns = 0;
  std::array<std::array<unsigned char, kMostLineBytes>, kMostSetPatterns> bytes{};
  std::array<std::uint16_t, kMostSetPatterns> lengths{};
  std::array<std::uint16_t, kMostSetPatterns> gramAt{};
  std::array<std::uint16_t, kMostSetPatterns> owner{};  // kNone: searched alone
  // The first places in the file's own bytes, in order, and how many there are.
  std::array<std::array<std::int64_t, kKept>, kMostSetPatterns> places{};
  std::array<std::uint32_t, kMostSetPatterns> placeCount{};
  // Held while a place is kept: a few finds in a file, so a spin will do,
  // and unlike a mutex it is built at compile time on every host.
  std::atomic<bool> placing{false};
  bool swept = false;
  // The writes so far, and for each gram of the table the writes it was
  // seen around: a list through `notes`.
  std::array<std::int64_t, kMostWrites> writeAt{};
  std::array<std::int64_t, kMostWrites> writeEnd{};
  std::size_t writes = 0;
  std::array<std::uint32_t, kMostGramOwners> firstNote{};
  std::array<std::uint16_t, kMostGramOwners> lastWrite{};
  std::array<std::uint16_t, kMostNotes> noteWrite{};
  std::array<std::uint32_t, kMostNotes> nextNote{};
  std::size_t notes = 0;
  bool notesFull = false;
  GramTable grams;
  // How common each gram of the file is, sampled before the patterns are
  // added where the file is swept.
  GramSample sample;
};

// A search of `patterns` patterns, added one by one.
void StartSetSearch(SetSearch& search);
// Samples the file's grams, so that each pattern added after stands in the
// sweep for its rarest; false when a read fails.
bool SampleSetFile(SetSearch& search, const PatchedFile& patched);
void AddSetPattern(SetSearch& search, std::span<const unsigned char> pattern);
// The one pass over the file, before anything is written over it; false
// when a read fails.
bool SweepSetPatterns(SetSearch& search, const PatchedFile& patched, std::size_t threads);
// Pattern `id` in the patched file as it is now.
FoundPlaces FindSetPattern(SetSearch& search, const PatchedFile& patched, std::size_t id,
                           std::size_t threads, bool second);
// Notes a write of [at, end) just made to the patched file.
void NoteSetWrite(SetSearch& search, const PatchedFile& patched, std::int64_t at,
                  std::int64_t end);
