/*
 * Turns one finding about a set into a single message on standard error: an opening that names the
 * program and usually a file, the words for the problem, then the caller's `after`. File names are
 * not taken from the finding but rebuilt from its indexes into local buffers. Those indexes count
 * from 0, while the places shown to the user count from 1. The status returned is the one
 * EndMessage gives.
 */
#include "cli/set_messages.hpp"

#include <cstdint>
#include <cstdio>

#include "cli/messages.hpp"
#include "platform/platform.hpp"

namespace {

void PrintNumberTo(std::size_t value) {
  PrintNumber(static_cast<std::int64_t>(value), 10, stderr);
}

// "file 3 of 177"
void PrintPlace(const SetRecord& record) {
  Print("file ", stderr);
  PrintNumberTo(record.index);
  Print(" of ", stderr);
  PrintNumberTo(record.count);
}

void PrintMissing(const SetNames& names, const SetFinding& found) {
  if (names.numbered) {
    Name missing{};
    // Here `other` is a file's number counted from 1, and PatchName counts from 0: for FIX.PAT
    // with `other` 3, index 2 gives FIX3.PAT.
    PatchName({names.given, 2}, found.other - 1, missing);
    PrintName(missing.data(), stderr);
    Print(" is missing: the set has ", stderr);
  } else {
    Print("file ", stderr);
    PrintNumberTo(found.other);
    Print(" of the set is not among those named: the set has ", stderr);
  }
  PrintNumberTo(found.first.count);
  Print(" patch files", stderr);
}

}  // namespace

int ReportSetProblem(std::string_view program, const SetNames& names, const SetFinding& found,
                     std::string_view after) {
  Name name{};
  Name other{};
  MemberName(names, found.member, name);
  if (found.problem == SetProblem::kNoSuchSet || found.problem == SetProblem::kTooMany) {
    // These two problems concern the set as a whole, so the name given for it opens the message; a
    // member's name stands in when there is none.
    StartMessageOf(program, names.given.empty() ? std::string_view(name.data()) : names.given);
  } else if (found.problem == SetProblem::kMissing) {
    // The absent file is the subject here, so no member is named and PrintMissing supplies the
    // rest.
    Print(program, stderr);
    Print(": ", stderr);
  } else {
    StartMessageOf(program, name.data());
  }
  // There is no default, so a compiler can warn when a new problem has no words.
  switch (found.problem) {
    case SetProblem::kNone: break;
    case SetProblem::kNoSuchSet: {
      PatchName({names.given, 2}, 0, other);
      Print("no such patch file, nor a set's first file ", stderr);
      PrintName(other.data(), stderr);
      break;
    }
    case SetProblem::kNotAFile:
      Print("is a folder, a pipe, a device or a broken link, not a patch file", stderr);
      break;
    case SetProblem::kTooMany:
      Print("a set holds at most ", stderr);
      PrintNumberTo(kMostSetMembers);
      Print(" patch files", stderr);
      break;
    case SetProblem::kBothForms:
      PatchName({names.given, 2}, 0, other);
      Print("both it and ", stderr);
      PrintName(other.data(), stderr);
      Print(" lie here, as two runs of mkpatch left them; remove the set that is not "
            "wanted, or name its patch files one by one", stderr);
      break;
    case SetProblem::kMemberNamed:
      Print("is ", stderr);
      PrintPlace(found.record);
      Print(" of a set: give the name given to mkpatch, and the whole set is applied", stderr);
      break;
    case SetProblem::kTwice:
      // Here `other` is a member's index from 0, unlike in PrintMissing.
      MemberName(names, found.other, other);
      Print("named twice (as ", stderr);
      PrintName(other.data(), stderr);
      Print(")", stderr);
      break;
    case SetProblem::kUnreadable: {
      const std::string_view why = SystemReason();
      Print("cannot be read", stderr);
      Print(after, stderr);
      // Returns by itself to pass the reason on; `after` is already printed, and breaking instead
      // would print it twice.
      return EndMessage(why);
    }
    case SetProblem::kUnrecorded:
      Print("carries no set record, where the others do: it was not written with them", stderr);
      break;
    case SetProblem::kOtherSet:
    case SetProblem::kStray:
      // Both problems compare with member 0, for example: "is file 3 of 5 of another set than
      // FIX1.PAT (file 1 of 4)".
      Print("is ", stderr);
      PrintPlace(found.record);
      Print(" of another set than ", stderr);
      MemberName(names, 0, other);
      PrintName(other.data(), stderr);
      Print(" (", stderr);
      PrintPlace(found.first);
      Print(")", stderr);
      if (found.problem == SetProblem::kStray) {
        Print(", yet lies beside it (left by an earlier run?); remove it", stderr);
      }
      break;
    case SetProblem::kMissing: PrintMissing(names, found); break;
  }
  Print(after, stderr);
  return EndMessage();
}
