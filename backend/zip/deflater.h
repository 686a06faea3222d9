// Raw Deflate (no zlib header), level 5, over zlib. Internal to the zip
// module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct z_stream_s;

namespace zip {

inline constexpr int kDeflateLevel = 5;
// Deflate's window: a block compressed on its own is primed with this much
// of the input before it.
inline constexpr std::size_t kDictSize = 32 * 1024;

class Deflater {
 public:
  enum class Flush { kNone, kBlock, kSync, kFinish };

  // level: kDeflateLevel for the archive's data; a quicker one serves to
  // probe how far data compresses.
  explicit Deflater(int level = kDeflateLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts a new stream at the level given at construction, optionally
  // primed with the data preceding it.
  void Reset(const std::uint8_t* dict = nullptr, std::size_t dict_len = 0);
  // Compresses n bytes and appends the output to out. kBlock ends the
  // current Deflate block; kSync also ends at a byte boundary so that another
  // stream's output may follow; kFinish ends the stream.
  void Compress(const std::uint8_t* in, std::size_t n, Flush flush, std::vector<std::uint8_t>& out);
  // Whether the input from now on goes into stored blocks (level 0) or is
  // compressed at the stream's level. Ends the current block first; its output
  // is appended to out.
  void SetStored(bool stored, std::vector<std::uint8_t>& out);

  // Appends n bytes as stored Deflate blocks, starting at a byte boundary,
  // the last block marked final if final is set.
  static void AppendStored(const std::uint8_t* in, std::size_t n, bool final, std::vector<std::uint8_t>& out);
  // Bytes AppendStored writes for n bytes of input.
  static std::size_t StoredSize(std::size_t n);

 private:
  z_stream_s* z_;
  const int level_;
  bool stored_ = false;
  bool fed_ = false;  // input given since Reset
};

}  // namespace zip
