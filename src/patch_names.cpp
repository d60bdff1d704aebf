/*
 * Turns a run's temporary files into its finished patch files, or puts the folder back as it was.
 * A PatchSet carries the state: StartSet empties it, NewPatchFile adds one temporary file per
 * call, RefuseUnsafeNames judges the final names, and RenameAll moves old contents aside and the
 * new files in. Names are not stored but rebuilt from the given name and a number, so the set's
 * counts and numbers must match the disk at each step. A refusal goes through UndoNames, which
 * works from them.
 */
#include "patch_names.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "checker.hpp"
#include "description.hpp"
#include "messages.hpp"

namespace {

// Counts the separator itself: "C:FIX.PAT" gives 2, and a name without a folder gives 0.
std::size_t FolderLength(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\:");
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// The parts one after another, ended by a null; false when they do not fit.
bool JoinName(std::initializer_list<std::string_view> parts, Name& name) {
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    // Equality fails too, which keeps a byte for the null; at therefore stays below name.size()
    // and the subtraction cannot wrap.
    if (part.size() >= name.size() - at) return false;
    for (const char c : part) name[at++] = c;
  }
  name[at] = '\0';
  return true;
}

// Where a numbered name's number goes: before the extension of the last
// part of the name, if it has one.
std::size_t NumberAt(std::string_view given) {
  const std::size_t dot = given.rfind('.');
  // A dot in a folder's name or at the start of the last part does not count: "A.B/FIX" and
  // "DIR/.PAT" take their number at the end.
  return dot != std::string_view::npos && dot > FolderLength(given) ? dot : given.size();
}

bool SameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Keeps every number within the five digits TemporaryName pads to.
constexpr unsigned kTemporaryNames = 100000;

// A new empty file under the first free temporary name from *number on;
// *number is then its number.
FilePtr NewTemporaryFile(const PatchSet& set, unsigned& number, Name& name) {
  for (; number < kTemporaryNames; ++number) {
    TemporaryName(set, number, name);
    bool existed = false;
    FilePtr file = CreateNewFile(name.data(), &existed);
    // Only a name already taken moves the search on; any other failure would likely meet the next
    // name too, so it ends the search with null.
    if (file || !existed) return file;
  }
  return nullptr;
}

// A patch file as a rerun of the same run leaves one: three lines as
// mkpatch writes them, in which --check would find nothing suspect.
bool HoldsCleanPatchFile(const char* name) {
  const FilePtr file = OpenToRead(name);
  if (!file || !HoldsMadePatchFile(file.get())) return false;
  if constexpr (kMakerHasChecker) {
    auto findings = std::make_unique<PatchFileFindings>();
    if (!SeekTo(file.get(), 0)) return false;
    ReadForCheck(file.get(), *findings);
    return findings->usable && findings->count == 0;
  }
  return true;
}

// What a patch name may replace, judged on its own.
int RefuseReplacing(PatchSet& set, const MakerCommand& command, const char* name) {
  for (std::size_t v = 0; v < command.versions; ++v) {
    for (const bool modified : {false, true}) {
      const std::string_view input = modified ? command.Modified(v) : command.Original(v);
      if (!IsSameFile(name, input.data())) continue;
      UndoNames(set);
      StartMessage(name);
      Print("is ", stderr);
      PrintRole(v, modified);
      Print(" too; the patch files need a name of their own", stderr);
      return EndMessage();
    }
  }
  switch (WhatIsAt(name)) {
    case NameHolds::kNothing: return 0;
    case NameHolds::kOther:
      return RefuseAndUndo(set, name, "is a folder, a link, a pipe or a device, which mkpatch "
                                      "never replaces");
    case NameHolds::kFile: break;
  }
  // -f waives only this look at the contents; the refusals above hold with it as well.
  if (command.force || HoldsCleanPatchFile(name)) return 0;
  return RefuseAndUndo(set, name, "holds something other than a patch file; give another name, "
                                  "or -f to replace it");
}

// What a name holds goes aside, under a temporary name of its own.
int SetAside(PatchSet& set, std::size_t i, const char* name, unsigned& number) {
  if (WhatIsAt(name) == NameHolds::kNothing) return 0;
  Name aside{};
  // The new empty file claims the name, and the rename below then replaces it.
  if (!NewTemporaryFile(set, number, aside)) {
    return RefuseAndUndo(set, name, "cannot be replaced: no temporary name in its folder",
                         SystemReason());
  }
  if (!RenameOver(name, aside.data())) {
    // Taken before RemoveFile, whose own system calls could change the reason.
    const std::string_view why = SystemReason();
    RemoveFile(aside.data());
    return RefuseAndUndo(set, name, "cannot be replaced", why);
  }
  // Recorded only once the rename has succeeded, so that UndoNames never gives a name the empty
  // placeholder back.
  set.aside[i] = number++;
  set.setAside[i] = true;
  return 0;
}

}  // namespace

bool PatchName(const PatchNames& names, std::size_t index, Name& name) {
  std::string_view base = names.given;
  std::string_view extension;
  if (names.count > 1) {
    // The extension is cut first, while base is still the whole name.
    extension = Part(base, NumberAt(base));
    base = Part(base, 0, NumberAt(base));
  }
  NumberDigits digits{};
  const std::string_view number =
      names.count > 1 ? NumberText(static_cast<std::int64_t>(index + 1), 10, digits) : "";
  return JoinName({base, number, extension}, name);
}

// The set keeps views into given, so its characters must outlive the set. Old entries in temporary
// and aside may stay: written and setAside tell which ones count.
void StartSet(PatchSet& set, std::string_view given) {
  set.given = given;
  set.folder = Part(given, 0, FolderLength(given));
  set.written = set.placed = 0;
  set.setAside = {};
}

// MKP00000.TMP, MKP00001.TMP, ... in the patch name's folder. The number
// never begins with a 0, and a patch name that begins with MKP, in any
// case, has temporary names that begin with MKQ.
void TemporaryName(const PatchSet& set, unsigned number, Name& name) {
  NumberDigits digits{};
  const std::string_view text = NumberText(number, 10, digits);
  const std::string_view last = Part(set.given, FolderLength(set.given));
  const std::string_view prefix = SameLetters(Part(last, 0, 3), "MKP") ? "MKQ" : "MKP";
  // Number 42 has two digits, so three zeros go before it: MKP00042.TMP.
  JoinName({set.folder, prefix, Part("00000", text.size()), text, ".TMP"}, name);
}

FilePtr NewPatchFile(PatchSet& set, Name& name) {
  unsigned number = set.written == 0 ? 0 : set.temporary[set.written - 1] + 1;
  DeferInterrupts();
  FilePtr file = NewTemporaryFile(set, number, name);
  // The number is stored in the slot that written then comes to cover; the set must hold fewer
  // than kMostPatches files on entry.
  if (file) set.temporary[set.written++] = number;
  AllowInterrupts();
  return file;
}

void UndoNames(PatchSet& set) {
  const PatchNames names{set.given, set.written};
  Name name{};
  Name temporary{};
  for (std::size_t i = 0; i < set.written; ++i) {
    const bool named = PatchName(names, i, name);
    // RenameAll places files in order, so those below placed have their final names and the rest
    // their temporary ones. If the third of three fails, placed is 2: two final names and one
    // temporary name are removed.
    if (i < set.placed) {
      if (named) RemoveFile(name.data());
    } else {
      TemporaryName(set, set.temporary[i], temporary);
      RemoveFile(temporary.data());
    }
    // Comes after the removal above, so the old file returns to a name that is free again.
    if (set.setAside[i]) {
      TemporaryName(set, set.aside[i], temporary);
      if (named) RenameOver(temporary.data(), name.data());
      set.setAside[i] = false;
    }
  }
  // With nothing counted, a second undo does nothing.
  set.written = set.placed = 0;
}

int RefuseAndUndo(PatchSet& set, std::string_view name, std::string_view reason,
                  std::string_view why) {
  UndoNames(set);
  return Refuse(name, reason, why);
}

void RemoveTemporaryFiles(const void* self) {
  const PatchSet& set = *static_cast<const PatchSet*>(self);
  Name name{};
  for (std::size_t i = 0; i < set.written; ++i) {
    TemporaryName(set, set.temporary[i], name);
    RemoveFile(name.data());
  }
}

int RefuseUnsafeNames(PatchSet& set, const MakerCommand& command) {
  // The count decides the names, so every patch file must be written before this: one gives
  // FIX.PAT, two give FIX1.PAT and FIX2.PAT.
  const PatchNames names{set.given, set.written};
  Name name{};
  for (std::size_t i = 0; i < set.written; ++i) {
    if (!PatchName(names, i, name)) return RefuseAndUndo(set, set.given, "is too long");
    if (!NameFits(name.data())) {
      return RefuseAndUndo(set, name.data(), "is too long a name for this system");
    }
    if (const int status = RefuseReplacing(set, command, name.data()); status != 0) return status;
  }
  return 0;
}

int RenameAll(PatchSet& set) {
  // From here the interrupt cleanup would no longer do: it knows neither final names nor files set
  // aside.
  HoldInterrupts();
  const PatchNames names{set.given, set.written};
  Name from{};
  Name to{};
  // Needs at least one written file. The search for aside names starts past the set's own: after
  // 0, 1 and 2 it starts at 3.
  unsigned number = set.temporary[set.written - 1] + 1;
  // Every old file is moved before any new one is placed, so a failure here finds placed still 0.
  for (std::size_t i = 0; i < set.written; ++i) {
    if (!PatchName(names, i, to)) return RefuseAndUndo(set, set.given, "is too long");
    if (const int status = SetAside(set, i, to.data(), number); status != 0) return status;
  }
  for (std::size_t i = 0; i < set.written; ++i) {
    TemporaryName(set, set.temporary[i], from);
    PatchName(names, i, to);
    if (!RenameOver(from.data(), to.data())) {
      return RefuseAndUndo(set, to.data(), "cannot be written", SystemReason());
    }
    // Counted one by one, so that a failure at the next file undoes exactly the renames made.
    ++set.placed;
  }
  // Nothing can be refused any more, so the old contents may go. The counts stay as they are: an
  // UndoNames after this would remove the finished patch files.
  for (std::size_t i = 0; i < set.written; ++i) {
    if (!set.setAside[i]) continue;
    TemporaryName(set, set.aside[i], from);
    RemoveFile(from.data());
    set.setAside[i] = false;
  }
  return 0;
}
