// The names a run writes, all or none. Patch files are written under
// temporary names in the patch name's folder and take their own names only
// once every one has been checked and synced. Each name goes from its old
// file to its new one in one rename, so that it holds a whole file at every
// instant; what it held is kept meanwhile by a second link (or a copy) under
// a temporary name of its own, and put back on any failure. One run at a
// time changes a folder's patch names: the run holds a lock on the folder's
// MKPATCH.LCK from start to end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "common/limits.hpp"
#include "make/maker_command.hpp"
#include "platform/platform.hpp"
#include "sets/set_names.hpp"

// Room a patch name needs beside it for the temporary names and the numbers.
inline constexpr std::size_t kNameRoom = 16;

// The file that stands for a folder's lock, beside the patch names.
inline constexpr std::string_view kLockName = "MKPATCH.LCK";

// Why a run's names stop it, for the driver to say.
enum class NamesRefusal {
  kTooLong,          // numbered, longer than a name the run can hold
  kTooLongHere,      // longer than the file system takes
  kIsAnInput,        // one of the files compared
  kIsTheLock,        // the name of the folder's lock
  kNotAName,         // the system takes it for no file's name
  kNotAFile,         // a folder, a link, a pipe or a device
  kNotAPatchFile,    // a file other than a patch file, without -f
  kNoTemporaryName,  // no temporary name is free in its folder
  kNotReplaced,      // its old file cannot be moved aside
  kNoCopyKept,       // no copy of its old file can be kept meanwhile
  kNotWritten,       // a rename or the folder's sync failed
};

// The system's reason as it stood when something failed: the undo's own
// calls may change the text it is in, where it is not a constant one
// (DOS's are).
struct KeptReason {
  std::array<char, kOneSegment ? 1 : 128> text{};
  std::string_view constant;
};
void KeepReason(std::string_view why, KeptReason& kept);
std::string_view ReasonOf(const KeptReason& kept);

// What stopped the names: which name (one numbered of `names`, or the
// patch name itself), the input it is, and the system's reason.
struct NamesRefused {
  static constexpr std::size_t kGivenName = static_cast<std::size_t>(-1);
  NamesRefusal refusal = NamesRefusal::kTooLong;
  PatchNames names;
  std::size_t numbered = 0;  // 1 + the patch file's index; 0: the patch name
  std::size_t version = 0;  // for kIsAnInput
  bool modified = false;
  KeptReason why;
};

// The name a refusal concerns, into `name`.
std::string_view RefusedName(const NamesRefused& refused, Name& name);

// The run's files as they come and go. An interrupt's cleanup reads
// `temporary`, `written` and `lock`, which change only while interrupts are
// deferred.
struct PatchSet {
  std::string_view given;   // the patch name, whose length the run has checked
  std::string_view folder;  // its folder, with the separator
  std::array<unsigned, kMostPatches> temporary{};  // the numbers of the temporary names
  std::size_t written = 0;
  // While the names change: how many new files have their names, and the
  // temporary names that keep what each name held before.
  std::size_t placed = 0;
  std::array<unsigned, kMostPatches> kept{};
  std::array<bool, kMostPatches> keeps{};
  // Whether interrupts are held to the end, as they are once names change.
  bool held = false;
  std::FILE* lock = nullptr;
  // How many temporary names the run found taken by files of its own
  // kind that are not its own (a run that was killed leaves them), and
  // the first.
  std::size_t takenCount = 0;
  unsigned firstTaken = 0;
  // How many temporary files the run could not remove; the first of them,
  // and why it could not.
  std::size_t leftCount = 0;
  unsigned firstLeft = 0;
  std::array<char, 96> leftWhy{};
  // Why the names stopped the run, once one of the calls below gives false.
  NamesRefused refused;
};

void StartSet(PatchSet& set, std::string_view given);

// The name of the lock's file.
void LockName(const PatchSet& set, Name& name);
// Takes the folder's lock; kBusy while another run holds it, unless `wait`.
LockTaken LockSet(PatchSet& set, bool wait);
// Lets it go; false when its file could not be removed.
bool UnlockSet(PatchSet& set);

// A new temporary file, counted as the run's own before an interrupt can
// look: from here on an interrupt removes it.
FilePtr NewPatchFile(PatchSet& set, Name& name);
void TemporaryName(const PatchSet& set, unsigned number, Name& name);

// Puts every name back as it was: the new files removed, by whichever name
// they have now, and what a name held before given back to it.
void UndoNames(PatchSet& set);

// The cleanup of an interrupted run, before any name has changed: only its
// temporary files and its lock exist. Safe in a signal handler: no
// allocation, no stream.
void RemoveTemporaryFiles(const void* set);

// Every name the patch files take, judged before any takes it: a free
// name, a patch file (a rerun of the same run writes the same names), or
// with -f any regular file; never a file being compared, a folder, a link,
// a FIFO or a device. False, with the names undone, where one is refused.
bool NamesAreSafe(PatchSet& set, const MakerCommand& command);

// The files take their names, and the folder is synced; false, with the
// names undone, where they cannot. What kept the old files is removed
// after; whatever cannot be is counted in `leftCount`.
bool RenameAll(PatchSet& set);
