// mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...]:
// writes the patch files that turn each original into its modified file,
// each checked by the applier's own code before any is written.
// mkpatch --check <patchname> [<target> ...]: what a patch file will do.
// The core only says what happened; this driver prints every report.

#include "mkpatch.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#if !defined(PATCH_MAKER_NO_CHECK)
#include "checker.hpp"
#endif
#include "maker.hpp"
#include "platform.hpp"

namespace {

// Part of a text, clamped to it; substr would throw, which a build without
// exceptions cannot.
std::string_view Part(std::string_view text, std::size_t from,
                      std::size_t count = std::string_view::npos) {
  from = std::min(from, text.size());
  return {text.data() + from, std::min(count, text.size() - from)};
}

void Print(std::string_view text, std::FILE* stream = stdout) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void PrintNumber(std::int64_t value, unsigned base, std::FILE* stream = stdout) {
  NumberDigits digits{};
  Print(NumberText(value, base, digits), stream);
}

void PrintWord(std::uint16_t word) {
  NumberDigits digits{};
  const std::string_view text = NumberText(word, 16, digits);
  Print(Part("0000", text.size()));
  Print(text);
}

// A byte as a patch file writes it, on standard error.
void PrintByte(unsigned char byte) {
  std::array<unsigned char, 2> text{};
  HexText(std::span(&byte, 1), false, text);
  Print({reinterpret_cast<const char*>(text.data()), text.size()}, stderr);
}

// A message on standard error: "mkpatch: NAME: ", what the caller says,
// then the system's reason where one is given, and the line's end.
void StartMessage(std::string_view name) {
  Print("mkpatch: ", stderr);
  PrintName(name, stderr);
  Print(": ", stderr);
}

int EndMessage(std::string_view why = {}) {
  if (!why.empty()) {
    Print(": ", stderr);
    Print(why, stderr);
  }
  Print("\n", stderr);
  return 1;
}

// A refusal: the file it concerns and why.
int Refuse(std::string_view name, std::string_view reason, std::string_view why = {}) {
  StartMessage(name);
  Print(reason, stderr);
  return EndMessage(why);
}

bool SameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The names a run writes: "FIX.PAT" for one patch, "FIX1.PAT", "FIX2.PAT",
// ... for several, the number before the extension.
struct PatchNames {
  std::string_view given;
  std::size_t count = 0;
};

std::size_t FolderLength(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\:");
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// A file name the run makes. DOS takes a command line of 127 characters.
#if !defined(PATCH_MAKER_NAME_BYTES)
#define PATCH_MAKER_NAME_BYTES 1024
#endif
constexpr std::size_t kNameBytes = PATCH_MAKER_NAME_BYTES;
using Name = std::array<char, kNameBytes>;

// The parts one after another, ended by a null; false when they do not fit.
bool JoinName(std::initializer_list<std::string_view> parts, Name& name) {
  std::size_t at = 0;
  for (const std::string_view part : parts) {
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
  return dot != std::string_view::npos && dot > FolderLength(given) ? dot : given.size();
}

// The name of patch `index` (from 0), into `name`; false when it is too long.
bool PatchName(const PatchNames& names, std::size_t index, Name& name) {
  std::string_view base = names.given;
  std::string_view extension;
  if (names.count > 1) {
    extension = Part(base, NumberAt(base));
    base = Part(base, 0, NumberAt(base));
  }
  NumberDigits digits{};
  const std::string_view number =
      names.count > 1 ? NumberText(static_cast<std::int64_t>(index + 1), 10, digits) : "";
  return JoinName({base, number, extension}, name);
}

constexpr unsigned kTemporaryNames = 100000;

// The run's files and what it has written so far; too large for a stack.
// An interrupt's cleanup reads `temporary` and `written`, which change only
// while interrupts are deferred.
struct Run {
  // Closed by CloseInputs: a static object with a destructor would need
  // exit-time support that a small run-time lacks.
  std::array<std::FILE*, 2 * kMostVersions> inputs{};
  std::array<Version, kMostVersions> versions;
  std::size_t versionCount = 0;
  std::span<char* const> words;  // the pairs and the patch name, no options
  bool force = false;             // -f: any regular file at a patch name is replaced
  std::string_view folder;
  std::array<unsigned, kMostPatches> temporary{};  // the numbers of the temporary names
  std::size_t written = 0;
  // While the names change: how many new files have their names, and the
  // temporary names of what the names held before.
  std::size_t placed = 0;
  std::array<unsigned, kMostPatches> aside{};
  std::array<bool, kMostPatches> setAside{};
  std::array<std::array<std::int64_t, kMostVersions>, kMostPatches> found{};
  std::array<bool, kMostPatches> patchesAgain{};
  std::array<bool, kMostPatches> foundAfterSet{};
  // The checksum word the patches leave in each version, and its own.
  std::array<std::uint16_t, kMostVersions> wordWritten{};
  std::array<std::uint16_t, kMostVersions> wordOwn{};
  MadePatch made;
  // A progress line on a terminal: when the run began, and the line's
  // length now.
  bool progress = false;
  std::uint64_t started = 0;
  std::uint64_t lastShown = 0;
  std::size_t progressShown = 0;
};
Run run;

// The maker's state and the checker's findings are never needed at once;
// on a small system they share their memory.
struct Making {
  MakeState making;
  CheckState checking;
};
union Work {
  Work() {}
  Making make;
#if !defined(PATCH_MAKER_NO_CHECK)
  PatchFileFindings check;
#endif
};
Work work;
Making& Maker() { return work.make; }

std::string_view Original(std::size_t v) { return run.words[2 * v + (v > 0 ? 1 : 0)]; }
std::string_view Modified(std::size_t v) { return run.words[1 + 2 * v + (v > 0 ? 1 : 0)]; }
std::string_view GivenPatchName() { return run.words[2]; }

// Patch files are written under temporary names in the patch name's folder
// and take their own names only once every one has been checked: MKP00000.TMP,
// MKP00001.TMP, ... Every name a run writes begins with the patch name's
// first letters, and its number never with a 0; so a patch name that
// begins with MKP, in any case, has temporary names that begin with MKQ,
// and none can ever be one of the run's own names. The folder is part of
// the patch name, whose length RunMaker has checked.
void TemporaryName(unsigned number, Name& name) {
  NumberDigits digits{};
  const std::string_view text = NumberText(number, 10, digits);
  const std::string_view last = Part(GivenPatchName(), FolderLength(GivenPatchName()));
  const std::string_view prefix = SameLetters(Part(last, 0, 3), "MKP") ? "MKQ" : "MKP";
  JoinName({run.folder, prefix, Part("00000", text.size()), text, ".TMP"}, name);
}

// What a file is to the run, for a message: "the original", "the modified
// file", "original 2", ...
void PrintRole(std::size_t v, bool modified) {
  Print(v == 0 ? "the " : "", stderr);
  Print(modified ? "modified file" : "original", stderr);
  if (v > 0) {
    Print(" ", stderr);
    PrintNumber(static_cast<std::int64_t>(v + 1), 10, stderr);
  }
}

// A new empty file under the first free temporary name from *number on;
// *number is then its number.
FilePtr NewTemporaryFile(unsigned& number, Name& name) {
  for (; number < kTemporaryNames; ++number) {
    TemporaryName(number, name);
    bool existed = false;
    FilePtr file = CreateNewFile(name.data(), &existed);
    if (file || !existed) return file;
  }
  return nullptr;
}

// Puts every name back as it was: the new files removed, by whichever name
// they have now, and what a name held before given back to it.
void UndoNames() {
  const PatchNames names{GivenPatchName(), run.written};
  Name name{};
  Name temporary{};
  for (std::size_t i = 0; i < run.written; ++i) {
    const bool named = PatchName(names, i, name);
    if (i < run.placed) {
      if (named) RemoveFile(name.data());
    } else {
      TemporaryName(run.temporary[i], temporary);
      RemoveFile(temporary.data());
    }
    if (run.setAside[i]) {
      TemporaryName(run.aside[i], temporary);
      if (named) RenameOver(temporary.data(), name.data());
      run.setAside[i] = false;
    }
  }
  run.written = run.placed = 0;
}

// The cleanup of an interrupted run, before any name has changed: only its
// temporary files exist. Safe in a signal handler: no allocation, no stream.
void RemoveTemporaryFiles() {
  Name name{};
  for (std::size_t i = 0; i < run.written; ++i) {
    TemporaryName(run.temporary[i], name);
    RemoveFile(name.data());
  }
}

int RefuseAndUndo(std::string_view name, std::string_view reason, std::string_view why = {}) {
  UndoNames();
  return Refuse(name, reason, why);
}

// The new byte of a change, or `none` where the change has ended.
void PrintNewByte(std::optional<unsigned char> byte, std::string_view none) {
  if (byte) {
    PrintByte(*byte);
  } else {
    Print(none, stderr);
  }
}

int VersionsDiffer(const MakeOutcome& outcome) {
  const ChangesDiffer& d = outcome.differ;
  const std::size_t v = outcome.version;
  UndoNames();
  StartMessage(Modified(v));
  Print("makes another change than ", stderr);
  PrintName(Modified(0), stderr);
  Print(": ", stderr);
  Print("at offset ", stderr);
  PrintNumber(d.at, 16, stderr);
  Print(" it has ", stderr);
  PrintNewByte(d.byte, "no change");
  Print(", where ", stderr);
  PrintName(Modified(0), stderr);
  Print(" at offset ", stderr);
  PrintNumber(d.firstAt, 16, stderr);
  Print(" has ", stderr);
  PrintNewByte(d.firstByte, "none");
  Print("; every pair must make the same change", stderr);
  if (d.looksSwapped) {
    Print(" (", stderr);
    PrintName(Original(v), stderr);
    Print(" holds the new bytes there: were the two given the wrong way round?)", stderr);
  }
  return EndMessage();
}

int NoPattern(const MakeOutcome& outcome) {
  UndoNames();
  StartMessage(Modified(0));
  Print("holds a change at offset ", stderr);
  PrintNumber(outcome.at, 16, stderr);
  Print(run.versionCount > 1
            ? " that no pattern places in every version: no 8 to 100 bytes before or "
              "around it are first found at their own place in each, with the same first "
              "byte; make a patch for each version on its own"
            : " that no pattern places within 32 bits of an offset",
        stderr);
  return EndMessage();
}

int MakeFailed(const MakeOutcome& outcome) {
  const std::size_t v = outcome.version;
  switch (*outcome.failure) {
    case MakeFailure::kUnreadable:
      return RefuseAndUndo(outcome.modified ? Modified(v) : Original(v), "cannot be read",
                           SystemReason());
    case MakeFailure::kShorter:
      return RefuseAndUndo(Modified(v),
                           "is shorter than its original; a patch cannot shorten a file "
                           "(were the two given the wrong way round?)");
    case MakeFailure::kVersionsDiffer: return VersionsDiffer(outcome);
    case MakeFailure::kTooShort:
      return RefuseAndUndo(Original(v),
                           "is too short to patch: patch needs the checksum word at offset 18");
    case MakeFailure::kSignatureChanged:
      return RefuseAndUndo(Modified(v),
                           "adds or removes the DOS executable signature (MZ or ZM) at "
                           "offset 0 and changes more: patch would treat the checksum word "
                           "of the later patches otherwise; make the change at offset 0 a "
                           "patch of its own");
    case MakeFailure::kNoPattern: return NoPattern(outcome);
  }
  return 1;
}

int CheckFailed(const CheckOutcome& outcome, std::string_view patchName) {
  static constexpr std::array<std::string_view, 7> kReasons = {
      "would not be read by patch",
      "would not find its pattern",
      "would find its pattern first at another place",
      "would be refused by patch",
      "would not give the modified file",
      "would not keep the word sum",
      "would not give the modified file's length",
  };
  Print("mkpatch: check failed for ", stderr);
  PrintName(Original(outcome.version), stderr);
  Print("\n", stderr);
  return RefuseAndUndo(patchName, kReasons[static_cast<std::size_t>(*outcome.failure)]);
}

// A new temporary file, counted as the run's own before an interrupt can
// look: from here on an interrupt removes it.
FilePtr NewPatchFile(Name& name) {
  unsigned number = run.written == 0 ? 0 : run.temporary[run.written - 1] + 1;
  DeferInterrupts();
  FilePtr file = NewTemporaryFile(number, name);
  if (file) run.temporary[run.written++] = number;
  AllowInterrupts();
  return file;
}

// Writes the made patch under a new temporary name, then reads it back as
// patch would and applies it to the check's images.
int WriteAndCheck() {
  std::array<char, kPatchFileTextBytes> text{};
  const std::size_t length = PatchFileText(run.made, text);
  Name name{};
  FilePtr file = NewPatchFile(name);
  if (!file) {
    return RefuseAndUndo(GivenPatchName(), "cannot be written in its folder", SystemReason());
  }
  const bool wrote = std::fwrite(text.data(), 1, length, file.get()) == length &&
                     std::fflush(file.get()) == 0 && SyncFile(file.get());
  const std::string_view why = wrote ? "" : SystemReason();
  if (std::fclose(file.release()) != 0 || !wrote) {
    return RefuseAndUndo(GivenPatchName(), "cannot be written", why.empty() ? SystemReason() : why);
  }
  FilePtr back = OpenToRead(name.data());
  if (!back) return RefuseAndUndo(GivenPatchName(), "cannot be read back", SystemReason());
  const CheckOutcome checked =
      CheckPatchFile(Maker().checking, back.get(), run.made, run.found[run.written - 1]);
  if (checked.failure) return CheckFailed(checked, GivenPatchName());
  run.patchesAgain[run.written - 1] = run.made.patchesAgain;
  return 0;
}

// Each patch file's pattern looked for in the files the whole set gives: a
// set run twice must find nothing the second time.
int FindAfterSet() {
  Name name{};
  for (std::size_t i = 0; i < run.written; ++i) {
    TemporaryName(run.temporary[i], name);
    const FilePtr file = OpenToRead(name.data());
    if (!file) return RefuseAndUndo(GivenPatchName(), "cannot be read back", SystemReason());
    run.foundAfterSet[i] = FoundAfterSet(Maker().checking, file.get());
  }
  return 0;
}

// What a name holds goes aside, under a temporary name of its own.
int SetAside(std::size_t i, const char* name, unsigned& number) {
  if (WhatIsAt(name) == NameHolds::kNothing) return 0;
  Name aside{};
  if (!NewTemporaryFile(number, aside)) {
    return RefuseAndUndo(name, "cannot be replaced: no temporary name in its folder",
                         SystemReason());
  }
  if (!RenameOver(name, aside.data())) {
    const std::string_view why = SystemReason();
    RemoveFile(aside.data());
    return RefuseAndUndo(name, "cannot be replaced", why);
  }
  run.aside[i] = number++;
  run.setAside[i] = true;
  return 0;
}

// The files take their names, all or none: what the names held stays aside
// until every new file has its name, and is put back on any failure.
int RenameAll() {
  HoldInterrupts();
  const PatchNames names{GivenPatchName(), run.written};
  Name from{};
  Name to{};
  unsigned number = run.temporary[run.written - 1] + 1;
  for (std::size_t i = 0; i < run.written; ++i) {
    if (!PatchName(names, i, to)) return RefuseAndUndo(GivenPatchName(), "is too long");
    if (const int status = SetAside(i, to.data(), number); status != 0) return status;
  }
  for (std::size_t i = 0; i < run.written; ++i) {
    TemporaryName(run.temporary[i], from);
    PatchName(names, i, to);
    if (!RenameOver(from.data(), to.data())) {
      return RefuseAndUndo(to.data(), "cannot be written", SystemReason());
    }
    ++run.placed;
  }
  for (std::size_t i = 0; i < run.written; ++i) {
    if (!run.setAside[i]) continue;
    TemporaryName(run.aside[i], from);
    RemoveFile(from.data());
    run.setAside[i] = false;
  }
  return 0;
}

void PrintPatchFile(std::size_t i) {
  const PatchNames names{GivenPatchName(), run.written};
  Name name{};
  PatchName(names, i, name);
  PrintName(name.data());
  Print(":\n");
  if (FilePtr file = OpenToRead(name.data())) {
    std::array<char, kPatchFileTextBytes> text{};
    Print({text.data(), std::fread(text.data(), 1, text.size(), file.get())});
  }
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    Print("  Pattern found at offset ");
    PrintNumber(run.found[i][v], 16);
    Print(" in ");
    PrintName(Original(v));
    Print("; checked: patched, it gives ");
    PrintName(Modified(v));
    Print(".\n");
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
void WarnOfOlderFiles() {
  const PatchNames numbered{GivenPatchName(), 2};
  Name name{};
  for (std::size_t i = run.written > 1 ? run.written : 0; i < kMostPatches; ++i) {
    if (!PatchName(numbered, i, name) || WhatIsAt(name.data()) == NameHolds::kNothing) return;
    Print("Warning: ");
    PrintName(name.data());
    Print(" is not part of this set, yet lies beside it; remove it before the set is\n"
          "applied.\n");
  }
}

void PrintReport() {
  for (std::size_t i = 0; i < run.written; ++i) PrintPatchFile(i);
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    if (run.wordWritten[v] == run.wordOwn[v]) continue;
    Print("Note: ");
    PrintName(Modified(v));
    Print(" holds the checksum word ");
    PrintWord(run.wordOwn[v]);
    Print(" at offset 18; patch writes ");
    PrintWord(run.wordWritten[v]);
    Print(" there,\nwhich keeps the word sum of ");
    PrintName(Original(v));
    Print(".\n");
  }
  WarnOfOlderFiles();
  PrintNumber(static_cast<std::int64_t>(run.written), 10);
  Print(run.written == 1 ? " patch file written.\n" : " patch files written, to be applied in order.\n");
}

// On a terminal, once the run has taken a second: the patch files made so
// far and how far the comparison has come, on one line rewritten in place.
#if defined(PATCH_MAKER_NO_PROGRESS)
constexpr bool kProgressLine = false;  // a build with no room for it
#else
constexpr bool kProgressLine = true;
#endif

void ShowProgress(bool done) {
  if (!kProgressLine || !run.progress) return;
  if (done) {
    if (run.progressShown == 0) return;
    Print("\r", stderr);
    for (std::size_t i = 0; i < run.progressShown; ++i) Print(" ", stderr);
    Print("\r", stderr);
    run.progressShown = 0;
    return;
  }
  // Shown after a second, and then at most ten times a second.
  const std::uint64_t now = Milliseconds();
  if (now - run.started < 1000 || (run.progressShown > 0 && now - run.lastShown < 100)) return;
  run.lastShown = now;
  const MakeState& state = Maker().making;
  NumberDigits count{};
  NumberDigits at{};
  NumberDigits length{};
  const std::string_view parts[] = {
      "\rmkpatch: ", NumberText(static_cast<std::int64_t>(run.written), 10, count),
      run.written == 1 ? " change in a patch file, at offset " : " changes in patch files, at offset ",
      NumberText(state.next[0], 16, at), " of ", NumberText(state.modifiedLength[0], 16, length)};
  std::size_t shown = 0;
  for (const std::string_view part : parts) {
    Print(part, stderr);
    shown += part.size();
  }
  for (std::size_t i = shown; i < run.progressShown; ++i) Print(" ", stderr);
  run.progressShown = shown;
  std::fflush(stderr);
}

// Opens one of the files compared, which must hold its bytes at positions.
int OpenInput(std::size_t v, bool modified, std::FILE*& input) {
  const std::string_view name = modified ? Modified(v) : Original(v);
  input = OpenToRead(name.data()).release();
  if (!input) {
    const std::string_view why = SystemReason();
    StartMessage(name);
    PrintRole(v, modified);
    Print(" cannot be read", stderr);
    EndMessage(why);
    // The patch name given first is the usual slip.
    if (v == 0 && !modified && WhatIsAt(GivenPatchName().data()) == NameHolds::kFile) {
      Print("(the patch name comes last: mkpatch <original> <modified> <patchname>)\n", stderr);
    }
    return 1;
  }
  if (!HoldsBytesAtPositions(input)) {
    return Refuse(name, "is a pipe or a device, not a file: mkpatch compares files");
  }
  return 0;
}

int OpenInputs() {
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    if (const int status = OpenInput(v, false, run.inputs[2 * v]); status != 0) return status;
    if (const int status = OpenInput(v, true, run.inputs[2 * v + 1]); status != 0) return status;
    run.versions[v] = {run.inputs[2 * v], run.inputs[2 * v + 1]};
  }
  return 0;
}

void CloseInputs() {
  for (std::FILE*& input : run.inputs) {
    if (input != nullptr) std::fclose(input);
    input = nullptr;
  }
}

// A patch file as a rerun of the same run leaves one: three lines as
// mkpatch writes them, in which --check would find nothing suspect.
bool HoldsCleanPatchFile(const char* name) {
  const FilePtr file = OpenToRead(name);
  if (!file || !HoldsMadePatchFile(file.get())) return false;
#if !defined(PATCH_MAKER_NO_CHECK)
  auto findings = std::make_unique<PatchFileFindings>();
  if (!SeekTo(file.get(), 0)) return false;
  ReadForCheck(file.get(), *findings);
  return findings->usable && findings->count == 0;
#else
  return true;
#endif
}

// What a patch name may replace: nothing, a patch file (a rerun of the same
// run writes the same names), or with -f any regular file; never a file
// being compared, a folder, a link, a FIFO or a device.
int RefuseReplacing(const char* name) {
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    for (const bool modified : {false, true}) {
      if (!IsSameFile(name, (modified ? Modified(v) : Original(v)).data())) continue;
      UndoNames();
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
      return RefuseAndUndo(name, "is a folder, a link, a pipe or a device, which mkpatch "
                                 "never replaces");
    case NameHolds::kFile: break;
  }
  if (run.force || HoldsCleanPatchFile(name)) return 0;
  return RefuseAndUndo(name, "holds something other than a patch file; give another name, "
                             "or -f to replace it");
}

// Every name the patch files take, before any takes it.
int RefuseUnsafeNames() {
  const PatchNames names{GivenPatchName(), run.written};
  Name name{};
  for (std::size_t i = 0; i < run.written; ++i) {
    if (!PatchName(names, i, name)) return RefuseAndUndo(GivenPatchName(), "is too long");
    if (!NameFits(name.data())) {
      return RefuseAndUndo(name.data(), "is too long a name for this system");
    }
    if (const int status = RefuseReplacing(name.data()); status != 0) return status;
  }
  return 0;
}

int MakeEveryPatch() {
  for (;;) {
    const MakeOutcome next = MakeNextPatch(Maker().making, run.made);
    if (next.failure) return MakeFailed(next);
    if (next.done) return 0;
    if (run.written == kMostPatches) {
      return RefuseAndUndo(Modified(0), "holds more changes than one run makes patch files for");
    }
    if (const int status = WriteAndCheck(); status != 0) return status;
    ShowProgress(false);
  }
}

int MakePatchFiles() {
  if (const int status = OpenInputs(); status != 0) return status;
  const std::span<const Version> versions(run.versions.data(), run.versionCount);
  if (const MakeOutcome start = StartMaking(Maker().making, versions); start.failure) {
    return MakeFailed(start);
  }
  StartChecking(Maker().checking, versions, Maker().making.threads);
  const int made = MakeEveryPatch();
  ShowProgress(true);
  if (made != 0) return made;
  if (run.written == 0) {
    return Refuse(Modified(0), Maker().making.wordChanged
                                   ? "differs from its original only in the checksum word: "
                                     "nothing to patch"
                                   : "is the same as its original: nothing to patch");
  }
  if (const CheckOutcome end = FinishChecking(Maker().checking, run.wordWritten, run.wordOwn);
      end.failure) {
    return CheckFailed(end, GivenPatchName());
  }
  if (const int status = FindAfterSet(); status != 0) return status;
  if (const int status = RefuseUnsafeNames(); status != 0) return status;
  if (const int status = RenameAll(); status != 0) return status;
  PrintReport();
  return 0;
}

#if !defined(PATCH_MAKER_NO_CHECK)
// ---------------------------------------------------------------------------
// mkpatch --check

void PrintBytes(std::span<const unsigned char> bytes, bool wildcards) {
  std::array<unsigned char, 3 * kTextBufferSize> text{};
  const std::size_t length = HexText(bytes, wildcards, text);
  Print({reinterpret_cast<const char*>(text.data()), length});
}

std::string_view LineName(Line line) {
  switch (line) {
    case Line::kPattern: return "pattern line";
    case Line::kOffset: return "offset line";
    case Line::kPatch: return "patch line";
  }
  return "";
}

std::string_view LineText(const PatchFileFindings& file, Line line) {
  const TextBuffer& text = line == Line::kPattern ? file.text.pattern
                           : line == Line::kOffset ? file.text.line
                                                   : file.text.patch;
  return TextOf(text);
}

std::string_view SuspectText(Suspect suspect) {
  switch (suspect) {
    case Suspect::kLeadingSpace: return "a space before the first digit is paired like a digit";
    case Suspect::kLowerCase: return "lower-case hex digits decode to other bytes";
    case Suspect::kNotHex: return "not hex digits (a comment?), yet decoded as bytes";
    case Suspect::kOddDigits: return "an odd number of digits shifts every later pair";
    case Suspect::kWildcardInPatch: return "\"xx\" in the patch line writes the byte 2E";
    case Suspect::kAnyByte: return "2E after the first byte matches any byte";
    case Suspect::kOverlong: return "the line runs past 299 characters, which patch refuses";
    case Suspect::kTooLong:
      return "the file runs on past 1 MiB before its lines end, which patch refuses";
    case Suspect::kOffsetText: return "ignored after the offset's digits";
    case Suspect::kOffsetUnusable: return "the offset is not a number of 32 bits, which patch refuses";
    case Suspect::kLineMissing: return "the line is missing or empty, which patch refuses";
    case Suspect::kNulByte: return "a NUL byte ends the line here for patch";
    case Suspect::kEndMark: return "a 1A byte (Ctrl-Z) ends the file here for patch";
  }
  return "";
}

// A finding where a byte cuts the line short: what the line is then.
bool CutsTheLine(Suspect suspect) {
  return suspect == Suspect::kNulByte || suspect == Suspect::kEndMark;
}

void PrintFinding(const PatchFileFindings& file, const Finding& f) {
  Print("Suspect: ");
  Print(LineName(f.line));
  if (CutsTheLine(f.suspect) && f.line != Line::kOffset) {
    Print(", column ");
    PrintNumber(static_cast<std::int64_t>(f.column + 1), 10);
  }
  if (f.length > 0) {
    // The offset line's text is what follows the number.
    if (f.line != Line::kOffset) {
      Print(", column ");
      PrintNumber(static_cast<std::int64_t>(f.column + 1), 10);
    }
    constexpr std::size_t kShown = 24;
    Print(", \"");
    Print(Part(LineText(file, f.line), f.column, std::min(f.length, kShown)));
    Print(f.length > kShown ? "...\"" : "\"");
  }
  Print(": ");
  Print(SuspectText(f.suspect));
  if (f.decodedCount > 0) {
    Print(f.suspect == Suspect::kAnyByte ? "" : "; read as ");
    if (f.suspect != Suspect::kAnyByte) PrintBytes(std::span(f.decoded).first(f.decodedCount), false);
  }
  if (f.suspect == Suspect::kOffsetText) {
    Print("; the offset is read as ");
    PrintNumber(file.read.offset, 10);
  }
  if (CutsTheLine(f.suspect)) {
    std::string_view text = Part(LineText(file, f.line), 0, f.column);
    if (text.ends_with('\n')) text.remove_suffix(1);
    Print("; the line is read as \"");
    Print(text);
    Print("\"");
  }
  Print(".\n");
}

void PrintCount(std::size_t count) {
  Print(" (");
  PrintNumber(static_cast<std::int64_t>(count), 10);
  Print(count == 1 ? " byte)\n" : " bytes)\n");
}

void PrintDecoded(const PatchFileFindings& file) {
  Print("  pattern: ");
  PrintBytes(std::span(file.pattern).first(file.patternLength), true);
  PrintCount(file.patternLength);
  Print("  offset:  ");
  PrintNumber(file.read.offset, 10);
  Print("\n  patch:   ");
  PrintBytes(std::span(file.patch).first(file.patchLength), false);
  PrintCount(file.patchLength);
}

void PrintOptionalWord(std::string_view label, std::optional<std::uint16_t> word) {
  Print(label);
  if (word) {
    PrintWord(*word);
  } else {
    Print("none");
  }
}

// What the patch would do to one target; gives whether it is clean.
bool PrintTarget(std::string_view name, const PatchFileFindings& file) {
  PrintName(name);
  Print(":\n");
  FilePtr target = OpenToRead(name.data());
  if (target && !HoldsBytesAtPositions(target.get())) {
    Print("  a pipe or a device, not a file: patch would refuse it.\n");
    return false;
  }
  TargetFindings found;
  if (target) CheckTarget(target.get(), file, found);
  if (!target || !found.readable) {
    Print("  cannot be read.\n");
    return false;
  }
  if (!found.first) {
    Print("  pattern not found: patch would refuse this file.\n");
    return false;
  }
  Print("  pattern first found at offset ");
  PrintNumber(*found.first, 16);
  Print("\n");
  if (found.second) {
    Print("  Suspect: found again at offset ");
    PrintNumber(*found.second, 16);
    Print("; the first place wins.\n");
  }
  if (found.beforeStart) {
    Print("  the patch would go before the start of the file: patch would refuse it.\n");
    return false;
  }
  Print("  patch goes at offset ");
  PrintNumber(found.place, 16);
  Print(", replacing ");
  if (found.oldCount > 0) PrintBytes(std::span(found.old).first(found.oldCount), false);
  if (found.oldCount < file.patchLength) {
    Print(found.oldCount > 0 ? " and " : "");
    PrintNumber(static_cast<std::int64_t>(file.patchLength - found.oldCount), 10);
    Print(" bytes past the end");
  }
  Print("\n");
  if (found.zerosAdded > 0) {
    constexpr std::int64_t kManyZeros = std::int64_t{1} << 20;
    Print(found.zerosAdded > kManyZeros ? "  Suspect: the patch place lies " : "  the patch place lies ");
    PrintNumber(found.zerosAdded, 10);
    Print(" bytes past the end: patch fills them with zeros");
    Print(found.zerosAdded > kManyZeros ? ", more than 1 MiB.\n" : ".\n");
  }
  if (found.tooShort) {
    Print("  the file is too short for the checksum word at offset 18: patch would refuse it.\n");
    return false;
  }
  if (found.alreadyApplied) Print("  Suspect: already applied: those bytes are the patch's.\n");
  if (found.checksumWord) {
    PrintOptionalWord("  checksum word ", found.wordBefore);
    PrintOptionalWord(" before, ", found.wordAfter);
    Print(" after\n");
  } else {
    Print("  no DOS executable header: bytes 18 and 19 are left as they are\n");
  }
  return !found.second && !found.alreadyApplied && found.zerosAdded <= (std::int64_t{1} << 20);
}

#endif

}  // namespace

#if !defined(PATCH_MAKER_NO_CHECK)
int RunCheck(std::span<char* const> words) {
  const std::string_view patchName = words[0];
  FilePtr patchFile = OpenToRead(patchName.data());
  if (!patchFile) return Refuse(patchName, "cannot be read", SystemReason());
  PatchFileFindings& file = *new (&work.check) PatchFileFindings;
  ReadForCheck(patchFile.get(), file);
  patchFile.reset();
  PrintName(patchName);
  Print(", as patch reads it:\n");
  PrintDecoded(file);
  for (std::size_t i = 0; i < file.count; ++i) PrintFinding(file, file.findings[i]);
  if (file.more > 0) {
    Print("Suspect: ");
    PrintNumber(static_cast<std::int64_t>(file.more), 10);
    Print(" more.\n");
  }
  bool clean = file.count == 0 && file.usable;
  if (!file.usable) Print("patch would refuse this patch file.\n");
  for (std::size_t t = 1; t < words.size() && file.usable; ++t) {
    clean = PrintTarget(words[t], file) && clean;
  }
  Print(clean ? "Nothing suspect.\n" : "Suspect or refused: see above.\n");
  return clean ? 0 : 1;
}
#else
// A build for a system with too little memory for the checker as well.
int RunCheck(std::span<char* const>) {
  return Refuse("--check", "is not in this build of mkpatch; run it on another system");
}
#endif

int MakerUsage() {
  Print(
      "Usage: mkpatch [-f] <original> <modified> <patchname> [<original2> <modified2> ...]\n"
#if !defined(PATCH_MAKER_NO_CHECK)
      "       mkpatch --check <patchname> [<target> ...]\n"
#endif
      "\n"
      "The first form writes the patch files that turn the original into the modified\n"
      "file, one per change, to be applied in order with patch: the name given for one\n"
      "change, numbered before the extension for several (FIX.PAT: FIX1.PAT, FIX2.PAT).\n"
      "Further pairs are other versions of the same file with the same change made to\n"
      "them; each patch file is right for every pair. Every patch file is checked, by\n"
      "patch's own code on a copy in memory, before any is written. A patch file\n"
      "replaces only a patch file; -f (--force) lets it replace any regular file.\n"
#if !defined(PATCH_MAKER_NO_CHECK)
      "\nThe second form writes nothing: it shows how patch reads the patch file, what in\n"
      "it is likely a mistake, and what it would do to each target given.\n"
#endif
  );
  return 1;
}

int RunMaker(std::span<char* const> words) {
  CloseInputs();
  run.written = run.placed = 0;
  run.setAside = {};
  run.foundAfterSet = {};
  if (words.size() >= 2 && std::string_view(words[1]) == "--check") {
    if (words.size() < 3) return MakerUsage();
    return RunCheck(words.subspan(2));
  }
  words = words.subspan(std::min<std::size_t>(words.size(), 1));
  const std::string_view option = words.empty() ? "" : words[0];
  run.force = option == "-f" || option == "--force";
  run.words = words.subspan(run.force ? 1 : 0);
  if (run.words.size() < 3 || run.words.size() % 2 == 0) return MakerUsage();
  run.versionCount = (run.words.size() - 1) / 2;
  if (run.versionCount > kMostVersions) return MakerUsage();
  // Room for the temporary names and the numbers of the patch files.
  constexpr std::size_t kNameRoom = 16;
  if (GivenPatchName().size() + kNameRoom >= kNameBytes) {
    return Refuse(GivenPatchName(), "is too long");
  }
  run.folder = Part(GivenPatchName(), 0, FolderLength(GivenPatchName()));
  new (&work.make) Making;
  run.progress = IsTerminal(stderr);
  run.started = Milliseconds();
  run.progressShown = 0;
  // On a terminal the interrupt's own echo ends the progress line.
  EndRunOnInterrupt(RemoveTemporaryFiles,
                    run.progress ? "\nmkpatch: interrupted; no patch file written\n"
                                 : "mkpatch: interrupted; no patch file written\n");
  const int status = MakePatchFiles();
  CloseInputs();
  return status;
}

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunMaker(CommandLineWords(argc, argv));
}
