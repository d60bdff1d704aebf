// patch <filename> <patchname>: applies one binary patch to one existing file
// and keeps the file's 16-bit word sum through the checksum word at offset 18.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "description.hpp"
#include "platform.hpp"
#include "target.hpp"

namespace {

// Held in full, whatever their length.
std::string_view filename;
std::string_view patchname;

void PrintText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void PrintLine(std::string_view text, std::string_view name) {
  PrintText(text);
  PrintName(name);
  PrintText("\n");
}

// What was read, shown before anything is judged.
void EchoPatchDescription(std::int32_t offset) {
  PrintText("Applying patch ");
  PrintText(TextOf(patch));
  std::printf("at offset %ld\n", static_cast<long>(offset));
  PrintText("from pattern ");
  PrintText(TextOf(pattern));
  PrintText("to file: ");
  PrintName(filename);
  PrintText(".\n\n");
}

}  // namespace

[[noreturn]] void usage() {
  std::fputs(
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
      "This applies 6 NOPs to the indicated file starting at the position of byte BB.\n",
      stdout);
  EndRun(1);
}

// Closes every failure report. The process end flushes and closes whatever
// is still open, so bytes already written stay written.
[[noreturn]] void error() {
  std::fputs(
      "\nContact Tarvik Technical Support if you are unable to determine the\n"
      "cause of this failure and/or need more information concerning this patch.\n",
      stdout);
  EndRun(1);
}

namespace {

// The reports of the driver's own failures; each ends the run through error.
[[noreturn]] void TargetNotOpened() {
  PrintLine("Could not open file: ", filename);
  std::fputs(
      "Check to see if file exists and that you have access rights sufficient\n"
      "to write to the file.\n",
      stdout);
  error();
}

[[noreturn]] void PatchFileNotOpened() {
  PrintLine("Could not open patch file: ", patchname);
  std::fputs(
      "Check to see if file exists and that you have rights to read the file.\n",
      stdout);
  error();
}

[[noreturn]] void PatchFileNotUsable() {
  PrintLine("Problem reading patch file: ", patchname);
  std::fputs(
      "Check to see that file is a valid patch file for use with this program.\n",
      stdout);
  error();
}

}  // namespace

int main(int argc, char* argv[]) {
  GuardStandardStreams();
  const std::span<char* const> words = CommandLineWords(argc, argv);
  if (words.size() != 3) usage();
  const std::string_view first = words[1];
  if (first == "?" || first == "help") usage();
  filename = words[1];
  patchname = words[2];

  // Both names are whole words of the command line, so their data is
  // terminated.
  FilePtr file = OpenTarget(filename.data());
  if (!file) TargetNotOpened();
  LockTarget(file.get());  // one run at a time on a file, held to the end
  FilePtr patchfile = OpenPatchFile(patchname.data());
  if (!patchfile) PatchFileNotOpened();

  const PatchFileRead read = ReadPatchFile(patchfile.get());
  EchoPatchDescription(read.offset);
  patchfile.reset();
  if (!PatchFileUsable(read)) PatchFileNotUsable();

  std::int16_t plen = 0;
  ParsePattern(pattern, &plen);
  const auto decodedPattern = std::span<const unsigned char>(pattern).first(
      static_cast<std::size_t>(plen));
  std::int64_t position = 0;
  if (!SearchStage(file.get(), decodedPattern, &position)) error();
  if (!WriteStage(file.get(), position, read.offset)) error();
  std::fclose(file.release());  // both writes have already reached the device
  std::fputs("Patch completed.\n", stdout);
  return 0;
}
