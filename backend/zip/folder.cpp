/*
 * Packs a folder into a new, uniquely named temporary archive, encrypted when the password is
 * non-empty, and returns its path, with its SHA-256 where asked. Both Folder overloads and
 * FolderWithRandomPassword go through FolderWithSha256. It creates and locks the file, walks the
 * folder into a Packer that feeds an ArchiveWriter, then finishes and closes the file. On any
 * failure or exception it deletes the file and releases the lock; on success the lock goes back to
 * the caller.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/u8path.h"
#include "platform/platform.h"
#include "zip/archive_writer.h"
#include "zip/packer.h"
#include "zip/walk.h"
#include "zip/zip.h"

namespace zip {
namespace {

velk::Error SysError(const std::string& op, const std::string& path, int err) {
  return velk::Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

velk::Result<std::string> Folder(const std::string& folderPath, const std::string& pass) {
  std::shared_ptr<platform::FileLock> lock;
  // The lock lives only in this local, so the caller gets a path without holding its lock.
  return Folder(folderPath, pass, &lock);
}

velk::Result<std::string> Folder(const std::string& folderPath, const std::string& pass,
                                 std::shared_ptr<platform::FileLock>* lock) {
  auto packed = FolderWithSha256(folderPath, pass, lock);
  if (!packed) return packed.error();
  return packed->tempFile;
}

velk::Result<PackedArchive> FolderWithSha256(const std::string& folderPath, const std::string& pass,
                                             std::shared_ptr<platform::FileLock>* lock) {
  std::shared_ptr<platform::FileLock> own_lock;
  // With no place given for the lock, one is still taken and kept in own_lock until return.
  if (lock == nullptr) lock = &own_lock;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(platform::TempDir(), ec);
  // If the temp directory cannot be made absolute, its path is used as given.
  if (ec) dir = platform::TempDir();
  std::filesystem::path created;
  auto file = platform::CreateUniqueFile(dir, kTempPrefix, kTempSuffix, &created);
  if (!file) return velk::Error::Wrap("Failed to create temp file", file.error());
  std::FILE* f = *file;
  const std::string path = velk::U8String(created);
  // Locked before anything is written, so that the start-up clean-up of
  // another agent sharing this folder never removes an archive in the making.
  auto locked = platform::TryLockFile(created);
  if (!locked) {
    std::fclose(f);
    std::error_code rm;
    std::filesystem::remove(created, rm);
    return velk::Error::Wrap("Failed to create temp file", locked.error());
  }
  *lock = std::move(locked.value());
  // A large buffer keeps the writes few; the data is written front to back.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);

  velk::Status result;
  std::string sha256;
  try {
    ArchiveWriter w(f, path);
    {
      Packer packer(w, pass, Packer::DefaultWorkers());
      result = Walk(folderPath, [&](const WalkItem& item) { return packer.Add(item); });
      // Close runs only after a clean walk, so the walk's error is the one reported.
      if (result) result = packer.Close();
    }
    if (result) {
      if (auto st = w.Finish(); !st) result = velk::Error::Wrap("Failed to finish archive", st.error());
    }
    if (result) sha256 = w.Sha256Hex();
  } catch (...) {
    std::fclose(f);
    std::filesystem::remove(created, ec);
    lock->reset();
    throw;
  }
  // fclose flushes the 1 MiB buffer and can fail, but an earlier error is kept in preference.
  if (std::fclose(f) != 0 && result) {
    result = velk::Error::Wrap("Failed to finish archive", SysError("close", path, errno));
  }
  if (!result) {
    // A failed nightly run must not leave its partial archive behind.
    std::filesystem::remove(created, ec);
    lock->reset();
    return result.error();
  }
  return PackedArchive{path, sha256};
}

PackResult FolderWithRandomPassword(const std::string& folderPath) {
  PackResult r;
  auto pass = RandomPassword();
  // On failure only err is set, and no file is left behind.
  if (!pass) {
    r.err = velk::Error::Wrap("Failed to generate password", pass.error());
    return r;
  }
  r.pass = *pass;
  std::shared_ptr<platform::FileLock> lock;
  auto packed = FolderWithSha256(folderPath, r.pass, &lock);
  if (!packed) {
    r.err = packed.error();
    return r;
  }
  r.tempFile = packed->tempFile;
  r.sha256 = packed->sha256;
  r.lock = std::move(lock);
  return r;
}

}  // namespace zip
