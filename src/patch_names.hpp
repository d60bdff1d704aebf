// The names a run writes, all or none. Patch files are written under
// temporary names in the patch name's folder and take their own names only
// once every one has been checked; what those names held goes aside under
// temporary names of its own until every new file has its name, and is put
// back on any failure. Every name a run writes begins with the patch name's
// first letters, so none can ever be one of the files it compares.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "limits.hpp"
#include "mkpatch.hpp"
#include "platform.hpp"

using Name = std::array<char, kNameBytes>;

// The names of a set: "FIX.PAT" for one patch, "FIX1.PAT", "FIX2.PAT", ...
// for several, the number before the extension.
struct PatchNames {
  std::string_view given;
  std::size_t count = 0;
};

// The name of patch `index` (from 0), into `name`; false when it is too long.
bool PatchName(const PatchNames& names, std::size_t index, Name& name);

// Room a patch name needs beside it for the temporary names and the numbers.
inline constexpr std::size_t kNameRoom = 16;

// The run's files as they come and go. An interrupt's cleanup reads
// `temporary` and `written`, which change only while interrupts are deferred.
struct PatchSet {
  std::string_view given;   // the patch name, whose length the run has checked
  std::string_view folder;  // its folder, with the separator
  std::array<unsigned, kMostPatches> temporary{};  // the numbers of the temporary names
  std::size_t written = 0;
  // While the names change: how many new files have their names, and the
  // temporary names of what the names held before.
  std::size_t placed = 0;
  std::array<unsigned, kMostPatches> aside{};
  std::array<bool, kMostPatches> setAside{};
};

void StartSet(PatchSet& set, std::string_view given);

// A new temporary file, counted as the run's own before an interrupt can
// look: from here on an interrupt removes it.
FilePtr NewPatchFile(PatchSet& set, Name& name);
void TemporaryName(const PatchSet& set, unsigned number, Name& name);

// Puts every name back as it was: the new files removed, by whichever name
// they have now, and what a name held before given back to it.
void UndoNames(PatchSet& set);
int RefuseAndUndo(PatchSet& set, std::string_view name, std::string_view reason,
                  std::string_view why = {});

// The cleanup of an interrupted run, before any name has changed: only its
// temporary files exist. Safe in a signal handler: no allocation, no stream.
void RemoveTemporaryFiles(const void* set);

// Every name the patch files take, judged before any takes it: a free
// name, a patch file (a rerun of the same run writes the same names), or
// with -f any regular file; never a file being compared, a folder, a link,
// a FIFO or a device. Gives the run's status.
int RefuseUnsafeNames(PatchSet& set, const MakerCommand& command);

// The files take their names; gives the run's status.
int RenameAll(PatchSet& set);
