// patchset <filename> <setname> | <patchfile> ...: applies a whole set of
// patch files as one, in its own order, all or nothing: each member is
// found on the file as the members before it leave it, and nothing is
// written until every member is known to apply. A file that already has
// the set, or its first members, is told apart. The core says what
// happened; this driver prints every report.

#include "cli/patchset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "cli/messages.hpp"
#include "cli/patch_reports.hpp"
#include "cli/set_messages.hpp"
#include "platform/platform.hpp"
#include "sets/apply_set.hpp"
#include "sets/set_members.hpp"

namespace {

constexpr std::string_view kProgram = "patchset";

// Everything a run holds, too large for a small stack.
struct SetRun {
  SetNames names;
  std::array<SetMember, kHeldMembers> members;
  std::array<MemberLine, kMostSetMembers> lines;
  // The member the set stops at; optional, so that the run's table starts
  // as zeros and takes no room in the program file.
  std::optional<MemberOutcome> stopped;
  SetState state;
  ProgressLine progress;
};

int SetUsage(int status) {
  Print(
      "Usage: patchset <filename> <setname>\n"
      "       patchset <filename> <patchfile> <patchfile> ...\n"
      "\n"
      "Applies a set of patch files as one, all or nothing: the name given to mkpatch\n"
      "(FIX.PAT: FIX.PAT alone, or FIX1.PAT, FIX2.PAT, ... as mkpatch numbers them),\n"
      "or the patch files themselves, taken in the order of the number before their\n"
      "extension. Each is found on the file as the ones before it leave it, exactly as\n"
      "patch would apply them one by one; if any does not apply, nothing is written.\n"
      "A file that already has the set, or its first files, is told so.\n");
  return status;
}

void PrintMemberName(const SetRun& run, std::size_t i) {
  Name name{};
  MemberName(run.names, i, name);
  PrintName(name.data());
}

// The member's report as patch prints it, read again from its file.
void ReportAsPatch(const SetRun& run, std::size_t i, std::string_view filename) {
  Name name{};
  MemberName(run.names, i, name);
  PatchLines lines;
  PatchFileRead read;
  if (const FilePtr file = OpenToRead(name.data())) read = ReadPatchFile(file.get(), lines);
  EchoPatchDescription(lines, read.offset, filename);
  const MemberOutcome& outcome = *run.stopped;
  switch (outcome.verdict) {
    case MemberVerdict::kUnusable: ReportPatchFileNotUsable(name.data()); break;
    case MemberVerdict::kBadLength: ReportSearchFailed(SearchResult::kBadPatternLength); break;
    case MemberVerdict::kMissing: ReportSearchFailed(SearchResult::kMissing); break;
    case MemberVerdict::kRefused:
      ReportFound(outcome.found);
      ReportWriteFailed(outcome.written);
      break;
    case MemberVerdict::kTooLarge:
      ReportFound(outcome.found);
      Print("The set writes more bytes than this build of patchset holds at once (");
      PrintNumber(static_cast<std::int64_t>(kMostPatchedBytes), 10);
      Print(").\n");
      return;
    case MemberVerdict::kApplies:
    case MemberVerdict::kAlreadyThere: return;
  }
  ReportSupportNotice();
}

void PrintOfSet(const SetRun& run, std::size_t i) {
  Print(" (file ");
  PrintNumber(static_cast<std::int64_t>(i + 1), 10);
  Print(" of ");
  PrintNumber(static_cast<std::int64_t>(run.names.count), 10);
  Print(")");
}

int StopsAt(const SetRun& run, std::size_t i, std::string_view filename) {
  ReportAsPatch(run, i, filename);
  Print("\nThe set stops at ");
  PrintMemberName(run, i);
  PrintOfSet(run, i);
  Print(": nothing was written; ");
  PrintName(filename);
  Print(" is as it was.\n");
  return 1;
}

// Members numbered from 1, as runs: "1-3, 5".
void PrintMembers(const SetRun& run, MemberVerdict verdict) {
  bool any = false;
  for (std::size_t i = 0; i < run.names.count;) {
    if (run.lines[i].verdict != verdict) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < run.names.count && run.lines[end + 1].verdict == verdict) ++end;
    Print(any ? ", " : "");
    PrintNumber(static_cast<std::int64_t>(i + 1), 10);
    if (end > i) {
      Print("-");
      PrintNumber(static_cast<std::int64_t>(end + 1), 10);
    }
    any = true;
    i = end + 1;
  }
}

int MixRefused(const SetRun& run, std::string_view filename) {
  PrintName(filename);
  Print(" has some of the set's patch files but not the ones before them: files ");
  PrintMembers(run, MemberVerdict::kAlreadyThere);
  Print(" are already in it, files ");
  PrintMembers(run, MemberVerdict::kApplies);
  Print(" are not.\nA set applied part way has its first files; nothing was written.\n");
  return 1;
}

void ShowSetProgress(SetRun& run, std::size_t done) {
  NumberDigits count{};
  NumberDigits of{};
  const std::string_view parts[] = {
      "patchset: ", NumberText(static_cast<std::int64_t>(done), 10, count), " of ",
      NumberText(static_cast<std::int64_t>(run.names.count), 10, of), " patch files found"};
  ShowProgressParts(run.progress, parts);
}

// Every member weighed on the file as the ones before leave it; gives the
// first that fails, or the count.
std::size_t WeighAll(SetRun& run) {
  const bool held = run.members.size() >= run.names.count;
  const auto members = std::span<const SetMember>(run.members).first(held ? run.names.count : 1);
  for (std::size_t i = 0; i < run.names.count; ++i) {
    // A member not held is read again; its file was read a moment ago.
    if (!held) LoadMember(run.names, i, run.members[0]);
    const MemberOutcome outcome = WeighMember(run.state, members, held ? i : 0, false);
    run.lines[i] = {outcome.verdict, outcome.patchLength, outcome.found, outcome.place};
    if (Fails(outcome.verdict)) {
      run.stopped = outcome;
      return i;
    }
    ShowSetProgress(run, i + 1);
  }
  return run.names.count;
}

void PrintOutcome(const SetRun& run, std::size_t i) {
  const MemberLine& outcome = run.lines[i];
  PrintMemberName(run, i);
  Print(outcome.verdict == MemberVerdict::kAlreadyThere ? ": already in the file, pattern at offset "
                                                        : ": pattern found at offset ");
  PrintNumber(outcome.found, 16);
  Print(outcome.verdict == MemberVerdict::kAlreadyThere ? ", its " : ", ");
  PrintNumber(outcome.patchLength, 10);
  Print(outcome.patchLength == 1 ? " byte " : " bytes ");
  Print(outcome.verdict == MemberVerdict::kAlreadyThere ? "at offset " : "written at offset ");
  PrintNumber(outcome.place, 16);
  Print("\n");
}

void PrintSummary(const SetRun& run, std::size_t already) {
  const std::size_t count = run.names.count;
  if (already == count) {
    if (count == 1) {
      Print("The file already has this patch: nothing written.\n");
      return;
    }
    Print("The file already has all ");
    PrintNumber(static_cast<std::int64_t>(count), 10);
    Print(" patch files of the set: nothing written.\n");
    return;
  }
  if (already == 0) {
    Print(count == 1 ? "The patch file" : "All ");
    if (count > 1) PrintNumber(static_cast<std::int64_t>(count), 10);
    Print(count == 1 ? " applied.\n" : " patch files applied.\n");
    return;
  }
  PrintNumber(static_cast<std::int64_t>(count - already), 10);
  Print(count - already == 1 ? " patch file applied; the first " : " patch files applied; the first ");
  PrintNumber(static_cast<std::int64_t>(already), 10);
  Print(already == 1 ? " was already in the file.\n" : " were already in the file.\n");
}

// The file's members weighed and, where the set applies, written.
int ApplyToFile(SetRun& run, std::string_view filename) {
  FilePtr file = OpenTarget(filename.data());
  if (!file) {
    ReportTargetNotOpened(filename);
    ReportSupportNotice();
    return 1;
  }
  LockTarget(file.get());  // held to the end: a second run finds the set there
  const std::optional<std::int64_t> length = FileLength(file.get());
  run.state.threads = SearchThreads(file.get());
  const auto members = std::span<const SetMember>(run.members)
                           .first(std::min(run.members.size(), run.names.count));
  if (!length || !StartSet(run.state, file.get(), *length, members)) {
    return RefuseOf(kProgram, filename, "cannot be read", SystemReason());
  }
  StartProgress(run.progress);
  const std::size_t failed = WeighAll(run);
  EndProgress(run.progress);
  if (failed < run.names.count) return StopsAt(run, failed, filename);

  const auto lines = std::span(run.lines).first(run.names.count);
  const auto firstApplied = std::find_if(lines.begin(), lines.end(), [](const MemberLine& o) {
    return o.verdict == MemberVerdict::kApplies;
  });
  const auto already = static_cast<std::size_t>(firstApplied - lines.begin());
  if (std::any_of(firstApplied, lines.end(), [](const MemberLine& o) {
        return o.verdict == MemberVerdict::kAlreadyThere;
      })) {
    return MixRefused(run, filename);
  }
  if (already < run.names.count) {
    const WriteResult written = WriteSet(run.state, FileAccess(file.get()));
    if (written.failure) {
      ReportWriteFailed(written);
      ReportSupportNotice();
      Print(written.restored ? "\nNothing of the set was written; the file is as it was.\n"
                             : "\n");
      return 1;
    }
    std::fclose(file.release());  // everything has already reached the device
  }
  for (std::size_t i = 0; i < run.names.count; ++i) PrintOutcome(run, i);
  PrintSummary(run, already);
  return 0;
}

}  // namespace

int RunPatchSet(std::span<char* const> words) {
  const std::string_view first = words.size() > 1 ? words[1] : "";
  if (words.size() == 2 && first == "--help") return SetUsage(0);
  if (words.size() == 2 && first == "--version") return PrintVersion(kProgram);
  if (words.size() < 3) return SetUsage(1);
  // One run at a time in a process; constant-initialized, so a build
  // without start-up code for objects can hold it.
  constinit static SetRun run;
  const std::string_view filename = words[1];
  if (const SetFinding named = NameSet(run.names, words.subspan(2));
      named.problem != SetProblem::kNone) {
    return ReportSetProblem(kProgram, run.names, named, "; nothing was written");
  }
  if (const SetFinding read = ReadMembers(run.names, run.members);
      read.problem != SetProblem::kNone) {
    return ReportSetProblem(kProgram, run.names, read, "; nothing was written");
  }
  return ApplyToFile(run, filename);
}
