// A cheap guess whether Deflate would gain anything on a stretch of data.
// Internal to the zip module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

// Stretches are judged this many bytes at a time.
inline constexpr std::size_t kEstimateSpan = 64 * 1024;

// True when Deflate would not make these n bytes (at most kEstimateSpan)
// smaller than stored blocks do: their bytes are spread so evenly that
// Huffman coding gains less than its code table costs, and a quick scan for
// repeats within Deflate's window finds too few to pay. Costs about one
// pass over the data; errs on the side of compressing.
bool LooksIncompressible(const std::uint8_t* data, std::size_t n);

}  // namespace zip
