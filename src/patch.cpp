// patch <filename> <patchname>: applies one binary patch to one existing file
// and keeps the file's 16-bit word sum through the checksum word at offset 18.
// The core only says what happened; this driver prints every report.

#include "patch.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "description.hpp"
#include "platform.hpp"
#include "target.hpp"

namespace {

void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void PrintLine(std::string_view text, std::string_view name) {
  PrintText(text);
  PrintName(name);
  PrintText("\n");
}

// What was read, shown before anything is judged.
void EchoPatchDescription(const PatchLines& lines, std::int32_t offset,
                          std::string_view filename) {
  PrintText("Applying patch ");
  PrintText(TextOf(lines.patch));
  std::printf("at offset %ld\n", static_cast<long>(offset));
  PrintText("from pattern ");
  PrintText(TextOf(lines.pattern));
  PrintText("to file: ");
  PrintName(filename);
  PrintText(".\n\n");
}

// The reports of the run's failures; each gives error's status.
int TargetNotOpened(std::string_view filename) {
  PrintLine("Could not open file: ", filename);
  PrintText(
      "Check to see if file exists and that you have access rights sufficient\n"
      "to write to the file.\n");
  return error();
}

int PatchFileNotOpened(std::string_view patchname) {
  PrintLine("Could not open patch file: ", patchname);
  PrintText("Check to see if file exists and that you have rights to read the file.\n");
  return error();
}

int PatchFileNotUsable(std::string_view patchname) {
  PrintLine("Problem reading patch file: ", patchname);
  PrintText("Check to see that file is a valid patch file for use with this program.\n");
  return error();
}

int SearchFailed(SearchResult search) {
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
  return error();
}

// A file that could not be put back as it was gets one line more.
int WriteFailed(const WriteResult& result) {
  switch (*result.failure) {
    case WriteFailure::kBeforeStart:
    case WriteFailure::kUnreadable:
    case WriteFailure::kPatchWrite:
      PrintText(
          "Could not write patch to file.\n"
          "Check to see if you have rights sufficient to write to the file.\n");
      break;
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
  PrintText("Also, make sure it is flagged read/write if it is on a network drive.\n");
  if (!result.restored) {
    PrintText("Could not restore the file to its state before the patch.\n");
  }
  return error();
}

}  // namespace

int usage() {
  PrintText(
      "Usage: patch <filename> <patchname>\n\n"
      "Patch is a general purpose patch program for DOS compatible files.\n"
      "Filename is the name of the file to be patched.\n"
      "Patchname is the name of a file which contains 3 lines: a pattern line, an\n"
      "   offset, and a patch line.\n"
      "The pattern line and the patch line specify a series of hex bytes. These lines\n"
      "must be a sequence of UPPER-CASE hexadecimal numbers separated by spaces. The\n"
      "pattern line is used to specify a unique series of bytes in the indicated file\n"
      "near the position where the patch is to occur. This line must be at least two\n"
      "bytes long, and may indicate a don't care byte with two lower case 'x's in\n"
      "the place of byte numerals.  The offset is the starting position in the file,\n"
      "relative to the start of the matched pattern, where the patch will be applied.\n"
      "The patch line has a new sequence of bytes to be written into the file. No line\n"
      "may have leading or trailing spaces, and the byte 2E (ascii '.') may NOT appear\n"
      "in the pattern.\n"
      "An example patch file is:\n"
      "80 FC 01 74 02 xx xx xx xx xx xx BB xx xx E8\n"
      "11\n"
      "90 90 90 90 90 90\n"
      "This applies 6 NOPs to the indicated file starting at the position of byte BB.\n");
  return 1;
}

int error() {
  PrintText(
      "\nContact Tarvik Technical Support if you are unable to determine the\n"
      "cause of this failure and/or need more information concerning this patch.\n");
  return 1;
}

// The files close on every return; bytes already written stay written, and
// a failed write stage has put the target back first.
int RunPatch(std::span<char* const> words) {
  if (words.size() != 3) return usage();
  const std::string_view first = words[1];
  if (first == "?" || first == "help") return usage();
  // Held in full, whatever their length; both are whole words of the
  // command line, so their data is terminated.
  const std::string_view filename = words[1];
  const std::string_view patchname = words[2];

  FilePtr file = OpenTarget(filename.data());
  if (!file) return TargetNotOpened(filename);
  LockTarget(file.get());  // one run at a time on a file, held to the end
  FilePtr patchfile = OpenToRead(patchname.data());
  if (!patchfile) return PatchFileNotOpened(patchname);

  PatchLines lines;
  const PatchFileRead read = ReadPatchFile(patchfile.get(), lines);
  EchoPatchDescription(lines, read.offset, filename);
  patchfile.reset();
  if (!PatchFileUsable(read, lines)) return PatchFileNotUsable(patchname);

  std::int16_t plen = 0;
  ParsePattern(lines.pattern, &plen);
  const auto decodedPattern = std::span<const unsigned char>(lines.pattern).first(
      static_cast<std::size_t>(plen));
  std::int64_t position = 0;
  const SearchResult search = SearchStage(file.get(), decodedPattern, &position);
  if (search != SearchResult::kFound) return SearchFailed(search);
  std::printf("Pattern found at offset %" PRIx64 "\n", position);

  const WriteResult written = WriteStage(FileAccess(file.get()), position, read.offset, lines);
  if (written.failure) return WriteFailed(written);
  std::fclose(file.release());  // both writes have already reached the device
  PrintText("Patch completed.\n");
  return 0;
}

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  return RunPatch(CommandLineWords(argc, argv));
}
