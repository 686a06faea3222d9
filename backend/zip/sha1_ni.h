// PBKDF2-HMAC-SHA1 iterations on the SHA extensions of x86 processors.
// Internal to the zip module; crypto.cpp falls back to portable code when
// the processor lacks them.
#pragma once

#include <cstdint>

namespace zip {

// For `lanes` (1 to 4) PBKDF2 output blocks at once: given the HMAC's
// inner and outer pad states and each block's first value U1 (five SHA-1
// words), runs iterations 2..iterations and leaves in t each block's XOR of
// all its U values. Only call when Sha1NiAvailable() (crypto.h) is true.
void Pbkdf2Sha1NiIterate(const std::uint32_t inner[5], const std::uint32_t outer[5], const std::uint32_t u1[][5],
                         std::uint32_t t[][5], int lanes, unsigned iterations);

}  // namespace zip
