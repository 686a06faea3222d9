#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "zip/archive_writer.h"
#include "zip/crypto.h"
#include "zip/deflater.h"
#include "zip/walk.h"
#include "zip/zip.h"

namespace zip {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

velk::Error SysError(const std::string& op, const std::string& path, int err) {
  return velk::Error(op + " " + path + ": " + std::strerror(err));
}

// Writes one entry after another, in the calling thread.
class SequentialPacker {
 public:
  SequentialPacker(ArchiveWriter& w, const std::string& pass) : w_(w), pass_(pass), buf_(kReadChunk) {}

  velk::Status Add(const WalkItem& item) {
    FilePtr f;
    switch (item.kind) {
      case WalkItem::Kind::kDir:
        break;
      case WalkItem::Kind::kSpecial:
        // Opening a FIFO would block the backup forever; a device could be
        // endless.
        return velk::Error::Wrap("Failed to open file " + item.path,
                                 velk::Error("open " + item.path + ": not a regular file or directory"));
      case WalkItem::Kind::kFile:
      case WalkItem::Kind::kDangling:
        f.reset(std::fopen(item.path.c_str(), "rb"));
        if (!f) return velk::Error::Wrap("Failed to open file " + item.path, SysError("open", item.path, errno));
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
        break;
    }
    const bool encrypted = !pass_.empty();
    const std::string start_context = encrypted ? "Failed to encryp file " + item.path : "Failed to create zip header";
    const bool zip64 = item.kind == WalkItem::Kind::kFile && item.size >= kZip64LocalThreshold;

    std::unique_ptr<EntryCipher> cipher;
    std::uint64_t stored = 0;
    if (encrypted) {
      std::array<std::uint8_t, kSaltSize> salt;
      if (auto st = RandomBytes(salt.data(), salt.size()); !st) return velk::Error::Wrap(start_context, st.error());
      EntryKeys keys = DeriveKeys(pass_, salt);
      cipher = std::make_unique<EntryCipher>(keys);
      if (auto st = w_.BeginEntry(item.name, true, zip64); !st) return velk::Error::Wrap(start_context, st.error());
      if (auto st = w_.Write(salt.data(), salt.size()); !st) return velk::Error::Wrap(start_context, st.error());
      if (auto st = w_.Write(keys.verifier.data(), keys.verifier.size()); !st) {
        return velk::Error::Wrap(start_context, st.error());
      }
      stored += kSaltSize + kVerifierSize;
    } else if (auto st = w_.BeginEntry(item.name, false, zip64); !st) {
      return velk::Error::Wrap(start_context, st.error());
    }

    const std::string copy_context = "Failed to copy file " + item.path;
    deflater_.Reset();
    std::uint64_t size = 0;
    std::uint32_t crc = crc32(0, nullptr, 0);
    bool eof = f == nullptr;
    do {
      std::size_t n = 0;
      if (!eof) {
        n = std::fread(buf_.data(), 1, buf_.size(), f.get());
        if (n < buf_.size()) {
          if (std::ferror(f.get())) return velk::Error::Wrap(copy_context, SysError("read", item.path, errno));
          eof = true;
        }
      }
      size += n;
      if (!encrypted) crc = crc32_z(crc, buf_.data(), n);
      out_.clear();
      deflater_.Compress(buf_.data(), n, eof ? Deflater::Flush::kFinish : Deflater::Flush::kNone, out_);
      if (cipher) cipher->Encrypt(out_.data(), out_.size());
      if (auto st = w_.Write(out_.data(), out_.size()); !st) return velk::Error::Wrap(copy_context, st.error());
      stored += out_.size();
    } while (!eof);
    if (cipher) {
      auto mac = cipher->Mac();
      if (auto st = w_.Write(mac.data(), mac.size()); !st) return velk::Error::Wrap(copy_context, st.error());
      stored += mac.size();
    }
    if (auto st = w_.EndEntry(stored, size, encrypted ? 0 : crc); !st) {
      return velk::Error::Wrap(copy_context, st.error());
    }
    return {};
  }

 private:
  ArchiveWriter& w_;
  const std::string& pass_;
  Deflater deflater_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> out_;
};

}  // namespace

velk::Result<std::string> Folder(const std::string& folderPath, const std::string& pass) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(platform::TempDir(), ec);
  if (ec) dir = platform::TempDir();
  std::filesystem::path created;
  auto file = platform::CreateUniqueFile(dir, "velkbkup-", ".zip", &created);
  if (!file) return velk::Error::Wrap("Failed to create temp file", file.error());
  std::FILE* f = *file;
  const std::string path = created.string();
  // A large buffer keeps the writes few; the data is written front to back.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);

  velk::Status result;
  {
    ArchiveWriter w(f, path);
    SequentialPacker packer(w, pass);
    result = Walk(folderPath, [&](const WalkItem& item) { return packer.Add(item); });
    if (result) {
      if (auto st = w.Finish(); !st) result = velk::Error::Wrap("Failed to finish archive", st.error());
    }
  }
  if (std::fclose(f) != 0 && result) {
    result = velk::Error::Wrap("Failed to finish archive", SysError("close", path, errno));
  }
  if (!result) {
    // A failed nightly run must not leave its partial archive behind.
    std::filesystem::remove(created, ec);
    return result.error();
  }
  return path;
}

PackResult FolderWithRandomPassword(const std::string& folderPath) {
  PackResult r;
  auto pass = RandomPassword();
  if (!pass) {
    r.err = velk::Error::Wrap("Failed to generate password", pass.error());
    return r;
  }
  r.pass = *pass;
  auto file = Folder(folderPath, r.pass);
  if (!file) {
    r.err = file.error();
    return r;
  }
  r.tempFile = *file;
  return r;
}

}  // namespace zip
