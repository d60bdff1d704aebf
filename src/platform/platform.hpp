// The few places where the host system shows through: the command line's
// words and how a name is shown, opening the two files, 64-bit positions,
// positional access to the target with its length, sync and lock, held-back
// interrupts, and what standard output does when its reader has gone. Each
// host implements it in one file of src/platform/, which the build picks:
// posix.cpp, windows.cpp, dos.cpp or web.cpp (a worker of the web page,
// whose calls on the page's files are src/web_host/page_files.cpp's).
// Where names are the user's bytes (all but Windows), the command line's
// words and PrintName are byte_names.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The words of the command line, the program's name first, each ending in a
// null: argv's bytes as given, except on Windows. Windows holds every name as
// UTF-16, and its C runtime's argv has been through the ANSI code page; there
// the words are the system's own UTF-16 words held as UTF-8
// (platform/windows_names.hpp), which the open calls and PrintName turn back
// into the same units.
std::span<char* const> CommandLineWords(int argc, char* argv[]);

// Writes a name from the command line to standard output (or `stream`, the
// standard error) as the user typed it. On Windows a console gets its
// characters through the console's wide output, a file or a pipe its UTF-8
// bytes; elsewhere the bytes go as given.
void PrintName(std::string_view name, std::FILE* stream = stdout);

// Opens an existing file for reading and writing, binary; never creates or
// truncates it. A read-only file, a directory, or anything that does not
// hold bytes at positions (below) gives null, at once.
FilePtr OpenTarget(const char* name);

// Whether the file holds bytes at positions, as a file on a disk does: a
// regular file, or a block device where the host has them. Not a pipe, a
// socket or a character device (a terminal, /dev/zero), whose reads never
// come back to a place and may never end. DOS's devices are not told apart.
bool HoldsBytesAtPositions(std::FILE* file);

// Takes an exclusive lock on the target, waiting while another run holds
// one, and keeps it until the file is closed. Where the file system has no
// locks the run goes on without one.
void LockTarget(std::FILE* file);

// Opens an existing file for reading, binary (a patch file's text
// conventions are its reader's own). A directory gives null, as it would on
// DOS. The open never waits: a FIFO that no one writes to reads as empty.
FilePtr OpenToRead(const char* name);

// What a name holds, a link at it not followed: nothing, a file, or
// something else (a folder, a link, a FIFO, a device); kUnusable where the
// name cannot be looked up at all (too long for the file system, a folder
// on its way that is not one or cannot be searched), SystemReason saying
// why.
enum class NameHolds { kNothing, kFile, kOther, kUnusable };
NameHolds WhatIsAt(const char* name);

// Creates a file that does not exist yet, for writing, binary. Null when it
// cannot; *existed then tells whether a file of that name was in the way.
FilePtr CreateNewFile(const char* name, bool* existed);

// Gives `from` the name `to`, in one step where the system has one,
// replacing any file of that name. Both lie in one folder.
bool RenameOver(const char* from, const char* to);

bool RemoveFile(const char* name);

// Gives the file `existing` a second name, `link`, in the same folder:
// kTaken when `link` is not free, kNone where the file system or the host
// has no such links (or refuses this one).
enum class Linked { kLinked, kTaken, kNone };
Linked LinkFile(const char* existing, const char* link);

// Makes the names changed in `folder` (empty for the current one, else
// ending in its separator) reach the device; true where the host has no
// such step, or the file system syncs its folders by itself.
bool SyncFolder(std::string_view folder);

// A lock that one run at a time holds, on the file `name` that stands for
// it, created where missing. kBusy: another run holds it; with `wait` the
// call waits for it instead, where the host can wait. Where the file system
// has no locks the run goes on without one.
enum class LockTaken { kTaken, kBusy, kFailed };
LockTaken TakeLock(const char* name, bool wait, FilePtr& lock);
// Removes the lock's file, then lets the lock go; a run that was waiting on
// the removed file takes the lock again on a new one. False when the file
// could not be removed.
bool ReleaseLock(const char* name, FilePtr& lock);

// Whether the system keeps a name as given: DOS cuts a name's parts to
// eight characters and three, which could make two names one.
bool NameFits(std::string_view name);

// Whether two names lead to one existing file.
bool IsSameFile(const char* a, const char* b);

// 64-bit positions of the stream: long is 32 bits on some systems.
bool SeekTo(std::FILE* file, std::int64_t position);
std::int64_t CurrentPosition(std::FILE* file);

// The target at given positions, below the stream's buffer, for the write
// stage: nothing is held back that could reach the file later, so after a
// failed write the run can put back exactly what it changed.
// ReadAt gives how many bytes arrived: fewer at the end of the file or on an
// error. WriteAt gives true when every byte reached the file.
std::size_t ReadAt(std::FILE* file, std::int64_t position,
                   std::span<unsigned char> bytes);
bool WriteAt(std::FILE* file, std::int64_t position,
             std::span<const unsigned char> bytes);
std::optional<std::int64_t> FileLength(std::FILE* file);
bool SetFileLength(std::FILE* file, std::int64_t length);
// Gives true once everything written has reached the device.
bool SyncFile(std::FILE* file);

// How many positional reads of the file can usefully run at once: the cores
// this process may run on, for a regular file or a block device; 1 for
// anything else, and where the system would serve them one after another.
std::size_t ConcurrentReads(std::FILE* file);

// Why the last call that failed failed, as the system words it ("No such
// file or directory"); empty where the host cannot tell. Asked for at once,
// before any other call can change it.
std::string_view SystemReason();

// From here until HoldInterrupts, an interrupt (SIGINT, SIGTERM, SIGHUP and
// SIGQUIT; Ctrl-C and Ctrl-Break on Windows and DOS) ends the run at once:
// cleanup(self) runs, `message` goes to standard error, and the status is
// 1. `cleanup` runs inside a signal handler, or on a thread of its own, so
// it may only remove files whose names it finds ready in `self`. Between
// DeferInterrupts and AllowInterrupts an interrupt waits, while the run
// changes what `cleanup` reads.
void EndRunOnInterrupt(void (*cleanup)(const void* self), const void* self,
                       std::string_view message);
void DeferInterrupts();
void AllowInterrupts();

// Whether the stream goes to a terminal (or a console), where a progress
// line can be rewritten in place.
bool IsTerminal(std::FILE* stream);
// A clock in milliseconds, from any start; 0 where the host has none.
std::uint64_t Milliseconds();

// From here to the end of the process, the interrupts a user or the system
// sends (and a file-size limit's signal) no longer end the run: it finishes
// or puts the file back first, and ends as it would have without them.
void HoldInterrupts();

// A file-size limit is never a signal that ends the run: the write that
// crosses it fails, and is reported as a failed write.
// Output errors must never stop or change a run: a pipe whose reader has gone
// may not kill the process, and a closed standard stream is reopened on the
// null device before any file is opened, so the target can never take its
// place and receive the tool's messages. Standard output is set to text,
// where the system's line end is CR LF.
void GuardStandardStreams();

