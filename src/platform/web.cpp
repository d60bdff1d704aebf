// The web host: each run is a program of its own in a Web Worker of the
// page, on the files the user picked there, which are read in place and
// never written (src/web_host/: the page's files, their reads, and what
// the page is told after the run). Here, what the host is besides its files.

#include <cstdio>
#include <cstdint>

#include "platform/platform.hpp"

// The page's files and the made ones are all bytes in place.
bool HoldsBytesAtPositions(std::FILE*) { return true; }

// Each run has the page's files to itself.
void LockTarget(std::FILE*) {}

// A made file is bytes in memory under one name: the maker copies instead.
Linked LinkFile(const char*, const char*) { return Linked::kNone; }

bool SyncFolder(std::string_view) { return true; }

LockTaken TakeLock(const char*, bool, FilePtr&) { return LockTaken::kTaken; }
bool ReleaseLock(const char*, FilePtr&) { return true; }

bool NameFits(std::string_view) { return true; }

bool SeekTo(std::FILE* file, std::int64_t position) {
  return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentPosition(std::FILE* file) { return ftello(file); }

// What reaches the page's files is as final as it gets: the user's disk
// sees it only when the download is saved.
bool SyncFile(std::FILE* file) { return std::fflush(file) == 0; }

// A worker has one thread.
std::size_t ConcurrentReads(std::FILE*) { return 1; }

// A worker is ended only by its page, which then discards the whole run;
// its files are the page's, named only once the run has ended.
void HoldInterrupts() {}
void EndRunOnInterrupt(void (*)(const void*), const void*, std::string_view) {}
void DeferInterrupts() {}
void AllowInterrupts() {}

// The page shows the report when the run has ended: no line is rewritten.
bool IsTerminal(std::FILE*) { return false; }
std::uint64_t Milliseconds() { return 0; }

// The page's files are chosen by the user and held in memory: what fails
// is said by the report's own words.
std::string_view SystemReason() { return {}; }

// Line by line, as a terminal shows them: the page keeps standard output and
// standard error in the order they were written.
void GuardStandardStreams() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }
