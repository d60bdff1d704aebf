#include "make/patch_names.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "apply/description.hpp"
#include "check/checker.hpp"
#include "common/text.hpp"

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr unsigned kTemporaryNames = 100000;

// A temporary name that some other file holds: the run's numbers only
// grow, so each is met once.
void NoteTaken(PatchSet& set, unsigned number) {
  if (set.takenCount++ == 0) set.firstTaken = number;
}

// A new empty file under the first free temporary name from *number on;
// *number is then its number.
FilePtr NewTemporaryFile(PatchSet& set, unsigned& number, Name& name) {
  for (; number < kTemporaryNames; ++number) {
    TemporaryName(set, number, name);
    bool existed = false;
    FilePtr file = CreateNewFile(name.data(), &existed);
    if (file || !existed) return file;
    NoteTaken(set, number);
  }
  return nullptr;
}

// Names are undone before any refusal, and the refusal noted for the
// driver; gives false.
bool Refused(PatchSet& set, NamesRefusal refusal, std::size_t index, std::string_view why = {}) {
  NamesRefused& refused = set.refused;
  refused.refusal = refusal;
  refused.names = {set.given, set.written};
  refused.numbered = index == NamesRefused::kGivenName ? 0 : index + 1;
  KeepReason(why, refused.why);
  UndoNames(set);
  return false;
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

// What patch name i may replace, judged on its own.
bool MayReplace(PatchSet& set, const MakerCommand& command, std::size_t i, const char* name) {
  for (std::size_t v = 0; v < command.versions; ++v) {
    for (const bool modified : {false, true}) {
      const std::string_view input = modified ? command.Modified(v) : command.Original(v);
      if (!IsSameFile(name, input.data())) continue;
      set.refused.version = v;
      set.refused.modified = modified;
      return Refused(set, NamesRefusal::kIsAnInput, i);
    }
  }
  if (kMakerLocks && SameLetters(Part(name, FolderLength(name)), kLockName)) {
    return Refused(set, NamesRefusal::kIsTheLock, i);
  }
  switch (WhatIsAt(name)) {
    case NameHolds::kNothing: return true;
    case NameHolds::kUnusable: return Refused(set, NamesRefusal::kNotAName, i, SystemReason());
    case NameHolds::kOther: return Refused(set, NamesRefusal::kNotAFile, i);
    case NameHolds::kFile: break;
  }
  return command.force || HoldsCleanPatchFile(name) ||
         Refused(set, NamesRefusal::kNotAPatchFile, i);
}

// A second link to `name` under the first free temporary name from
// *number on; false where the file system has none to give.
bool LinkAside(PatchSet& set, const char* name, unsigned& number, Name& aside) {
  for (; number < kTemporaryNames; ++number) {
    TemporaryName(set, number, aside);
    switch (LinkFile(name, aside.data())) {
      case Linked::kLinked: return true;
      case Linked::kTaken: NoteTaken(set, number); break;
      case Linked::kNone: return false;
    }
  }
  return false;
}

// `name`'s bytes into the new file `copy`, synced, since the copy may come
// to stand for the name.
bool CopyInto(const char* name, std::FILE* copy) {
  const FilePtr from = OpenToRead(name);
  const std::optional<std::int64_t> length = from ? FileLength(from.get()) : std::nullopt;
  if (!length) return false;
  std::array<unsigned char, 512> bytes{};
  for (std::int64_t at = 0; at < *length;) {
    const std::size_t got = ReadAt(from.get(), at, bytes);
    if (got == 0 || std::fwrite(bytes.data(), 1, got, copy) != got) return false;
    at += static_cast<std::int64_t>(got);
  }
  return std::fflush(copy) == 0 && SyncFile(copy);
}

// What a name holds moves aside to a temporary name, where the build keeps
// no old file in place.
[[maybe_unused]] bool MoveAside(PatchSet& set, std::size_t i, const char* name, unsigned& number) {
  Name aside{};
  if (!NewTemporaryFile(set, number, aside)) {
    return Refused(set, NamesRefusal::kNoTemporaryName, i, SystemReason());
  }
  if (!RenameOver(name, aside.data())) {
    const std::string_view why = SystemReason();
    RemoveFile(aside.data());
    return Refused(set, NamesRefusal::kNotReplaced, i, why);
  }
  set.kept[i] = number++;
  set.keeps[i] = true;
  return true;
}

// What a name holds is kept under a temporary name as well, for the undo:
// by a second link where the file system has links, else by a copy.
bool KeepOld(PatchSet& set, std::size_t i, const char* name, unsigned& number) {
  if (WhatIsAt(name) != NameHolds::kFile) return true;
  if constexpr (!kMakerKeepsOldInPlace) return MoveAside(set, i, name, number);
  Name aside{};
  const bool linked = LinkAside(set, name, number, aside);
  FilePtr copy = linked ? nullptr : NewTemporaryFile(set, number, aside);
  if (!linked && !copy) return Refused(set, NamesRefusal::kNoTemporaryName, i, SystemReason());
  set.kept[i] = number++;
  set.keeps[i] = true;
  if (linked) return true;
  const bool copied = CopyInto(name, copy.get());
  const std::string_view why = copied ? "" : SystemReason();
  if (std::fclose(copy.release()) != 0 || !copied) {
    return Refused(set, NamesRefusal::kNoCopyKept, i, why.empty() ? SystemReason() : why);
  }
  return true;
}

}  // namespace

void KeepReason(std::string_view why, KeptReason& kept) {
  kept.constant = why;
  if constexpr (!kOneSegment) JoinName({Part(why, 0, kept.text.size() - 1)}, kept.text);
}

std::string_view ReasonOf(const KeptReason& kept) {
  return kOneSegment ? kept.constant : std::string_view(kept.text.data());
}

std::string_view RefusedName(const NamesRefused& refused, Name& name) {
  if (refused.numbered == 0 || !PatchName(refused.names, refused.numbered - 1, name)) {
    return refused.names.given;
  }
  return name.data();
}

void StartSet(PatchSet& set, std::string_view given) {
  set.given = given;
  set.folder = Part(given, 0, FolderLength(given));
  set.written = set.placed = 0;
  set.keeps = {};
  set.held = false;
  set.leftCount = set.takenCount = 0;
}

void LockName(const PatchSet& set, Name& name) { JoinName({set.folder, kLockName}, name); }

LockTaken LockSet(PatchSet& set, bool wait) {
  Name name{};
  LockName(set, name);
  FilePtr lock;
  const LockTaken taken = TakeLock(name.data(), wait, lock);
  DeferInterrupts();
  set.lock = lock.release();
  AllowInterrupts();
  return taken;
}

// The lock is forgotten before its file goes, so that an interrupt never
// removes the file of the run that takes the lock next.
bool UnlockSet(PatchSet& set) {
  if (!set.held) DeferInterrupts();
  FilePtr lock(set.lock);
  set.lock = nullptr;
  Name name{};
  LockName(set, name);
  const bool removed = ReleaseLock(name.data(), lock);
  if (!set.held) AllowInterrupts();
  return removed;
}

// MKP00000.TMP, MKP00001.TMP, ... in the patch name's folder. The number
// never begins with a 0, and a patch name that begins with MKP, in any
// case, has temporary names that begin with MKQ.
void TemporaryName(const PatchSet& set, unsigned number, Name& name) {
  NumberDigits digits{};
  const std::string_view text = NumberText(number, 10, digits);
  const std::string_view last = Part(set.given, FolderLength(set.given));
  const std::string_view prefix = SameLetters(Part(last, 0, 3), "MKP") ? "MKQ" : "MKP";
  JoinName({set.folder, prefix, Part("00000", text.size()), text, ".TMP"}, name);
}

FilePtr NewPatchFile(PatchSet& set, Name& name) {
  unsigned number = set.written == 0 ? 0 : set.temporary[set.written - 1] + 1;
  DeferInterrupts();
  FilePtr file = NewTemporaryFile(set, number, name);
  if (file) set.temporary[set.written++] = number;
  AllowInterrupts();
  return file;
}

namespace {

// A temporary file that stays, counted for the driver's warning; `why`
// says why.
void Leave(PatchSet& set, unsigned number, std::string_view why) {
  if (!kMakerNamesLeftFiles || set.leftCount++ > 0) return;
  set.firstLeft = number;
  JoinName({Part(why, 0, set.leftWhy.size() - 1)}, set.leftWhy);
}

void RemoveTemporary(PatchSet& set, unsigned number) {
  Name name{};
  TemporaryName(set, number, name);
  if (RemoveFile(name.data()) || !kMakerNamesLeftFiles) return;
  std::array<char, 96> why{};
  JoinName({Part(SystemReason(), 0, why.size() - 1)}, why);
  if (WhatIsAt(name.data()) != NameHolds::kNothing) Leave(set, number, why.data());
}

}  // namespace

void UndoNames(PatchSet& set) {
  const PatchNames names{set.given, set.written};
  Name name{};
  Name kept{};
  for (std::size_t i = 0; i < set.written; ++i) {
    const bool named = PatchName(names, i, name);
    if (i >= set.placed) RemoveTemporary(set, set.temporary[i]);
    // The old file back in one step where the name holds the new one, or
    // where it moved aside; a link or copy beside an unchanged name goes.
    const bool back = named && (i < set.placed || !kMakerKeepsOldInPlace);
    if (set.keeps[i] && !back) RemoveTemporary(set, set.kept[i]);
    if (set.keeps[i] && back) {
      TemporaryName(set, set.kept[i], kept);
      if (!RenameOver(kept.data(), name.data())) Leave(set, set.kept[i], SystemReason());
    } else if (named && i < set.placed) {
      RemoveFile(name.data());
    }
    set.keeps[i] = false;
  }
  if (set.placed > 0) SyncFolder(set.folder);
  set.written = set.placed = 0;
}

void RemoveTemporaryFiles(const void* self) {
  const PatchSet& set = *static_cast<const PatchSet*>(self);
  Name name{};
  for (std::size_t i = 0; i < set.written; ++i) {
    TemporaryName(set, set.temporary[i], name);
    RemoveFile(name.data());
  }
  if (kMakerLocks && set.lock != nullptr) {
    LockName(set, name);
    RemoveFile(name.data());
  }
}

bool NamesAreSafe(PatchSet& set, const MakerCommand& command) {
  const PatchNames names{set.given, set.written};
  Name name{};
  for (std::size_t i = 0; i < set.written; ++i) {
    if (!PatchName(names, i, name)) {
      return Refused(set, NamesRefusal::kTooLong, NamesRefused::kGivenName);
    }
    if (!NameFits(name.data())) return Refused(set, NamesRefusal::kTooLongHere, i);
    if (!MayReplace(set, command, i, name.data())) return false;
  }
  return true;
}

// Every old file is kept before any name changes; then each name takes its
// new file in one rename; then the folder's names go to the device, and only
// then do the kept files go.
bool RenameAll(PatchSet& set) {
  HoldInterrupts();
  set.held = true;
  const PatchNames names{set.given, set.written};
  Name from{};
  Name to{};
  unsigned number = set.temporary[set.written - 1] + 1;
  for (std::size_t i = 0; i < set.written; ++i) {
    if (!PatchName(names, i, to)) {
      return Refused(set, NamesRefusal::kTooLong, NamesRefused::kGivenName);
    }
    if (!KeepOld(set, i, to.data(), number)) return false;
  }
  for (std::size_t i = 0; i < set.written; ++i) {
    TemporaryName(set, set.temporary[i], from);
    PatchName(names, i, to);
    if (!RenameOver(from.data(), to.data())) {
      return Refused(set, NamesRefusal::kNotWritten, i, SystemReason());
    }
    ++set.placed;
  }
  if (!SyncFolder(set.folder)) {
    return Refused(set, NamesRefusal::kNotWritten, NamesRefused::kGivenName, SystemReason());
  }
  for (std::size_t i = 0; i < set.written; ++i) {
    if (set.keeps[i]) RemoveTemporary(set, set.kept[i]);
    set.keeps[i] = false;
  }
  return true;
}
