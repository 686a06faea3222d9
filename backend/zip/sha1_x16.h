// PBKDF2-HMAC-SHA1 iterations for sixteen output blocks at once, one in each
// 32-bit lane of AVX-512 registers. Internal to the zip module; crypto.cpp
// uses it where the processor has AVX-512 and enough blocks are waiting.
#pragma once

#include <cstdint>

namespace zip {

// Whether the processor and the system run AVX-512 code.
bool Sha1X16Available();

// For `lanes` (1 to 16) PBKDF2 output blocks under one password: given the
// HMAC's inner and outer pad states and each block's first value U1 (five
// SHA-1 words), runs iterations 2..iterations and leaves in t each block's
// XOR of all its U values. Only call when Sha1X16Available() is true.
void Pbkdf2Sha1X16Iterate(const std::uint32_t inner[5], const std::uint32_t outer[5], const std::uint32_t u1[][5],
                          std::uint32_t t[][5], int lanes, unsigned iterations);

}  // namespace zip
