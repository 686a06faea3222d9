#include "zip/deflater.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace zip {
namespace {

// Largest payload of one stored block (its length field has 16 bits).
constexpr std::size_t kMaxStored = 65535;
// Header of a stored block at a byte boundary: one byte holding BFINAL and
// BTYPE 00 (the rest of it padding), then LEN and its complement NLEN.
constexpr std::size_t kStoredHeader = 5;

}  // namespace

Deflater::Deflater(int level) : z_(new z_stream{}), level_(level) {
  // -15: raw Deflate with a 32 KiB window; memLevel 8 is zlib's default.
  if (deflateInit2(z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z_;
    throw std::bad_alloc();
  }
}

Deflater::~Deflater() {
  deflateEnd(z_);
  delete z_;
}

void Deflater::Reset(const std::uint8_t* dict, std::size_t dict_len) {
  deflateReset(z_);
  fed_ = false;
  if (stored_) {
    // Nothing was compressed since the reset, so this only sets the level.
    if (deflateParams(z_, level_, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateParams failed");
    stored_ = false;
  }
  if (dict_len > 0 && deflateSetDictionary(z_, dict, static_cast<uInt>(dict_len)) != Z_OK) {
    throw std::runtime_error("deflateSetDictionary failed");
  }
}

void Deflater::Compress(const std::uint8_t* in, std::size_t n, Flush flush, std::vector<std::uint8_t>& out) {
  int mode = Z_NO_FLUSH;
  switch (flush) {
    case Flush::kNone:
      break;
    case Flush::kBlock:
      mode = Z_BLOCK;
      break;
    case Flush::kSync:
      mode = Z_SYNC_FLUSH;
      break;
    case Flush::kFinish:
      mode = Z_FINISH;
      break;
  }
  if (n > 0) fed_ = true;
  z_->next_in = const_cast<Bytef*>(in);
  z_->avail_in = static_cast<uInt>(n);
  for (;;) {
    std::size_t have = out.size();
    std::size_t room = deflateBound(z_, z_->avail_in) + 64;
    out.resize(have + room);
    z_->next_out = out.data() + have;
    z_->avail_out = static_cast<uInt>(room);
    int rc = deflate(z_, mode);
    out.resize(have + (room - z_->avail_out));
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    // Done once all input is taken and zlib had room left over, i.e. it has
    // nothing more to emit for this flush mode.
    if (z_->avail_in == 0 && z_->avail_out != 0) {
      if (mode != Z_FINISH || rc == Z_STREAM_END) break;
    }
  }
}

void Deflater::SetStored(bool stored, std::vector<std::uint8_t>& out) {
  if (stored == stored_) return;
  // deflateParams would end the block itself, but only as far as the output
  // room it is given; ending it here first leaves it nothing to write.
  if (fed_) Compress(nullptr, 0, Flush::kBlock, out);
  std::uint8_t spare[64];
  z_->next_in = nullptr;
  z_->avail_in = 0;
  z_->next_out = spare;
  z_->avail_out = sizeof spare;
  const int rc = deflateParams(z_, stored ? 0 : level_, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK || z_->avail_out != sizeof spare) throw std::runtime_error("deflateParams failed");
  stored_ = stored;
}

void Deflater::AppendStored(const std::uint8_t* in, std::size_t n, bool final, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + StoredSize(n));
  std::uint8_t* o = out.data() + at;
  do {
    const std::size_t len = n < kMaxStored ? n : kMaxStored;
    const bool last = final && len == n;
    o[0] = last ? 1 : 0;
    o[1] = static_cast<std::uint8_t>(len & 0xff);
    o[2] = static_cast<std::uint8_t>(len >> 8);
    o[3] = static_cast<std::uint8_t>(~len & 0xff);
    o[4] = static_cast<std::uint8_t>((~len >> 8) & 0xff);
    if (len > 0) std::memcpy(o + kStoredHeader, in, len);
    o += kStoredHeader + len;
    in += len;
    n -= len;
  } while (n > 0);
}

std::size_t Deflater::StoredSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + kMaxStored - 1) / kMaxStored;
  return n + blocks * kStoredHeader;
}

}  // namespace zip
