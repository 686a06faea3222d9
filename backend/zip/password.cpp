/*
 * Builds a password from a caller-supplied byte source: letters first, then digits. Each character
 * is drawn uniformly from its set and inserted at a uniformly drawn position of the string so far.
 * Draw takes source bytes 64 at a time, and the first source error ends generation and is
 * returned.
 */
#include "zip/password.h"

#include <cstdint>

#include "zip/crypto.h"
#include "zip/zip.h"

namespace zip {
namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kDigits[] = "0123456789";
constexpr int kLetterCount = 22;
constexpr int kDigitCount = 10;

// Uniform draws in [0, n) for n <= 256 from a byte stream: a byte is used
// only below the largest multiple of n, so every value is equally likely.
class Draw {
 public:
  explicit Draw(const RandomSource& rnd) : rnd_(rnd) {}

  velk::Result<unsigned> Uniform(unsigned n) {
    // n must be 1 to 256. For n = 52, 256 % 52 = 48 gives limit 208, so bytes 208-255 are dropped
    // and four byte values remain per letter.
    const unsigned limit = 256 - 256 % n;
    for (;;) {
      if (pos_ == sizeof buf_) {
        if (auto st = rnd_(buf_, sizeof buf_); !st) return st.error();
        pos_ = 0;
      }
      unsigned b = buf_[pos_++];
      if (b < limit) return b % n;
    }
  }

 private:
  const RandomSource& rnd_;
  std::uint8_t buf_[64] = {};
  // Starts at the end so the first draw fills the buffer.
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

velk::Result<std::string> GeneratePassword(const RandomSource& rnd) {
  Draw draw(rnd);
  std::string out;
  auto add = [&](const char* set, unsigned set_size, int count) -> velk::Status {
    for (int i = 0; i < count; ++i) {
      auto c = draw.Uniform(set_size);
      if (!c) return c.error();
      auto at = draw.Uniform(static_cast<unsigned>(out.size()) + 1);
      if (!at) return at.error();
      out.insert(out.begin() + *at, set[*c]);
    }
    return {};
  };
  if (auto st = add(kLetters, sizeof kLetters - 1, kLetterCount); !st) return st.error();
  if (auto st = add(kDigits, sizeof kDigits - 1, kDigitCount); !st) return st.error();
  return out;
}

velk::Result<std::string> RandomPassword() { return GeneratePassword(RandomBytes); }

}  // namespace zip
