// A set of patch files as patchset and the checker take it: the name the
// maker was given ("FIX.PAT": FIX.PAT alone, or FIX1.PAT, FIX2.PAT, ...), or
// the files named one by one, in the order of the number before their
// extension. Each file is read as patch reads it, and the record the maker
// writes after its three lines says which file of how many it is, and of
// which set, so that a missing file, a stray one of an older set, or a set
// mixed from two runs is found before anything is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "apply/description.hpp"
#include "common/limits.hpp"
#include "platform/platform.hpp"
#include "sets/set_names.hpp"

// One patch file of a set, as patch decodes it.
struct SetMember {
  std::array<unsigned char, kMostLineBytes> pattern{};
  std::array<unsigned char, kMostLineBytes> patch{};
  std::uint16_t patternLength = 0;
  std::uint16_t patchLength = 0;
  std::int32_t offset = 0;
  bool usable = false;  // patch would read it
  bool recorded = false;
  SetRecord record;

  std::span<const unsigned char> Pattern() const { return std::span(pattern).first(patternLength); }
  std::span<const unsigned char> Patch() const { return std::span(patch).first(patchLength); }
};

// The set's files: numbered from a set name, the set name itself, or the
// words given, in set order.
struct SetNames {
  std::string_view given;  // the set name; empty where files were named
  bool numbered = false;
  std::span<char* const> words;
  std::array<std::uint16_t, kMostSetMembers> order{};
  std::size_t count = 0;
  // Each file's record, where it has one (ReadMembers).
  std::array<SetRecord, kMostSetMembers> records{};
  std::array<bool, kMostSetMembers> recorded{};
};

// The name of member i, from 0.
void MemberName(const SetNames& names, std::size_t i, Name& name);

// What a patch file's name holds, links followed, since a patch file is
// only read: kFile for a file of bytes, kOther for anything else there.
NameHolds PatchFileAt(const char* name);
// Whether `name` holds nothing and its first numbered name a patch file:
// the name of a set of several.
bool NamesNumberedSet(std::string_view name);

enum class SetProblem {
  kNone,
  kNoSuchSet,     // neither the name nor its first numbered name is a file
  kTooMany,       // more files than a set holds
  kNotAFile,      // a folder, a pipe, a device or a broken link
  kBothForms,     // the name and its first numbered name both lie there
  kMemberNamed,   // one file of a larger set named as the set
  kTwice,         // a file named twice
  kUnreadable,    // a file cannot be read
  kUnrecorded,    // some files carry the maker's record and this one not
  kOtherSet,      // a file of another set
  kMissing,       // a file of the set is not there
  kStray,         // a numbered file beyond the set's last
};

struct SetFinding {
  SetProblem problem = SetProblem::kNone;
  std::size_t member = 0;  // the file concerned, in set order
  // For kMissing, the missing file's number (from 1); for kBothForms and
  // kTwice, the other file.
  std::size_t other = 0;
  SetRecord record;  // the file's record, where it has one
  SetRecord first;   // the first file's
};

// The files of the set the words name: one word is a set name, more are
// the files themselves.
SetFinding NameSet(SetNames& names, std::span<char* const> words);

// Reads every member, and judges the set by their records. Where `members`
// holds fewer than the set, each is read into its first and only the
// records are kept: LoadMember reads one again when it is needed.
SetFinding ReadMembers(SetNames& names, std::span<SetMember> members);
// Reads member i as patch reads it; false when it cannot be read.
bool LoadMember(const SetNames& names, std::size_t i, SetMember& member);
