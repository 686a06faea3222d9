/*
 * Names files with sixteen lowercase hex digits, made from eight secure random bytes, between a
 * prefix and a suffix.
 */
#include "platform/random_name.h"

#include "platform/platform.h"

namespace platform {

velk::Result<std::string> RandomName(const std::string& prefix, const std::string& suffix) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char rnd[8];
  if (auto st = SecureRandom(rnd, sizeof rnd); !st) return st.error();
  std::string name = prefix;
  for (unsigned char b : rnd) {
    // High nibble first, so byte 0xa7 adds "a7".
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + suffix;
}

}  // namespace platform
