#include "zip/sha1_x16.h"

#if defined(__x86_64__)

// Only this file's functions use AVX-512; they run only after the processor
// has been checked.
#pragma GCC target("avx512f")
#include <immintrin.h>

namespace zip {
namespace {

// The masked form with every lane selected: the plain one draws an
// undefined source operand that g++ 12 warns about.
template <int N>
inline __attribute__((always_inline)) __m512i Rol(__m512i x) {
  return _mm512_mask_rol_epi32(x, static_cast<__mmask16>(0xFFFF), x, N);
}

// One SHA-1 compression in each of 16 lanes, all from the same state s, of
// the block that holds a 20-byte message after a 64-byte pad: words m[0..4],
// the 0x80 marker, zeros and the bit length (64 + 20) * 8 = 672.
inline __attribute__((always_inline)) void Compress(const __m512i s[5], const __m512i m[5], __m512i out[5]) {
  __m512i w[16];
  for (int i = 0; i < 5; ++i) w[i] = m[i];
  w[5] = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  for (int i = 6; i < 15; ++i) w[i] = _mm512_setzero_si512();
  w[15] = _mm512_set1_epi32(672);
  __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
#pragma GCC unroll 80
  for (int t = 0; t < 80; ++t) {
    if (t >= 16) {
      // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16])
      const __m512i x = _mm512_ternarylogic_epi32(w[(t - 3) & 15], w[(t - 8) & 15], w[(t - 14) & 15], 0x96);
      w[t & 15] = Rol<1>(_mm512_xor_si512(x, w[t & 15]));
    }
    __m512i f;
    std::uint32_t k;
    if (t < 20) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0xCA);  // b ? c : d
      k = 0x5A827999u;
    } else if (t < 40) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0x96);  // b ^ c ^ d
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = _mm512_ternarylogic_epi32(b, c, d, 0xE8);  // majority
      k = 0x8F1BBCDCu;
    } else {
      f = _mm512_ternarylogic_epi32(b, c, d, 0x96);
      k = 0xCA62C1D6u;
    }
    __m512i sum = _mm512_add_epi32(_mm512_add_epi32(e, _mm512_set1_epi32(static_cast<int>(k))), w[t & 15]);
    sum = _mm512_add_epi32(_mm512_add_epi32(sum, f), Rol<5>(a));
    e = d;
    d = c;
    c = Rol<30>(b);
    b = a;
    a = sum;
  }
  out[0] = _mm512_add_epi32(a, s[0]);
  out[1] = _mm512_add_epi32(b, s[1]);
  out[2] = _mm512_add_epi32(c, s[2]);
  out[3] = _mm512_add_epi32(d, s[3]);
  out[4] = _mm512_add_epi32(e, s[4]);
}

}  // namespace

bool Sha1X16Available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return available;
}

void Pbkdf2Sha1X16Iterate(const std::uint32_t inner[5], const std::uint32_t outer[5], const std::uint32_t u1[][5],
                          std::uint32_t t[][5], int lanes, unsigned iterations) {
  __m512i si[5], so[5], u[5], acc[5], tmp[5];
  for (int w = 0; w < 5; ++w) {
    si[w] = _mm512_set1_epi32(static_cast<int>(inner[w]));
    so[w] = _mm512_set1_epi32(static_cast<int>(outer[w]));
    alignas(64) std::uint32_t v[16] = {};
    for (int l = 0; l < lanes; ++l) v[l] = u1[l][w];
    u[w] = acc[w] = _mm512_load_si512(v);
  }
  for (unsigned it = 1; it < iterations; ++it) {
    Compress(si, u, tmp);
    Compress(so, tmp, u);
    for (int w = 0; w < 5; ++w) acc[w] = _mm512_xor_si512(acc[w], u[w]);
  }
  for (int w = 0; w < 5; ++w) {
    alignas(64) std::uint32_t v[16];
    _mm512_store_si512(v, acc[w]);
    for (int l = 0; l < lanes; ++l) t[l][w] = v[l];
  }
}

}  // namespace zip

#else  // not x86-64

namespace zip {
bool Sha1X16Available() { return false; }
void Pbkdf2Sha1X16Iterate(const std::uint32_t*, const std::uint32_t*, const std::uint32_t[][5], std::uint32_t[][5], int,
                          unsigned) {}
}  // namespace zip

#endif
