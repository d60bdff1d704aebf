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

// A refusal: the file it concerns and why, on standard error.
int Refuse(std::string_view name, std::string_view reason) {
  Print("mkpatch: ", stderr);
  PrintName(name, stderr);
  Print(": ", stderr);
  Print(reason, stderr);
  Print("\n", stderr);
  return 1;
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

// A file name the run makes.
constexpr std::size_t kNameBytes = 1024;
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

// The name of patch `index` (from 0), into `name`; false when it is too long.
bool PatchName(const PatchNames& names, std::size_t index, Name& name) {
  std::string_view base = names.given;
  std::string_view extension;
  const std::size_t dot = base.rfind('.');
  if (names.count > 1 && dot != std::string_view::npos && dot > FolderLength(base)) {
    extension = Part(base, dot);
    base = Part(base, 0, dot);
  }
  NumberDigits digits{};
  const std::string_view number =
      names.count > 1 ? NumberText(static_cast<std::int64_t>(index + 1), 10, digits) : "";
  return JoinName({base, number, extension}, name);
}

// Patch files are written under temporary names in the patch name's folder
// and take their own names only once every one has been checked. The folder
// is part of the patch name, whose length RunMaker has checked.
void TemporaryName(std::string_view folder, unsigned number, Name& name) {
  NumberDigits digits{};
  const std::string_view text = NumberText(number, 10, digits);
  JoinName({folder, "MKP", Part("00000", text.size()), text, ".TMP"}, name);
}

// The run's files and what it has written so far; too large for a stack.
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
  std::size_t renamed = 0;
  std::array<std::array<std::int64_t, kMostVersions>, kMostPatches> found{};
  std::array<bool, kMostPatches> patchesAgain{};
  // The checksum word the patches leave in each version, and its own.
  std::array<std::uint16_t, kMostVersions> wordWritten{};
  std::array<std::uint16_t, kMostVersions> wordOwn{};
  MadePatch made;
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

// Removes every file the run has written, by whichever name it has now.
void RemoveWritten() {
  const PatchNames names{GivenPatchName(), run.written};
  Name name{};
  for (std::size_t i = 0; i < run.written; ++i) {
    if (i < run.renamed) {
      if (PatchName(names, i, name)) RemoveFile(name.data());
    } else {
      TemporaryName(run.folder, run.temporary[i], name);
      RemoveFile(name.data());
    }
  }
  run.written = run.renamed = 0;
}

int RefuseAndRemove(std::string_view name, std::string_view reason) {
  RemoveWritten();
  return Refuse(name, reason);
}

int MakeFailed(const MakeOutcome& outcome) {
  const std::size_t v = outcome.version;
  switch (*outcome.failure) {
    case MakeFailure::kUnreadable:
      return RefuseAndRemove(outcome.modified ? Modified(v) : Original(v), "cannot be read");
    case MakeFailure::kShorter:
      return RefuseAndRemove(Modified(v),
                             "is shorter than its original; a patch cannot shorten a file");
    case MakeFailure::kVersionsDiffer:
      return RefuseAndRemove(Modified(v),
                             "differs from its original in other changes than the first pair");
    case MakeFailure::kTooShort:
      return RefuseAndRemove(Original(v),
                             "is too short to patch: patch needs the checksum word at offset 18");
    case MakeFailure::kSignatureChanged:
      return RefuseAndRemove(Modified(v),
                             "adds or removes the DOS executable signature (MZ or ZM) at "
                             "offset 0 and changes more: patch would treat the checksum word "
                             "of the later patches otherwise; make the change at offset 0 a "
                             "patch of its own");
    case MakeFailure::kNoPattern:
      return RefuseAndRemove(Modified(v),
                             "holds a change that no pattern places within 32 bits of an offset");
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
  return RefuseAndRemove(patchName, kReasons[static_cast<std::size_t>(*outcome.failure)]);
}

// Writes the made patch under a new temporary name, then reads it back as
// patch would and applies it to the check's images.
int WriteAndCheck() {
  std::array<char, kPatchFileTextBytes> text{};
  const std::size_t length = PatchFileText(run.made, text);
  Name name{};
  FilePtr file;
  for (unsigned number = run.written == 0 ? 0 : run.temporary[run.written - 1] + 1;
       number < 100000; ++number) {
    TemporaryName(run.folder, number, name);
    bool existed = false;
    file = CreateNewFile(name.data(), &existed);
    run.temporary[run.written] = number;
    if (file || !existed) break;
  }
  if (!file) return RefuseAndRemove(GivenPatchName(), "cannot be written in its folder");
  ++run.written;
  const bool wrote = std::fwrite(text.data(), 1, length, file.get()) == length &&
                     std::fflush(file.get()) == 0 && SyncFile(file.get());
  if (std::fclose(file.release()) != 0 || !wrote) {
    return RefuseAndRemove(GivenPatchName(), "cannot be written (is the disk full?)");
  }
  FilePtr back = OpenToRead(name.data());
  if (!back) return RefuseAndRemove(GivenPatchName(), "cannot be read back");
  const CheckOutcome checked =
      CheckPatchFile(Maker().checking, back.get(), run.made, run.found[run.written - 1]);
  if (checked.failure) return CheckFailed(checked, GivenPatchName());
  run.patchesAgain[run.written - 1] = run.made.patchesAgain;
  return 0;
}

int RenameAll() {
  HoldInterrupts();  // from here the files take their names, all or none
  const PatchNames names{GivenPatchName(), run.written};
  Name from{};
  Name to{};
  for (std::size_t i = 0; i < run.written; ++i) {
    TemporaryName(run.folder, run.temporary[i], from);
    if (!PatchName(names, i, to)) return RefuseAndRemove(GivenPatchName(), "is too long");
    if (!RenameOver(from.data(), to.data())) {
      return RefuseAndRemove(to.data(), "cannot be written");
    }
    ++run.renamed;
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
  PrintNumber(static_cast<std::int64_t>(run.written), 10);
  Print(run.written == 1 ? " patch file written.\n" : " patch files written, to be applied in order.\n");
}

// Opens one of the files compared, which must hold its bytes at positions.
int OpenInput(std::string_view name, std::FILE*& input) {
  input = OpenToRead(name.data()).release();
  if (!input) return Refuse(name, "cannot be read");
  if (!HoldsBytesAtPositions(input)) {
    return Refuse(name, "is a pipe or a device, not a file: mkpatch compares files");
  }
  return 0;
}

int OpenInputs() {
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    if (const int status = OpenInput(Original(v), run.inputs[2 * v]); status != 0) return status;
    if (const int status = OpenInput(Modified(v), run.inputs[2 * v + 1]); status != 0) {
      return status;
    }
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

// What a patch name may replace: nothing, a patch file (a rerun of the same
// run writes the same names), or with -f any regular file; never a file
// being compared, a folder, a link, a FIFO or a device.
int RefuseReplacing(const char* name) {
  for (std::size_t v = 0; v < run.versionCount; ++v) {
    if (IsSameFile(name, Original(v).data()) || IsSameFile(name, Modified(v).data())) {
      return RefuseAndRemove(name, "is one of the files compared");
    }
  }
  switch (WhatIsAt(name)) {
    case NameHolds::kNothing: return 0;
    case NameHolds::kOther:
      return RefuseAndRemove(name, "is a folder, a link, a pipe or a device, which mkpatch "
                                   "never replaces");
    case NameHolds::kFile: break;
  }
  if (run.force) return 0;
  const FilePtr file = OpenToRead(name);
  if (file && HoldsMadePatchFile(file.get())) return 0;
  return RefuseAndRemove(name, "holds something other than a patch file; give another name, "
                               "or -f to replace it");
}

// Every name the patch files take, before any takes it.
int RefuseUnsafeNames() {
  const PatchNames names{GivenPatchName(), run.written};
  Name name{};
  for (std::size_t i = 0; i < run.written; ++i) {
    if (!PatchName(names, i, name)) return RefuseAndRemove(GivenPatchName(), "is too long");
    if (!NameFits(name.data())) {
      return RefuseAndRemove(name.data(), "is too long a name for this system");
    }
    if (const int status = RefuseReplacing(name.data()); status != 0) return status;
  }
  return 0;
}

int MakePatchFiles() {
  if (const int status = OpenInputs(); status != 0) return status;
  const std::span<const Version> versions(run.versions.data(), run.versionCount);
  if (const MakeOutcome start = StartMaking(Maker().making, versions); start.failure) {
    return MakeFailed(start);
  }
  StartChecking(Maker().checking, versions, Maker().making.threads);
  for (;;) {
    const MakeOutcome next = MakeNextPatch(Maker().making, run.made);
    if (next.failure) return MakeFailed(next);
    if (next.done) break;
    if (run.written == kMostPatches) {
      return RefuseAndRemove(Modified(0), "holds more changes than one run makes patch files for");
    }
    if (const int status = WriteAndCheck(); status != 0) return status;
  }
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
  }
  return "";
}

void PrintFinding(const PatchFileFindings& file, const Finding& f) {
  Print("Suspect: ");
  Print(LineName(f.line));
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
  return !found.second && !found.alreadyApplied;
}

#endif

}  // namespace

#if !defined(PATCH_MAKER_NO_CHECK)
int RunCheck(std::span<char* const> words) {
  const std::string_view patchName = words[0];
  FilePtr patchFile = OpenToRead(patchName.data());
  if (!patchFile) return Refuse(patchName, "cannot be read");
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
      "       mkpatch --check <patchname> [<target> ...]\n\n"
      "The first form writes the patch files that turn the original into the modified\n"
      "file, one per change, to be applied in order with patch: the name given for one\n"
      "change, numbered before the extension for several (FIX.PAT: FIX1.PAT, FIX2.PAT).\n"
      "Further pairs are other versions of the same file with the same change made to\n"
      "them; each patch file is right for every pair. Every patch file is checked, by\n"
      "patch's own code on a copy in memory, before any is written. A patch file\n"
      "replaces only a patch file; -f (--force) lets it replace any regular file.\n\n"
      "The second form writes nothing: it shows how patch reads the patch file, what in\n"
      "it is likely a mistake, and what it would do to each target given.\n");
  return 1;
}

int RunMaker(std::span<char* const> words) {
  CloseInputs();
  run.written = run.renamed = 0;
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
  const int status = MakePatchFiles();
  CloseInputs();
  return status;
}

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunMaker(CommandLineWords(argc, argv));
}
