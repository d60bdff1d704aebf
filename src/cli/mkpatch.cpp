// mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...]:
// writes the patch files that turn each original into its modified file,
// each checked by the applier's own code before any is written.
// mkpatch --check <patchname> [<target> ...]: what a patch file will do
// (check_report.cpp). The core only says what happened; the drivers print
// every report.

#include "cli/mkpatch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "apply/description.hpp"
#include "cli/check_report.hpp"
#include "cli/messages.hpp"
#include "common/blocks.hpp"
#include "make/maker.hpp"
#include "make/patch_names.hpp"
#include "make/plan.hpp"
#include "make/verify.hpp"
#include "platform/platform.hpp"

namespace {

// A pattern further than this before its patch is named: what lies between
// may differ in length in another version (a file system's blocks).
constexpr std::int32_t kFarOffset = 4096;

// Everything a run of the maker holds, too large for a small stack.
struct MakerRun {
  MakerCommand command;
  PatchSet set;
  // The files compared, closed by CloseInputs: a static object with a
  // destructor would need exit-time support that a small run-time lacks.
  std::array<Version, kMostVersions> versions;
  MakeState making;
  // Where the build has room for it, the plan that sweeps every file once.
  std::conditional_t<kMakerPlans, MakePlan, std::monostate> plan;
  VerifyState verifying;
  MadePatch made;
  std::array<std::array<std::int64_t, kMostVersions>, kMostPatches> found{};
  std::array<bool, kMostPatches> patchesAgain{};
  // Where a pattern no window could replace is found again (-1: nowhere),
  // and in which version; each patch's offset.
  std::array<std::int64_t, kMostPatches> foundAgainAt{};
  std::array<std::uint8_t, kMostPatches> foundAgainIn{};
  std::array<std::int32_t, kMostPatches> offsets{};
  std::array<bool, kMostPatches> foundAfterSet{};
  // The set's id so far, and each file's three lines' length, after which
  // its record goes once the set is whole.
  SetId setId;
  std::array<std::uint16_t, kMakerRecordsSets ? kMostPatches : 1> textLength{};
  // The checksum word the patches leave in each version, and its own.
  std::array<std::uint16_t, kMostVersions> wordWritten{};
  std::array<std::uint16_t, kMostVersions> wordOwn{};
  ProgressLine progress;
};

// The command line, or nothing where it is not one of the maker's.
std::optional<MakerCommand> ParseCommand(std::span<char* const> words) {
  MakerCommand command;
  words = words.subspan(std::min<std::size_t>(words.size(), 1));
  const std::string_view option = words.empty() ? "" : words[0];
  command.force = option == "-f" || option == "--force";
  command.words = words.subspan(command.force ? 1 : 0);
  if (command.words.size() < 3 || command.words.size() % 2 == 0) return std::nullopt;
  command.versions = (command.words.size() - 1) / 2;
  if (command.versions > kMostVersions) return std::nullopt;
  return command;
}

// A refusal once the run has written patch files: they go, and the names
// are put back, before it is said.
int RefuseAndUndo(PatchSet& set, std::string_view name, std::string_view reason,
                  std::string_view why = {}) {
  KeptReason kept;
  KeepReason(why, kept);
  UndoNames(set);
  return Refuse(name, reason, ReasonOf(kept));
}

std::string_view NamesRefusalText(NamesRefusal refusal) {
  switch (refusal) {
    case NamesRefusal::kTooLong: return "is too long";
    case NamesRefusal::kTooLongHere: return "is too long a name for this system";
    case NamesRefusal::kIsAnInput: return " too; the patch files need a name of their own";
    // Builds without the lock, or without old files kept in place, never
    // give these, and have no room for their words.
    case NamesRefusal::kIsTheLock:
      return kMakerLocks ? "is the name of mkpatch's lock in its folder; the patch files need "
                           "a name of their own"
                         : "";
    case NamesRefusal::kNotAName: return "cannot be a file's name here";
    case NamesRefusal::kNotAFile:
      return "is a folder, a link, a pipe or a device, which mkpatch never replaces";
    case NamesRefusal::kNotAPatchFile:
      return "holds something other than a patch file; give another name, or -f to replace it";
    case NamesRefusal::kNoTemporaryName:
      return "cannot be replaced: no temporary name in its folder";
    case NamesRefusal::kNotReplaced: return "cannot be replaced";
    case NamesRefusal::kNoCopyKept:
      return kMakerKeepsOldInPlace ? "cannot be replaced: no copy of it can be kept meanwhile" : "";
    case NamesRefusal::kNotWritten: return "cannot be written";
  }
  return "";
}

// What stopped the names, which are undone already.
int RefuseNames(const PatchSet& set) {
  const NamesRefused& refused = set.refused;
  Name numbered{};
  StartMessage(RefusedName(refused, numbered));
  if (refused.refusal == NamesRefusal::kIsAnInput) {
    Print("is ", stderr);
    PrintRole(refused.version, refused.modified);
  }
  Print(NamesRefusalText(refused.refusal), stderr);
  return EndMessage(ReasonOf(refused.why));
}

// The new byte of a change, or `none` where the change has ended.
void PrintNewByte(std::optional<unsigned char> byte, std::string_view none) {
  if (byte) {
    PrintByte(*byte);
  } else {
    Print(none, stderr);
  }
}

int VersionsDiffer(MakerRun& run, const MakeOutcome& outcome) {
  const ChangesDiffer& d = outcome.differ;
  const std::size_t v = outcome.version;
  UndoNames(run.set);
  StartMessage(run.command.Modified(v));
  Print("makes another change than ", stderr);
  PrintName(run.command.Modified(0), stderr);
  Print(": ", stderr);
  Print("at offset ", stderr);
  PrintNumber(d.at, 16, stderr);
  Print(" it has ", stderr);
  PrintNewByte(d.byte, "no change");
  Print(", where ", stderr);
  PrintName(run.command.Modified(0), stderr);
  Print(" at offset ", stderr);
  PrintNumber(d.firstAt, 16, stderr);
  Print(" has ", stderr);
  PrintNewByte(d.firstByte, "none");
  Print("; every pair must make the same change", stderr);
  if (d.looksSwapped) {
    Print(" (", stderr);
    PrintName(run.command.Original(v), stderr);
    Print(" holds the new bytes there: were the two given the wrong way round?)", stderr);
  }
  return EndMessage();
}

int NoPattern(MakerRun& run, const MakeOutcome& outcome) {
  UndoNames(run.set);
  StartMessage(run.command.Modified(0));
  Print("holds a change at offset ", stderr);
  PrintNumber(outcome.at, 16, stderr);
  Print(run.command.versions > 1
            ? " that no pattern places in every version: no 8 to 100 bytes before or "
              "around it are first found at their own place in each, with the same first "
              "byte; make a patch for each version on its own"
            : " that no pattern places within 32 bits of an offset",
        stderr);
  return EndMessage();
}

// More changes than a run makes patch files for: how many, the limit, and
// where bytes were moved, which no patch of this kind can follow.
int TooMany(MakerRun& run, const MakeOutcome& outcome) {
  UndoNames(run.set);
  StartMessage(run.command.Modified(0));
  Print(outcome.countStopped ? "holds more than " : "holds ", stderr);
  PrintNumber(outcome.changes, 10, stderr);
  Print(" changes, and one run writes at most ", stderr);
  PrintNumber(static_cast<std::int64_t>(kMostPatches), 10, stderr);
  Print(" patch files", stderr);
  if (const std::optional<Moved>& moved = outcome.moved; kMakerFindsMoves && moved) {
    Print(": the original's bytes from offset ", stderr);
    PrintNumber(moved->from, 16, stderr);
    Print(" on lie ", stderr);
    PrintNumber(moved->by < 0 ? -moved->by : moved->by, 10, stderr);
    Print(moved->by > 0 ? " bytes further on in it (bytes inserted there)"
                        : " bytes further back in it (bytes taken out there)",
          stderr);
    Print("; a patch writes bytes in place and cannot move them", stderr);
  }
  return EndMessage();
}

int MakeFailed(MakerRun& run, const MakeOutcome& outcome) {
  const std::size_t v = outcome.version;
  switch (*outcome.failure) {
    case MakeFailure::kUnreadable:
      return RefuseAndUndo(run.set,
                           outcome.side == Side::kModified ? run.command.Modified(v)
                                                           : run.command.Original(v),
                           "cannot be read", SystemReason());
    case MakeFailure::kShorter:
      return RefuseAndUndo(run.set, run.command.Modified(v),
                           "is shorter than its original; a patch cannot shorten a file "
                           "(were the two given the wrong way round?)");
    case MakeFailure::kVersionsDiffer: return VersionsDiffer(run, outcome);
    case MakeFailure::kTooShort:
      return RefuseAndUndo(run.set, run.command.Original(v),
                           "is too short to patch: patch needs the checksum word at offset 18");
    case MakeFailure::kSignatureChanged:
      return RefuseAndUndo(run.set, run.command.Modified(v),
                           "adds or removes the DOS executable signature (MZ or ZM) at "
                           "offset 0 and changes more: patch would treat the checksum word "
                           "of the later patches otherwise; make the change at offset 0 a "
                           "patch of its own");
    case MakeFailure::kNoPattern: return NoPattern(run, outcome);
    case MakeFailure::kTooManyChanges: return TooMany(run, outcome);
  }
  return 1;
}

std::string_view VerifyFailureText(VerifyFailure failure) {
  switch (failure) {
    case VerifyFailure::kUnusable: return "would not be read by patch";
    case VerifyFailure::kMissing: return "would not find its pattern";
    case VerifyFailure::kWrongPlace: return "would find its pattern first at another place";
    case VerifyFailure::kRefused: return "would be refused by patch";
    case VerifyFailure::kWrongBytes: return "would not give the modified file";
    case VerifyFailure::kWordSum: return "would not keep the word sum";
    case VerifyFailure::kWrongLength: return "would not give the modified file's length";
  }
  return "";
}

int VerifyFailed(MakerRun& run, const VerifyOutcome& outcome) {
  Print("mkpatch: check failed for ", stderr);
  PrintName(run.command.Original(outcome.version), stderr);
  Print("\n", stderr);
  return RefuseAndUndo(run.set, run.command.PatchName(), VerifyFailureText(*outcome.failure));
}

// Writes the made patch under a new temporary name, then reads it back as
// patch would and applies it to the check's images.
int WriteAndVerify(MakerRun& run) {
  std::array<char, kPatchFileTextBytes> text{};
  const MadePatch& made = run.made;
  const std::size_t length =
      PatchFileText(std::span(made.pattern).first(made.patternLength), made.offset,
                    std::span(made.bytes).first(made.length), text);
  Name name{};
  FilePtr file = NewPatchFile(run.set, name);
  if (!file) {
    return RefuseAndUndo(run.set, run.command.PatchName(), "cannot be written in its folder",
                         SystemReason());
  }
  // Synced with the others once all are written (SyncPatchFiles).
  const bool wrote = std::fwrite(text.data(), 1, length, file.get()) == length &&
                     std::fflush(file.get()) == 0;
  const std::string_view why = wrote ? "" : SystemReason();
  if (std::fclose(file.release()) != 0 || !wrote) {
    return RefuseAndUndo(run.set, run.command.PatchName(), "cannot be written",
                         why.empty() ? SystemReason() : why);
  }
  FilePtr back = OpenToRead(name.data());
  if (!back) {
    return RefuseAndUndo(run.set, run.command.PatchName(), "cannot be read back", SystemReason());
  }
  const VerifyOutcome checked =
      VerifyPatchFile(run.verifying, back.get(), run.made, run.found[run.set.written - 1]);
  if (checked.failure) return VerifyFailed(run, checked);
  run.patchesAgain[run.set.written - 1] = run.made.patchesAgain;
  const std::size_t i = run.set.written - 1;
  const std::optional<MadePatch::Again>& again = run.made.foundAgainAt;
  run.foundAgainAt[i] = again ? again->at : -1;
  run.foundAgainIn[i] = static_cast<std::uint8_t>(again ? again->version : 0);
  run.offsets[i] = run.made.offset;
  if constexpr (kMakerRecordsSets) run.setId = SetIdWith(run.setId, std::span(text).first(length));
  if constexpr (kMakerRecordsSets) run.textLength[i] = static_cast<std::uint16_t>(length);
  return 0;
}

// Each patch file's pattern looked for in the files the whole set gives: a
// set run twice must find nothing the second time.
int FindAfterSet(MakerRun& run) {
  if constexpr (kMakerPlans) {
    const VerifyOutcome searched = FinishSearching(run.verifying, run.foundAfterSet);
    return searched.failure ? VerifyFailed(run, searched) : 0;
  }
  Name name{};
  for (std::size_t i = 0; i < run.set.written; ++i) {
    TemporaryName(run.set, run.set.temporary[i], name);
    const FilePtr file = OpenToRead(name.data());
    if (!file) {
      return RefuseAndUndo(run.set, run.command.PatchName(), "cannot be read back",
                           SystemReason());
    }
    run.foundAfterSet[i] = FoundAfterSet(run.verifying, file.get());
  }
  return 0;
}

// Adds the set's record to patch file i, as written under its temporary
// name, and syncs it. The record goes after the three lines, so that doing
// it again gives the same file.
bool RecordAndSync(const MakerRun& run, std::size_t i) {
  Name name{};
  TemporaryName(run.set, run.set.temporary[i], name);
  const FilePtr file = OpenTarget(name.data());
  if constexpr (!kMakerRecordsSets) return file && SyncFile(file.get());
  std::array<char, kSetRecordBytes> record{};
  const std::size_t length = SetRecordText(
      {run.setId, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(run.set.written)},
      record);
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(record.data()), length);
  return file && WriteAt(file.get(), run.textLength[i], bytes) && SyncFile(file.get());
}

// Every patch file on the disk before any is named. Most of a sync is the
// wait for the disk, so they are synced many at a time where the build
// has threads. A failed sync is never tried again: after a failed
// writeback a system may report the next sync as a success, with the data
// lost.
int SyncPatchFiles(MakerRun& run) {
  constexpr std::size_t kSyncThreads = 64;
  const std::size_t threads = std::min(kSyncThreads, run.set.written);
  std::atomic<bool> failed{false};
  // The first failure's reason, read on the thread that met it.
  KeptReason why;
  // An interrupt waits the few milliseconds until every thread has ended,
  // and then ends the run as anywhere else.
  DeferInterrupts();
  ForEachOnThreads(threads, kSyncThreads, run.set.written, [&](std::uint64_t i) {
    if (!RecordAndSync(run, static_cast<std::size_t>(i)) && !failed.exchange(true)) {
      KeepReason(SystemReason(), why);
    }
  });
  AllowInterrupts();
  if (!failed.load()) return 0;
  return RefuseAndUndo(run.set, run.command.PatchName(), "cannot be written", ReasonOf(why));
}

void PrintPatchFile(const MakerRun& run, std::size_t i) {
  const PatchNames names{run.command.PatchName(), run.set.written};
  Name name{};
  PatchName(names, i, name);
  PrintName(name.data());
  Print(":\n");
  if (FilePtr file = OpenToRead(name.data())) {
    std::array<char, kPatchFileTextBytes> text{};
    Print({text.data(), std::fread(text.data(), 1, text.size(), file.get())});
  }
  for (std::size_t v = 0; v < run.command.versions; ++v) {
    Print("  Pattern found at offset ");
    PrintNumber(run.found[i][v], 16);
    Print(" in ");
    PrintName(run.command.Original(v));
    Print("; checked: patched, it gives ");
    PrintName(run.command.Modified(v));
    Print(".\n");
  }
  if (run.foundAgainAt[i] >= 0) {
    Print("  Warning: no window tried around the change or before it is found only once\n"
          "  in every original; this pattern is found again at offset ");
    PrintNumber(run.foundAgainAt[i], 16);
    Print(" in\n  ");
    PrintName(run.command.Original(run.foundAgainIn[i]));
    Print(", so in another version this patch may find another place.\n");
  }
  if (run.offsets[i] > kFarOffset) {
    Print("  Warning: the pattern lies ");
    PrintNumber(run.offsets[i], 10);
    Print(" bytes before the patch; in another version whose bytes between\n"
          "  are longer or shorter, this patch would write at another place.\n");
  }
  if (run.patchesAgain[i]) {
    Print(
        "  Warning: the pattern holds no byte that the patch changes; run again on the\n"
        "  patched file, this patch would patch again.\n");
  } else if (run.foundAfterSet[i]) {
    Print(
        "  Warning: the pattern is found in the file the whole set gives; run again\n"
        "  after the set, this patch would patch again.\n");
  }
}

// Numbered patch files beyond this run's, left by an earlier one: a user
// applying the set would apply them too.
void WarnOfOlderFiles(const MakerRun& run) {
  const PatchNames numbered{run.command.PatchName(), 2};
  Name name{};
  for (std::size_t i = run.set.written > 1 ? run.set.written : 0; i < kMostPatches; ++i) {
    if (!PatchName(numbered, i, name) || WhatIsAt(name.data()) == NameHolds::kNothing) return;
    Print("Warning: ");
    PrintName(name.data());
    Print(" is not part of this set, yet lies beside it; remove it before the set is\n"
          "applied.\n");
  }
}

// Temporary files the run could not remove: they would otherwise lie in
// the folder unexplained.
void WarnOfLeftFiles(const PatchSet& set, std::FILE* stream) {
  if (!kMakerNamesLeftFiles || set.leftCount == 0) return;
  Name name{};
  TemporaryName(set, set.firstLeft, name);
  Print("Warning: ", stream);
  PrintName(name.data(), stream);
  if (set.leftCount > 1) {
    Print(" and ", stream);
    PrintNumber(static_cast<std::int64_t>(set.leftCount - 1), 10, stream);
    Print(set.leftCount == 2 ? " other temporary file of this run"
                             : " other temporary files of this run",
          stream);
  } else {
    Print(", a temporary file of this run,", stream);
  }
  Print(" could not be removed (", stream);
  Print(set.leftWhy.data(), stream);
  Print(set.leftCount == 1 ? "); remove it.\n" : "); remove them.\n", stream);
}

// Files under temporary names that were there before the run, which it
// passed by: most likely what a run that was killed left.
void WarnOfTakenNames(const PatchSet& set) {
  if (!kMakerNamesLeftFiles || set.takenCount == 0) return;
  Name name{};
  TemporaryName(set, set.firstTaken, name);
  Print("Warning: ");
  PrintName(name.data());
  if (set.takenCount > 1) {
    Print(" and ");
    PrintNumber(static_cast<std::int64_t>(set.takenCount - 1), 10);
    Print(set.takenCount == 2 ? " other file" : " other files");
  }
  Print(" have the names of mkpatch's\n"
        "temporary files: this run left them alone, and a run that was stopped may\n"
        "have left them.\n");
}

void PrintReport(const MakerRun& run) {
  for (std::size_t i = 0; i < run.set.written; ++i) PrintPatchFile(run, i);
  for (std::size_t v = 0; v < run.command.versions; ++v) {
    if (run.wordWritten[v] == run.wordOwn[v]) continue;
    Print("Note: ");
    PrintName(run.command.Modified(v));
    Print(" holds the checksum word ");
    PrintWord(run.wordOwn[v]);
    Print(" at offset 18; patch writes ");
    PrintWord(run.wordWritten[v]);
    Print(" there,\nwhich keeps the word sum of ");
    PrintName(run.command.Original(v));
    Print(".\n");
  }
  WarnOfOlderFiles(run);
  WarnOfTakenNames(run.set);
  WarnOfLeftFiles(run.set, stdout);
  PrintNumber(static_cast<std::int64_t>(run.set.written), 10);
  Print(run.set.written == 1 ? " patch file written; apply it with: patch FILE "
                             : " patch files written; apply them as one with: patchset FILE ");
  PrintName(run.command.PatchName());
  Print("\n");
}

// Opens one of the files compared, which must hold its bytes at positions.
int OpenInput(const MakerRun& run, std::size_t v, bool modified, std::FILE*& input) {
  const std::string_view name = modified ? run.command.Modified(v) : run.command.Original(v);
  input = OpenToRead(name.data()).release();
  if (!input) {
    const std::string_view why = SystemReason();
    StartMessage(name);
    PrintRole(v, modified);
    Print(" cannot be read", stderr);
    EndMessage(why);
    // The patch name given first is the usual slip.
    if (v == 0 && !modified && WhatIsAt(run.command.PatchName().data()) == NameHolds::kFile) {
      Print("(the patch name comes last: mkpatch <original> <modified> <patchname>)\n", stderr);
    }
    return 1;
  }
  if (!HoldsBytesAtPositions(input)) {
    return Refuse(name, "is a pipe or a device, not a file: mkpatch compares files");
  }
  // A patch file among the files compared: the words in the wrong order.
  if (IsPatchFile(name.data())) {
    return Refuse(name, "is a patch file: mkpatch <original> <modified> <patchname>");
  }
  return 0;
}

int OpenInputs(MakerRun& run) {
  for (std::size_t v = 0; v < run.command.versions; ++v) {
    Version& files = run.versions[v];
    if (const int status = OpenInput(run, v, false, files.original); status != 0) return status;
    if (const int status = OpenInput(run, v, true, files.modified); status != 0) return status;
  }
  return 0;
}

void CloseInputs(MakerRun& run) {
  for (Version& files : run.versions) {
    for (std::FILE** input : {&files.original, &files.modified}) {
      if (*input != nullptr) std::fclose(*input);
      *input = nullptr;
    }
  }
}

int MakeEveryPatch(MakerRun& run) {
  for (;;) {
    const MakeOutcome next = MakeNextPatch(run.making, run.made);
    if (next.failure) return MakeFailed(run, next);
    if (next.done) return 0;
    if (run.set.written == kMostPatches) {
      return MakeFailed(run, TooManyChanges(run.making, kMostPatches + 1));
    }
    if (const int status = WriteAndVerify(run); status != 0) return status;
    ShowProgress(run.progress, run.set.written, run.making.next[0], run.making.modifiedLength[0]);
  }
}

int MakePatchFiles(MakerRun& run) {
  if (const int status = OpenInputs(run); status != 0) return status;
  const std::span<const Version> versions(run.versions.data(), run.command.versions);
  if (const MakeOutcome start = StartMaking(run.making, versions); start.failure) {
    return MakeFailed(run, start);
  }
  StartVerifying(run.verifying, versions, run.making.threads);
  const int made = MakeEveryPatch(run);
  EndProgress(run.progress);
  if (made != 0) return made;
  if (run.set.written == 0) {
    return Refuse(run.command.Modified(0), run.making.wordChanged
                                   ? "differs from its original only in the checksum word: "
                                     "nothing to patch"
                                   : "is the same as its original: nothing to patch");
  }
  if (const VerifyOutcome end = FinishVerifying(run.verifying, run.wordWritten, run.wordOwn);
      end.failure) {
    return VerifyFailed(run, end);
  }
  if (const int status = FindAfterSet(run); status != 0) return status;
  if (!NamesAreSafe(run.set, run.command)) return RefuseNames(run.set);
  if (const int status = SyncPatchFiles(run); status != 0) return status;
  if (!RenameAll(run.set)) return RefuseNames(run.set);
  PrintReport(run);
  return 0;
}


// The plan for the maker's state, where the build has one. It is not
// cleared: it is a megabyte, and each run sets afresh what it reads of it
// (PlanChanges), so that a run touches only the pages it uses.
template <typename Plan>
void UsePlan(MakeState& making, Plan& plan) {
  if constexpr (std::is_same_v<Plan, MakePlan>) making.plan = &plan;
}

// A new run in the same place as the last: what the last one left is
// forgotten, its files closed.
void StartRun(MakerRun& run, const MakerCommand& command) {
  CloseInputs(run);
  std::construct_at(&run.making);
  UsePlan(run.making, run.plan);
  run.command = command;
  StartSet(run.set, command.PatchName());
  run.foundAfterSet = {};
  run.setId = kSetIdStart;
  StartProgress(run.progress);
}

// A lock that cannot be taken: the folder cannot be written, or the lock's
// file is one this user cannot open (another user's run left it).
int RefuseLock(const PatchSet& set, std::string_view patchName) {
  const std::string_view why = SystemReason();
  Name lock{};
  LockName(set, lock);
  if (WhatIsAt(lock.data()) == NameHolds::kNothing) {
    return Refuse(patchName, "cannot be written in its folder", why);
  }
  return Refuse(lock.data(), "cannot be opened as the lock of its folder; remove it once no "
                             "mkpatch run is writing there", why);
}

// One run at a time changes a folder's patch names; a second one waits,
// or is refused where the host cannot wait.
int LockPatchNames(MakerRun& run) {
  if constexpr (!kMakerLocks) return 0;
  const std::string_view name = run.command.PatchName();
  LockTaken taken = LockSet(run.set, false);
  if (taken == LockTaken::kBusy) {
    StartMessage(name);
    Print("another mkpatch run is writing patch files in its folder; waiting for it to end",
          stderr);
    EndMessage();
    taken = LockSet(run.set, true);
  }
  switch (taken) {
    case LockTaken::kTaken: return 0;
    case LockTaken::kBusy:
      return Refuse(name, "another mkpatch run is writing patch files in its folder; run "
                          "again once it has ended");
    case LockTaken::kFailed: return RefuseLock(run.set, name);
  }
  return 1;
}

void Unlock(PatchSet& set) {
  if (!kMakerLocks || UnlockSet(set)) return;
  const std::string_view why = SystemReason();
  Name name{};
  LockName(set, name);
  StartMessage(name.data());
  Print("is this run's lock and could not be removed; remove it", stderr);
  EndMessage(why);
}

// A patch name must name a file: an empty one would number the set 1, 2, ...
int RefuseNamelessPatch(std::string_view name) {
  constexpr std::string_view kOrder =
      "; the order is: mkpatch [-f] <original> <modified> <patchname>";
  if (name.empty()) {
    Print("mkpatch: the patch name is empty", stderr);
  } else {
    StartMessage(name);
    Print("names a folder, not a patch file", stderr);
  }
  Print(kOrder, stderr);
  return EndMessage();
}

}  // namespace

int MakerUsage(int status) {
  Print("Usage: mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...]\n");
  if constexpr (kMakerHasChecker) Print("       mkpatch --check <patchname> [<target> ...]\n");
  Print(
      "\n"
      "The first form writes the patch files that turn the original into the modified\n"
      "file, one per change: the name given for one change, numbered before the\n"
      "extension for several (FIX.PAT: FIX1.PAT, FIX2.PAT), which patchset applies as\n"
      "one (patchset FILE FIX.PAT).\n"
      "Further pairs are other versions of the same file with the same change made to\n"
      "them; each patch file is right for every pair. Every patch file is checked, by\n"
      "patch's own code on a copy in memory, before any is written. A patch file\n"
      "replaces only a patch file; -f (--force) lets it replace any regular file.\n");
  if constexpr (kMakerHasChecker) {
    Print(
        "\nThe second form writes nothing: it shows how patch reads the patch file, what in\n"
        "it is likely a mistake, and what it would do to each target given. A set's name,\n"
        "or its patch files one by one before the targets, checks each file on the target\n"
        "as the ones before it leave it, as patchset applies them.\n");
  }
  return status;
}

int RunMaker(std::span<char* const> words) {
  // One run at a time in a process; constant-initialized, so a build
  // without start-up code for objects can hold it.
  constinit static MakerRun run;
  const std::string_view first = words.size() >= 2 ? words[1] : "";
  if (words.size() == 2 && first == "--help") return MakerUsage(0);
  if (words.size() == 2 && first == "--version") return PrintVersion("mkpatch");
  if (first == "--check") {
    CloseInputs(run);
    if (words.size() < 3) return MakerUsage(1);
    if constexpr (!kMakerHasChecker) {
      return Refuse("--check", "is not in this build of mkpatch; run it on another system");
    }
    return RunCheck(words.subspan(2));
  }
  const std::optional<MakerCommand> command = ParseCommand(words);
  if (!command) return MakerUsage(1);
  const std::string_view patchName = command->PatchName();
  if (patchName.empty() || FolderLength(patchName) == patchName.size()) {
    return RefuseNamelessPatch(patchName);
  }
  if (patchName.size() + kNameRoom >= kNameBytes) return Refuse(patchName, "is too long");
  StartRun(run, *command);
  // On a terminal the interrupt's own echo ends the progress line.
  EndRunOnInterrupt(RemoveTemporaryFiles, &run.set,
                    run.progress.onTerminal ? "\nmkpatch: interrupted; no patch file written\n"
                                 : "mkpatch: interrupted; no patch file written\n");
  if (const int status = LockPatchNames(run); status != 0) return status;
  const int status = MakePatchFiles(run);
  CloseInputs(run);
  if (status != 0) WarnOfLeftFiles(run.set, stderr);
  Unlock(run.set);
  return status;
}
