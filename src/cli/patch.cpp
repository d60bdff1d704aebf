// patch <filename> <patchname>: applies one binary patch to one existing file
// and keeps the file's 16-bit word sum through the checksum word at offset 18.
// The core only says what happened; this driver prints every report.

#include "cli/patch.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "apply/description.hpp"
#include "apply/target.hpp"
#include "cli/patch_reports.hpp"
#include "platform/platform.hpp"

namespace {

// The reports of the run's failures; each gives error's status.
int TargetNotOpened(std::string_view filename) {
  ReportTargetNotOpened(filename);
  return error();
}

int PatchFileNotOpened(std::string_view patchname) {
  ReportPatchFileNotOpened(patchname);
  return error();
}

int PatchFileNotUsable(std::string_view patchname) {
  ReportPatchFileNotUsable(patchname);
  return error();
}

int SearchFailed(SearchResult search) {
  ReportSearchFailed(search);
  return error();
}

int WriteFailed(const WriteResult& result) {
  ReportWriteFailed(result);
  return error();
}

void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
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
  ReportSupportNotice();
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
  ReportFound(position);

  const WriteResult written = WriteStage(FileAccess(file.get()), position, read.offset, lines);
  if (written.failure) return WriteFailed(written);
  std::fclose(file.release());  // both writes have already reached the device
  PrintText("Patch completed.\n");
  return 0;
}
