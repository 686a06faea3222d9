// The thin layer over the operating system: everything that differs between
// POSIX and Windows builds lives behind these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace platform {

// Local calendar time of t (thread-safe).
std::tm LocalTime(std::time_t t);
// The numeric UTC offset and the zone's abbreviation in force at t, whose
// local time is local: "-0600 CST".
std::string ZoneOf(const std::tm& local, std::time_t t);
// UTC calendar time of t (thread-safe).
std::tm UtcTime(std::time_t t);

// Fills buf with n bytes from the system's cryptographically secure random
// source. Fails only when the source cannot deliver all n bytes.
velk::Status SecureRandom(void* buf, std::size_t n);

// The system temporary directory (TMPDIR / TEMP, else the platform default).
std::filesystem::path TempDir();

// Creates a new file that did not exist before, in dir, named
// prefix + <random> + suffix, opened for writing. The caller owns the FILE*.
velk::Result<std::FILE*> CreateUniqueFile(const std::filesystem::path& dir, const std::string& prefix,
                                          const std::string& suffix, std::filesystem::path* created);

// Creates a file in dir for reading and writing that no name refers to
// once this returns: it disappears when it is closed, or when the process
// ends in any way, and leaves nothing behind. Readable by its owner only.
velk::Result<std::FILE*> CreateScratchFile(const std::filesystem::path& dir);

// An exclusive advisory lock on a file, held until the object is destroyed.
// Other processes that try to lock the same file meanwhile are refused.
class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  friend velk::Result<std::unique_ptr<FileLock>> TryLockFile(const std::filesystem::path& path);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Takes the exclusive lock on an existing file without waiting. Fails when
// the file cannot be opened or another holder has it locked.
velk::Result<std::unique_ptr<FileLock>> TryLockFile(const std::filesystem::path& path);

// Files that hold secrets (the database with the API keys, its journals,
// the upload URL store) are kept from other users of the machine. On POSIX
// systems a file gets mode 0600 and a folder 0700; on Windows the folder's
// inherited access rules apply and these do nothing.
//
// Creates the file when it is missing, readable and writable by its owner
// only, and tightens an existing one to that (its content is untouched).
velk::Status CreateOwnerOnlyFile(const std::filesystem::path& p);
// Creates the folder (not its parents) when it is missing, for its owner
// only, and tightens an existing one to that.
velk::Status CreateOwnerOnlyDir(const std::filesystem::path& p);
// Tightens an existing file or folder to its owner only; a missing one is
// no error.
velk::Status RestrictToOwner(const std::filesystem::path& p);

// Folder of the running executable.
std::filesystem::path ExecutableDir();

// Tries to bind a TCP listening socket on host:port (then closes it) to
// learn why a server could not: "listen tcp :PORT: bind: <cause>". *err_no
// gets the system's error number (0 on success).
velk::Status ProbeListen(const std::string& host, int port, int* err_no);
// Whether err_no says the address family (IPv6) is not available.
bool IsAddressFamilyUnsupported(int err_no);
// Whether a listening socket should set SO_REUSEADDR: on POSIX systems it
// only lets a restarted server bind past connections in TIME_WAIT; on
// Windows it would let another program bind the same port, so it is not set.
bool ListenWithReuseAddress();

// Opens a file like std::fopen, with the path in the system's own form, so
// that names outside the ANSI code page open on Windows too.
std::FILE* OpenFile(const std::filesystem::path& p, const char* mode);

// Opens the null device on each of the standard descriptors 0-2 that is
// closed, so that files opened later never take their place (and get
// written to as standard output). Call first thing in main.
void OpenClosedStdDescriptors();

// Sets up the memory allocator for a small, steady footprint: one heap
// shared by all threads (rather than one per thread, each keeping its own
// freed memory), and large buffers (a packed block, an upload chunk) taken
// from the system and given back as soon as they are freed. Call first
// thing in main, before any thread starts.
void TuneAllocator();
// Hands memory that the allocator keeps free back to the system (after a
// backup run, say).
void ReleaseFreeMemory();

// Raises the soft limit of open descriptors to the hard one; returns the
// limit in force afterwards, or -1 when there is none or it cannot be read.
int RaiseOpenFileLimit();

// Whether the stream is attached to a terminal.
bool IsTerminal(std::FILE* f);

// A readable stack trace of the calling thread, one frame per line.
std::string StackTrace();

// Ends the process at once with the given status: flushes stdio buffers of
// stdout/stderr, runs no destructors, atexit handlers or other tasks.
[[noreturn]] void ExitNow(int status);

}  // namespace platform
