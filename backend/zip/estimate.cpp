#include "zip/estimate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace zip {
namespace {

// Below this, zlib's own effort is small and the estimate too noisy.
constexpr std::size_t kMinSpan = 1024;
// What a dynamic Huffman block's code table costs at least, in bytes, when
// nearly all 256 literals occur: at least a bit for each code length.
constexpr double kTableBytes = 40;
// Symbols per block of zlib's at memory level 8.
constexpr std::size_t kZlibBlock = 16 * 1024;
// Deflate reaches this far back for a repeat.
constexpr std::size_t kWindow = 32 * 1024;
// Roughly what a length/distance pair costs, in bytes, where literals take
// about eight bits each.
constexpr std::size_t kMatchCost = 3;

constexpr int kHashBits = 12;
// The byte frequencies are counted on a sample: this much of every stride.
constexpr std::size_t kSamplePiece = 256;
constexpr std::size_t kSampleStride = 1024;
// Fewer distinct values than this in a sample piece mark data that is not
// random-looking.
constexpr int kMinDistinct = 128;

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes that the repeats found in data would save, from a scan in the way of
// the fast LZ compressors: a 4-byte hash of every position looked at, a
// stride that grows while nothing repeats and drops back to one at a repeat.
// On random data it looks at a few thousand positions per span; where repeats
// are common it soon looks at every position.
std::size_t RepeatSavings(const std::uint8_t* data, std::size_t n) {
  // Positions fit in 16 bits (n <= kEstimateSpan); an entry that was never
  // set reads 0, which the byte comparison sorts out like any stale entry.
  std::uint16_t table[1u << kHashBits] = {};
  std::size_t saved = 0;
  std::size_t misses = 0;
  std::size_t pos = 0;
  while (pos + 4 <= n) {
    const std::uint32_t v = Load32(data + pos);
    const std::uint32_t h = (v * 2654435761u) >> (32 - kHashBits);
    const std::size_t cand = table[h];
    table[h] = static_cast<std::uint16_t>(pos);
    if (cand < pos && pos - cand <= kWindow && Load32(data + cand) == v) {
      std::size_t len = 4;
      while (pos + len < n && len < 258 && data[cand + len] == data[pos + len]) ++len;
      if (len > kMatchCost) saved += len - kMatchCost;
      pos += len;
      misses = 0;
    } else {
      pos += 1 + (misses++ >> 5);
    }
  }
  return saved;
}

// Bits that a Huffman code built for these byte frequencies (four tables to
// be summed) spends on them. Lengths are not capped at Deflate's 15 bits,
// which can only make the figure smaller.
double HuffmanBits(const std::uint32_t (&counts)[4][256]) {
  // The two-queue construction: leaves sorted by weight, internal nodes
  // made in increasing weight.
  std::uint64_t weight[2 * 256];
  int parent[2 * 256];
  int order[256];
  int leaves = 0;
  for (int s = 0; s < 256; ++s) {
    const std::uint64_t c = std::uint64_t{counts[0][s]} + counts[1][s] + counts[2][s] + counts[3][s];
    if (c != 0) {
      weight[leaves] = c;
      order[leaves] = leaves;
      ++leaves;
    }
  }
  if (leaves <= 1) return leaves == 0 ? 0 : static_cast<double>(weight[0]);
  std::sort(order, order + leaves, [&](int a, int b) { return weight[a] < weight[b]; });
  std::uint64_t sorted[256];
  for (int i = 0; i < leaves; ++i) sorted[i] = weight[order[i]];
  std::copy(sorted, sorted + leaves, weight);
  int next_leaf = 0, next_node = leaves, made = leaves;
  auto take = [&]() {
    if (next_leaf < leaves && (next_node == made || weight[next_leaf] <= weight[next_node])) return next_leaf++;
    return next_node++;
  };
  while (made < 2 * leaves - 1) {
    const int a = take();
    const int b = take();
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = made;
    ++made;
  }
  // Depths from the root down: a node's parent was made after it.
  int depth[2 * 256];
  depth[made - 1] = 0;
  double bits = 0;
  for (int i = made - 2; i >= 0; --i) {
    depth[i] = depth[parent[i]] + 1;
    if (i < leaves) bits += static_cast<double>(weight[i]) * depth[i];
  }
  return bits;
}

}  // namespace

bool LooksIncompressible(const std::uint8_t* data, std::size_t n) {
  if (n < kMinSpan || n > kEstimateSpan) return false;

  // Literal-only coding: a Huffman code for the byte frequencies, as zlib
  // would build one, plus its code tables. The frequencies come from a
  // sample spread over the span: the first kSamplePiece bytes of every
  // kSampleStride.
  std::uint32_t counts[4][256] = {};
  std::size_t m = 0;
  for (std::size_t at = 0; at < n; at += kSampleStride) {
    const std::uint8_t* p = data + at;
    const std::size_t len = std::min(kSamplePiece, n - at);
    std::uint64_t seen[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      ++counts[0][p[i]];
      ++counts[1][p[i + 1]];
      ++counts[2][p[i + 2]];
      ++counts[3][p[i + 3]];
      seen[p[i] >> 6] |= std::uint64_t{1} << (p[i] & 63);
      seen[p[i + 1] >> 6] |= std::uint64_t{1} << (p[i + 1] & 63);
      seen[p[i + 2] >> 6] |= std::uint64_t{1} << (p[i + 2] & 63);
      seen[p[i + 3] >> 6] |= std::uint64_t{1} << (p[i + 3] & 63);
    }
    for (; i < len; ++i) {
      ++counts[0][p[i]];
      seen[p[i] >> 6] |= std::uint64_t{1} << (p[i] & 63);
    }
    m += len;
    // A whole piece of few distinct bytes (text, a table, padding) is
    // something Deflate shrinks, however evenly the rest is spread: 256
    // random bytes hold about 162 distinct values.
    if (len == kSamplePiece) {
      int distinct = 0;
      for (std::uint64_t w : seen) distinct += std::popcount(w);
      if (distinct < kMinDistinct) return false;
    }
  }
  // zlib ends a block, with a code table of its own, every 16K symbols.
  const std::size_t tables = (n + kZlibBlock - 1) / kZlibBlock;
  const double literal_bytes =
      HuffmanBits(counts) * static_cast<double>(n) / static_cast<double>(m) / 8 + kTableBytes * tables;
  if (literal_bytes < static_cast<double>(n)) return false;

  // Repeats within the window would pay even where literals do not.
  return literal_bytes - static_cast<double>(RepeatSavings(data, n)) >= static_cast<double>(n);
}

}  // namespace zip
