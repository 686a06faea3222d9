// The ZIP container: local headers, data descriptors, central directory and
// end records, written strictly front to back, with the SHA-256 of every
// byte written. Internal to the zip module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zip {

// Sizes at or above this limit need ZIP64 fields.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;
// A file this large (by its size when visited) gets a ZIP64 local header
// and data descriptor up front: its compressed size, Deflate's expansion
// and the AES overhead included, may cross kZip32Limit.
inline constexpr std::uint64_t kZip64LocalThreshold = 0xFF000000u;

class ArchiveWriter {
 public:
  // Writes to f, which the caller keeps owning and closes after Finish().
  // path names the file in error texts.
  ArchiveWriter(std::FILE* f, std::string path);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Writes the local header of the next entry. An encrypted entry carries
  // the WinZip AES record (method 99 around Deflate); an unencrypted one is
  // plain Deflate with UTF-8 flag. zip64 gives the local header a ZIP64
  // record, so its data descriptor carries 8-byte sizes.
  velk::Status BeginEntry(std::string_view name, bool encrypted, bool zip64);
  // Entry data, as stored (for an encrypted entry: salt, verifier,
  // ciphertext, MAC).
  velk::Status Write(const void* data, std::size_t n);
  // Writes the data descriptor and remembers the central directory record.
  // compressed counts every stored byte of the entry; crc is 0 for AE-2.
  velk::Status EndEntry(std::uint64_t compressed, std::uint64_t uncompressed, std::uint32_t crc);
  // Writes the central directory and end records and flushes the stream.
  velk::Status Finish();
  // The SHA-256 of everything written, as 64 lowercase hex digits; the
  // archive file's own checksum once Finish() succeeded. Ends the hash:
  // nothing may be written after it.
  std::string Sha256Hex();

  std::uint64_t Offset() const { return offset_; }
  std::uint64_t EntryCount() const { return entries_; }

 private:
  velk::Status Put(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }
  // Moves every full piece of the central directory to the scratch file.
  velk::Status SpillCentral();
  // Writes the spilled pieces into the archive, in order.
  velk::Status CopySpilled();
  // "OP scratch file in DIR: cause" (err 0: the file ended early).
  velk::Error ScratchError(const char* op, int err) const;

  std::FILE* f_;
  std::string path_;
  struct Hash;
  Hash* hash_;
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
  static constexpr std::size_t kCentralPiece = 64 * 1024;
  // The central directory grows with the number of files (about 100 bytes
  // each); past this much it goes to a scratch file beside the archive, so
  // memory stays the same whatever the folder holds.
  static constexpr std::size_t kCentralInMemory = 1024 * 1024;
  std::vector<std::string> central_;  // central directory records not spilled, in pieces
  std::uint64_t central_size_ = 0;    // all of it, spilled or not
  std::FILE* spill_ = nullptr;
  std::uint64_t spilled_ = 0;

  // The entry being written.
  std::string name_;
  bool encrypted_ = false;
  bool zip64_local_ = false;
  std::uint64_t local_offset_ = 0;
};

}  // namespace zip
