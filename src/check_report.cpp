// mkpatch --check <patchname> [<target> ...]: how patch reads the patch
// file, what in it is likely a mistake, and what it would do to each target.
// Writes nothing; the findings are the checker's, the words here.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "checker.hpp"
#include "description.hpp"
#include "messages.hpp"
#include "mkpatch.hpp"
#include "platform.hpp"

namespace {

// Three characters of room for each byte of the longest line. The callers pass wildcards as true
// only for the pattern, since a 2E in the patch is a plain byte to write.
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

// The view points into the buffers of file, so it must not outlive them.
std::string_view LineText(const PatchFileFindings& file, Line line) {
  const TextBuffer& text = line == Line::kPattern ? file.text.pattern
                           : line == Line::kOffset ? file.text.line
                                                   : file.text.patch;
  return TextOf(text);
}

// The phrases carry no period, because PrintFinding may add decoded bytes, the offset or the cut
// line before it ends the sentence.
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

// Builds one sentence from left to right: line, column, quoted text, reason, then whatever the
// kind of finding adds.
void PrintFinding(const PatchFileFindings& file, const Finding& f) {
  Print("Suspect: ");
  Print(LineName(f.line));
  // The checker notes a cut with length 0, so the block below for quoted text is skipped and the
  // column has to be printed here. Columns are kept from 0 and shown from 1.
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
    // A longer text is cut for display only: of a 30-character word, the first 24 are shown, then
    // three dots.
    constexpr std::size_t kShown = 24;
    Print(", \"");
    Print(Part(LineText(file, f.line), f.column, std::min(f.length, kShown)));
    Print(f.length > kShown ? "...\"" : "\"");
  }
  Print(": ");
  Print(SuspectText(f.suspect));
  if (f.decodedCount > 0) {
    // For kAnyByte the decoded byte is 2E, which the phrase already names. Other kinds show the
    // bytes kept in the finding, at most four.
    Print(f.suspect == Suspect::kAnyByte ? "" : "; read as ");
    if (f.suspect != Suspect::kAnyByte) PrintBytes(std::span(f.decoded).first(f.decodedCount), false);
  }
  if (f.suspect == Suspect::kOffsetText) {
    Print("; the offset is read as ");
    PrintNumber(file.read.offset, 10);
  }
  if (CutsTheLine(f.suspect)) {
    // What stands before the cut, less a final line feed that would break the quoted text over two
    // lines.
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

// Only the first patternLength and patchLength bytes of the arrays were decoded; the rest is zero
// filling and must not be printed.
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

// The word is empty when it could not be read, or, for the one after, when the write stage failed.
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
  // CheckTarget stops at the first obstacle and leaves later fields at their defaults. The tests
  // below therefore keep its order: readable, found, not before the start, and only then the place
  // and old bytes.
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
  // The second search starts one byte after the first match, so overlapping matches count: 41 41
  // in a file of 41 41 41 is found at 0 and again at 1.
  if (found.second) {
    Print("  Suspect: found again at offset ");
    PrintNumber(*found.second, 16);
    Print("; the first place wins.\n");
  } else {
    Print("  found once in this file.\n");
  }
  // The place is the match plus the signed offset: a match at 16 with offset -20 gives -4.
  if (found.beforeStart) {
    Print("  the patch would go before the start of the file: patch would refuse it.\n");
    return false;
  }
  Print("  patch goes at offset ");
  PrintNumber(found.place, 16);
  Print(", replacing ");
  if (found.oldCount > 0) PrintBytes(std::span(found.old).first(found.oldCount), false);
  // A patch can run over the file's end. With 100 bytes in the file, a place of 98 and a 5-byte
  // patch, two old bytes are shown and "3 bytes past the end" follows; from place 100 on there are
  // no old bytes at all.
  if (found.oldCount < file.patchLength) {
    Print(found.oldCount > 0 ? " and " : "");
    PrintNumber(static_cast<std::int64_t>(file.patchLength - found.oldCount), 10);
    Print(" bytes past the end");
  }
  Print("\n");
  if (found.zerosAdded > 0) {
    // Exactly 1 MiB of zeros is still not suspect. The return at the end of this function uses the
    // same limit, so change both together.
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
  // The word before comes from the target itself, the word after from the image the write stage
  // ran on, so the target stays unchanged.
  if (found.checksumWord) {
    PrintOptionalWord("  checksum word ", found.wordBefore);
    PrintOptionalWord(" before, ", found.wordAfter);
    Print(" after\n");
  } else {
    Print("  no DOS executable header: bytes 18 and 19 are left as they are\n");
  }
  // Stricter than whether patch would succeed: a second match, a patch already there or a long run
  // of zeros makes the target suspect though patch would still write to it.
  return !found.second && !found.alreadyApplied && found.zerosAdded <= (std::int64_t{1} << 20);
}

}  // namespace

// The first word names the patch file and the rest are targets, so words must not be empty. Gives
// 0 when nothing is suspect or refused, otherwise 1, or what Refuse gives when the patch file
// cannot be opened.
int RunCheck(std::span<char* const> words) {
  const std::string_view patchName = words[0];
  FilePtr patchFile = OpenToRead(patchName.data());
  if (!patchFile) return Refuse(patchName, "cannot be read", SystemReason());
  // Too large for a small stack.
  const auto findings = std::make_unique<PatchFileFindings>();
  PatchFileFindings& file = *findings;
  ReadForCheck(patchFile.get(), file);
  // The findings hold their own copies of the lines, so the file is not needed for the targets.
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
  // No test of file.more is needed: it grows only once the findings array is full, and then count
  // is not 0.
  bool clean = file.count == 0 && file.usable;
  if (!file.usable) Print("patch would refuse this patch file.\n");
  for (std::size_t t = 1; t < words.size() && file.usable; ++t) {
    // PrintTarget stands first so that it runs, and reports, even after an earlier target or the
    // patch file was found suspect.
    clean = PrintTarget(words[t], file) && clean;
  }
  Print(clean ? "Nothing suspect.\n" : "Suspect or refused: see above.\n");
  return clean ? 0 : 1;
}
