/*
 * Writes a ZIP archive strictly front to back through one stdio stream, hashing every byte with
 * SHA-256 as it goes out. For each entry, callers run BeginEntry, then Write for the entry's
 * stored bytes, then EndEntry; Finish runs once after all entries, and Sha256Hex comes last
 * because it ends the hash. Sizes and CRC are only known after the data, so local headers carry
 * zeros and the real values go into a trailing data descriptor and a central directory record.
 * Those records collect in memory pieces, spill to a scratch file past a bound, and Finish copies
 * them back before the end records.
 */
#include "zip/archive_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/u8path.h"
#include "platform/platform.h"

namespace zip {
namespace {

constexpr std::uint16_t kVersionMadeBy = 0x0014;  // host 0 (FAT), format 2.0
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;           // needed for ZIP64 records
constexpr std::uint16_t kFlagsEncrypted = 0x0009;  // encrypted, data descriptor
constexpr std::uint16_t kFlagsPlain = 0x0808;      // UTF-8 names, data descriptor
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAes = 99;

// Each helper appends v least significant byte first, the byte order of every ZIP field.
void Le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// WinZip AES extra record: AE-2, vendor "AE", AES-256, Deflate inside.
std::string AesExtra() {
  std::string e;
  Le16(e, 0x9901);
  // Data size 7: the version, vendor, strength and method fields that follow take 2 + 2 + 1 + 2
  // bytes.
  Le16(e, 7);
  Le16(e, 2);
  Le16(e, 0x4541);
  e += static_cast<char>(3);
  Le16(e, kMethodDeflate);
  return e;
}

// Values that do not fit in 32 bits become the all-ones marker that sends readers to the ZIP64
// record; an offset of 0x100000000 is stored as 0xFFFFFFFF. kZip32Limit itself is clamped too,
// since it equals the marker.
std::uint32_t Clamp32(std::uint64_t v) { return v >= kZip32Limit ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

// Kept behind a pointer so the header needs no OpenSSL types; hex caches the digest because the
// context can be finalised only once.
struct ArchiveWriter::Hash {
  EVP_MD_CTX* ctx = nullptr;
  std::string hex;  // set once the hash is ended
};

ArchiveWriter::ArchiveWriter(std::FILE* f, std::string path) : f_(f), path_(std::move(path)), hash_(new Hash) {
  hash_->ctx = EVP_MD_CTX_new();
  // On failure both the context and the Hash are freed before throwing, because the destructor
  // does not run for a constructor that throws.
  if (hash_->ctx == nullptr || EVP_DigestInit_ex(hash_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(hash_->ctx);
    delete hash_;
    throw std::bad_alloc();
  }
}

ArchiveWriter::~ArchiveWriter() {
  if (spill_ != nullptr) std::fclose(spill_);
  EVP_MD_CTX_free(hash_->ctx);
  delete hash_;
}

velk::Status ArchiveWriter::Write(const void* data, std::size_t n) {
  if (n == 0) return {};
  // Hashed as handed to the file: the file is written front to back and
  // never rewritten, so this is the checksum of the file as stored.
  if (EVP_DigestUpdate(hash_->ctx, data, n) != 1) return velk::Error("write " + path_ + ": SHA-256 failed");
  if (std::fwrite(data, 1, n, f_) != n) {
    int e = errno;
    // errno is read right after fwrite; a short write that leaves errno at 0 is reported as EIO.
    return velk::Error("write " + path_ + ": " + std::strerror(e != 0 ? e : EIO));
  }
  // Advanced only after a full write, so offset_ stays the file position that BeginEntry records
  // and Finish uses as the directory start.
  offset_ += n;
  return {};
}

std::string ArchiveWriter::Sha256Hex() {
  // Later calls return the cached text, so this may be called more than once.
  if (!hash_->hex.empty()) return hash_->hex;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(hash_->ctx, digest, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  // Each byte becomes two digits, high nibble first: 0x3a gives "3a".
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  hash_->hex = hex;
  return hex;
}

velk::Status ArchiveWriter::BeginEntry(std::string_view name, bool encrypted, bool zip64) {
  // The name length field has 16 bits; the check comes before any member changes, so a rejected
  // name leaves the previous entry's state intact.
  if (name.size() > 0xFFFF) return velk::Error("zip: entry name too long");
  name_.assign(name);
  encrypted_ = encrypted;
  zip64_local_ = zip64;
  // The central record needs the header's position, so it is taken before the header is written.
  local_offset_ = offset_;

  std::string extra;
  if (zip64) {
    // Sizes follow in the data descriptor; the record only announces that
    // the descriptor uses 8-byte sizes.
    Le16(extra, 0x0001);
    // Room for two 8-byte sizes, left zero.
    Le16(extra, 16);
    Le64(extra, 0);
    Le64(extra, 0);
  }
  if (encrypted) extra += AesExtra();

  std::string h;
  Le32(h, 0x04034b50);
  Le16(h, zip64 ? kVersion45 : kVersion20);
  Le16(h, encrypted ? kFlagsEncrypted : kFlagsPlain);
  Le16(h, encrypted ? kMethodAes : kMethodDeflate);
  Le16(h, 0);  // time
  Le16(h, 0);  // date
  // CRC and sizes stay zero here; both flag values set bit 3, which tells readers to take them
  // from the data descriptor that EndEntry writes.
  Le32(h, 0);  // CRC-32
  Le32(h, 0);  // compressed size
  Le32(h, 0);  // uncompressed size
  Le16(h, static_cast<std::uint16_t>(name_.size()));
  Le16(h, static_cast<std::uint16_t>(extra.size()));
  h += name_;
  h += extra;
  return Put(h);
}

velk::Status ArchiveWriter::EndEntry(std::uint64_t compressed, std::uint64_t uncompressed, std::uint32_t crc) {
  // For example, compressed = 0x100000000 makes big_sizes true and switches the descriptor to
  // 8-byte sizes.
  const bool big_sizes = compressed >= kZip32Limit || uncompressed >= kZip32Limit;
  // A ZIP64 local header promised 8-byte descriptor sizes; keep that promise
  // and declare the sizes in the central directory the same way.
  const bool zip64_sizes = big_sizes || zip64_local_;

  std::string d;
  Le32(d, 0x08074b50);
  Le32(d, crc);
  if (zip64_sizes) {
    Le64(d, compressed);
    Le64(d, uncompressed);
  } else {
    // Both sizes are below kZip32Limit on this path, so the casts lose nothing.
    Le32(d, static_cast<std::uint32_t>(compressed));
    Le32(d, static_cast<std::uint32_t>(uncompressed));
  }
  if (auto st = Put(d); !st) return st;

  const bool big_offset = local_offset_ >= kZip32Limit;
  std::string extra;
  if (zip64_sizes || big_offset) {
    std::string z;
    if (zip64_sizes) {
      // The ZIP64 record lists the uncompressed size before the compressed one, the reverse of the
      // descriptor's order.
      Le64(z, uncompressed);
      Le64(z, compressed);
    }
    // The offset is added only when it does not fit; with big sizes and a big offset, z holds 24
    // bytes.
    if (big_offset) Le64(z, local_offset_);
    Le16(extra, 0x0001);
    Le16(extra, static_cast<std::uint16_t>(z.size()));
    extra += z;
  }
  if (encrypted_) extra += AesExtra();

  std::string c;
  Le32(c, 0x02014b50);
  Le16(c, kVersionMadeBy);
  Le16(c, (zip64_sizes || big_offset) ? kVersion45 : kVersion20);
  Le16(c, encrypted_ ? kFlagsEncrypted : kFlagsPlain);
  Le16(c, encrypted_ ? kMethodAes : kMethodDeflate);
  Le16(c, 0);  // time
  Le16(c, 0);  // date
  Le32(c, crc);
  // The marker sends readers to the ZIP64 record for both sizes.
  Le32(c, zip64_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(compressed));
  Le32(c, zip64_sizes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(uncompressed));
  Le16(c, static_cast<std::uint16_t>(name_.size()));
  Le16(c, static_cast<std::uint16_t>(extra.size()));
  Le16(c, 0);  // comment length
  Le16(c, 0);  // disk number start
  Le16(c, 0);  // internal attributes
  Le32(c, 0);  // external attributes
  Le32(c, Clamp32(local_offset_));
  c += name_;
  c += extra;
  // Kept in pieces of a fixed size: one string growing by doubling would
  // hold up to twice the directory, and three times while it moves.
  if (central_.empty() || central_.back().size() + c.size() > kCentralPiece) {
    central_.emplace_back();
    // A record larger than a piece gets a piece of its own size.
    central_.back().reserve(std::max(kCentralPiece, c.size()));
  }
  central_.back() += c;
  central_size_ += c.size();
  ++entries_;
  // kCentralInMemory / kCentralPiece is 16, so spilling starts when a 17th piece is opened;
  // afterwards one piece stays in memory.
  if (central_.size() * kCentralPiece > kCentralInMemory) {
    if (auto st = SpillCentral(); !st) return st;
  }
  return {};
}

velk::Error ArchiveWriter::ScratchError(const char* op, int err) const {
  return velk::Error(std::string(op) + " scratch file in " + velk::U8String(velk::U8Path(path_).parent_path()) + ": " +
                     (err != 0 ? std::strerror(err) : "unexpected end of file"));
}

velk::Status ArchiveWriter::SpillCentral() {
  // The scratch file is created on the first spill only, in the archive's directory.
  if (spill_ == nullptr) {
    auto f = platform::CreateScratchFile(velk::U8Path(path_).parent_path());
    if (!f) return f.error();
    spill_ = *f;
  }
  // The last piece is still being filled.
  for (std::size_t i = 0; i + 1 < central_.size(); ++i) {
    const std::string& piece = central_[i];
    if (std::fwrite(piece.data(), 1, piece.size(), spill_) != piece.size()) {
      return ScratchError("write", errno != 0 ? errno : EIO);
    }
    // spilled_ is the byte count that CopySpilled must read back.
    spilled_ += piece.size();
  }
  // Drops every piece but the last, matching the bytes just written.
  central_.erase(central_.begin(), central_.end() - 1);
  return {};
}

velk::Status ArchiveWriter::CopySpilled() {
  // A stream that was written must be flushed or repositioned before it is read; reading starts at
  // the beginning.
  if (std::fflush(spill_) != 0 || std::fseek(spill_, 0, SEEK_SET) != 0) {
    return ScratchError("read", errno != 0 ? errno : EIO);
  }
  auto buf = std::make_unique<char[]>(kCentralPiece);
  std::uint64_t copied = 0;
  while (copied < spilled_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCentralPiece, spilled_ - copied));
    const std::size_t got = std::fread(buf.get(), 1, want, spill_);
    // A short read without a stream error means the file ended early, which is reported with err
    // 0.
    if (got != want) return ScratchError("read", std::ferror(spill_) ? errno : 0);
    // Copying goes through Write so these bytes are hashed and counted in offset_.
    if (auto st = Write(buf.get(), got); !st) return st;
    copied += got;
  }
  std::fclose(spill_);
  spill_ = nullptr;
  return {};
}

velk::Status ArchiveWriter::Finish() {
  // Taken before any directory byte is written; central_size_ already counts the spilled part.
  const std::uint64_t cd_offset = offset_;
  const std::uint64_t cd_size = central_size_;
  // Spilled pieces hold the older records, so they are written first to keep entry order.
  if (spill_ != nullptr) {
    if (auto st = CopySpilled(); !st) return st;
  }
  for (const std::string& piece : central_) {
    if (auto st = Put(piece); !st) return st;
  }
  // Swapping with an empty vector releases the pieces' memory, not just their contents.
  std::vector<std::string>().swap(central_);

  std::uint64_t records = entries_;
  std::uint64_t size = cd_size;
  std::uint64_t start = cd_offset;
  std::string e;
  // 0xFFFF entries already need ZIP64 because that count is the marker value; for example, 70000
  // entries take this path.
  if (records >= 0xFFFF || size >= kZip32Limit || start >= kZip32Limit) {
    // The locator must point at the ZIP64 end record, which starts here because e has not been
    // written yet.
    const std::uint64_t end64_offset = offset_;
    Le32(e, 0x06064b50);
    // The record is 56 bytes; the signature and this size field take 12 of them, leaving 44.
    Le64(e, 44);  // size of the rest of this record
    Le16(e, kVersion45);
    Le16(e, kVersion45);
    Le32(e, 0);  // this disk
    Le32(e, 0);  // disk with the central directory
    Le64(e, records);
    Le64(e, records);
    Le64(e, size);
    Le64(e, start);
    Le32(e, 0x07064b50);  // locator
    Le32(e, 0);
    Le64(e, end64_offset);
    Le32(e, 1);  // total disks
    // Markers that send readers to the ZIP64 record for the real values.
    records = 0xFFFF;
    size = start = 0xFFFFFFFFu;
  }
  Le32(e, 0x06054b50);
  Le16(e, 0);
  Le16(e, 0);
  Le16(e, static_cast<std::uint16_t>(records));
  Le16(e, static_cast<std::uint16_t>(records));
  Le32(e, static_cast<std::uint32_t>(size));
  Le32(e, static_cast<std::uint32_t>(start));
  Le16(e, 0);  // comment length
  if (auto st = Put(e); !st) return st;
  // Buffered bytes reach the OS here, so write errors surface before the caller closes f.
  if (std::fflush(f_) != 0) {
    int err = errno;
    return velk::Error("write " + path_ + ": " + std::strerror(err != 0 ? err : EIO));
  }
  return {};
}

}  // namespace zip
