// The applier's reports, on standard output as patch prints them; patchset
// prints a member's report the same way.

#include "cli/patch_reports.hpp"

#include <cinttypes>
#include <cstdio>

#include "platform/platform.hpp"

namespace {

// Writes by length, so the view needs no terminating zero, and a percent sign in a patch file's
// line is not read as a format.
void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void PrintLine(std::string_view text, std::string_view name) {
  PrintText(text);
  PrintName(name);
  PrintText("\n");
}

}  // namespace

// What was read, shown before anything is judged.
void EchoPatchDescription(const PatchLines& lines, std::int32_t offset,
                          std::string_view filename) {
  PrintText("Applying patch ");
  // No line feed is added after either line of the patch file: the next words start a new line
  // only if the text brings its own.
  PrintText(TextOf(lines.patch));
  // std::int32_t may be an int or a long; the cast makes the argument fit %ld on both.
  std::printf("at offset %ld\n", static_cast<long>(offset));
  PrintText("from pattern ");
  PrintText(TextOf(lines.pattern));
  PrintText("to file: ");
  PrintName(filename);
  PrintText(".\n\n");
}

void ReportTargetNotOpened(std::string_view filename) {
  PrintLine("Could not open file: ", filename);
  PrintText(
      "Check to see if file exists and that you have access rights sufficient\n"
      "to write to the file.\n");
}

void ReportPatchFileNotOpened(std::string_view patchname) {
  PrintLine("Could not open patch file: ", patchname);
  PrintText("Check to see if file exists and that you have rights to read the file.\n");
}

void ReportPatchFileNotUsable(std::string_view patchname) {
  PrintLine("Problem reading patch file: ", patchname);
  PrintText("Check to see that file is a valid patch file for use with this program.\n");
}

// Every result but kBadPatternLength gets the missing-pattern text, so call this only for a search
// that failed.
void ReportSearchFailed(SearchResult search) {
  if (search == SearchResult::kBadPatternLength) {
    PrintText(
        "Invalid pattern length passed to fpatmatch.\n"
        "Patch program cannot proceed.\n");
  } else {
    PrintText(
        "Patch cannot be performed on this file.  Missing pattern.\n"
        "Either the patch has already been performed on this file,\n"
        "you have a version of the file which does not need the patch,\n"
        "you specified the wrong file, or the file is corrupt.\n");
  }
}

// A file that could not be put back as it was gets one line more.
void ReportWriteFailed(const WriteResult& result) {
  // Without a failure nothing is printed, whatever `restored` holds, and the dereference below
  // relies on this return.
  if (!result.failure) return;
  switch (*result.failure) {
    case WriteFailure::kBeforeStart:
    case WriteFailure::kUnreadable:
    case WriteFailure::kPatchWrite:
      PrintText(
          "Could not write patch to file.\n"
          "Check to see if you have rights sufficient to write to the file.\n");
      break;
    // A file too short is reported in the same words as a checksum that could not be read.
    case WriteFailure::kTooShort:
    case WriteFailure::kChecksumRead:
      PrintText(
          "Could not read checksum data from file.\n"
          "Check to see if you have rights sufficient to read from the file.\n");
      break;
    case WriteFailure::kChecksumWrite:
      PrintText(
          "Could not write checksum data to file.\n"
          "Check to see if you have rights sufficient to write to the file.\n");
      break;
  }
  // Each case breaks to here, so this advice follows all three texts.
  PrintText("Also, make sure it is flagged read/write if it is on a network drive.\n");
  if (!result.restored) {
    PrintText("Could not restore the file to its state before the patch.\n");
  }
}

void ReportFound(std::int64_t position) {
  // Hexadecimal without a prefix: position 4096 prints as 1000, while EchoPatchDescription prints
  // its offset in decimal.
  std::printf("Pattern found at offset %" PRIx64 "\n", position);
}

// Kept apart from the reports so that a caller can add lines first or leave it out, as patchset
// does for a set too large to hold. The leading line feed sets it off from the report above.
void ReportSupportNotice() {
  PrintText(
      "\nContact Tarvik Technical Support if you are unable to determine the\n"
      "cause of this failure and/or need more information concerning this patch.\n");
}
