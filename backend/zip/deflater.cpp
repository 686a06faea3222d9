#include "zip/deflater.h"

#include <zlib.h>

#include <new>
#include <stdexcept>

namespace zip {

Deflater::Deflater() : z_(new z_stream{}) {
  // -15: raw Deflate with a 32 KiB window; memLevel 8 is zlib's default.
  if (deflateInit2(z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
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
  if (dict_len > 0 && deflateSetDictionary(z_, dict, static_cast<uInt>(dict_len)) != Z_OK) {
    throw std::runtime_error("deflateSetDictionary failed");
  }
}

void Deflater::Compress(const std::uint8_t* in, std::size_t n, Flush flush, std::vector<std::uint8_t>& out) {
  const int mode = flush == Flush::kFinish ? Z_FINISH : flush == Flush::kSync ? Z_SYNC_FLUSH : Z_NO_FLUSH;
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

}  // namespace zip
