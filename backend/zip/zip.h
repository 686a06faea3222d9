// Packs a folder into a ZIP archive in the system temporary directory, every
// entry Deflate-compressed (level 5) and encrypted with WinZip AES (AE-2,
// AES-256) under one password. Stretches that Deflate would not shrink
// (photos, videos, other archives) are judged cheaply and kept in stored
// blocks of the entry's Deflate stream instead of being compressed in vain.
//
// Entries follow a depth-first walk in byte-wise name order, a directory
// before its contents; names are the paths relative to the folder, joined
// with "/", directories ending in "/". No times, attributes or comments are
// stored. A symbolic link is never descended into: a link to a file is
// archived with the file's content, a link to a directory becomes an empty
// directory entry. The folder itself may be a symbolic link to a directory.
//
// Both operations block until the archive is complete. The first failure
// ends the build (nothing is skipped), and a failed build leaves no file
// behind. Memory stays bounded whatever the file sizes; the work is spread
// over a reader, a writer and as many compressing threads as the machine has
// cores, and at most one source file is open at any time.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace platform {
class FileLock;
}

namespace zip {

// Archives are named kTempPrefix + random hex + kTempSuffix.
inline constexpr const char* kTempPrefix = "velkbkup-";
inline constexpr const char* kTempSuffix = ".zip";

struct PackResult {
  std::string tempFile;  // full path of the finished archive; empty on failure
  std::string pass;      // the password; empty only if generating it failed
  std::string sha256;    // SHA-256 of the archive file, 64 lowercase hex digits; empty on failure
  velk::Status err;
  // The exclusive lock on the archive, taken before its first byte was
  // written. Whoever keeps it tells other agents sharing the temporary
  // folder that the file is in use; null on failure.
  std::shared_ptr<platform::FileLock> lock;
};

// A finished archive and its checksum.
struct PackedArchive {
  std::string tempFile;  // full path of the closed archive file
  std::string sha256;    // SHA-256 of the file as stored, 64 lowercase hex digits
};

// Generates a fresh 32-character password (RandomPassword) and packs the
// folder as Folder does; sha256 is taken from the bytes as they are written,
// so the archive need not be read back for it.
// If the password cannot be generated: empty path and password, and the
// cause wrapped with "Failed to generate password". If Folder fails: empty
// path, the password, and Folder's error unchanged.
PackResult FolderWithRandomPassword(const std::string& folderPath);

// Packs folderPath into a new archive, created exclusively in the system
// temporary directory with a unique name ending ".zip", and returns its full
// path; the closed file then belongs to the caller. An empty pass writes the
// entries unencrypted (plain Deflate with CRC-32). Errors, each "context:
// cause":
//   "Failed to create temp file"      the archive file cannot be created
//   "Failed to walk in folder"        the folder or an entry cannot be
//                                     examined, or a directory listed
//   "Failed to open file <path>"      a file cannot be opened
//   "Failed to encryp file <path>"    an encrypted entry cannot be started
//   "Failed to create zip header"     an unencrypted entry cannot be started
//   "Failed to copy file <path>"      reading the file or writing its entry
//   "Failed to finish archive"        central directory, flush or close
// On failure the partial archive is removed and no path is returned.
velk::Result<std::string> Folder(const std::string& folderPath, const std::string& pass);
// As Folder; the archive stays locked (platform::TryLockFile) from its
// creation until *lock is released by the caller.
velk::Result<std::string> Folder(const std::string& folderPath, const std::string& pass,
                                 std::shared_ptr<platform::FileLock>* lock);

// Folder, returning also the SHA-256 of the archive file, computed from the
// bytes as they are written. With a lock, as the Folder above that takes one;
// without, the archive is unlocked once it is returned.
velk::Result<PackedArchive> FolderWithSha256(const std::string& folderPath, const std::string& pass,
                                             std::shared_ptr<platform::FileLock>* lock = nullptr);

// 32 characters: 22 letters a-z/A-Z and 10 digits, each drawn uniformly from
// OpenSSL's secure random source, the digits at random positions.
velk::Result<std::string> RandomPassword();

}  // namespace zip
