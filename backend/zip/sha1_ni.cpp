#include "zip/sha1_ni.h"

#if defined(__x86_64__) || defined(__i386__)

// Only this file's functions use the SHA and SSE4.1 instructions; they run
// only after the processor has been checked.
#pragma GCC target("sha,sse4.1")
#include <immintrin.h>

namespace zip {
namespace {

// A SHA-1 state as the SHA instructions hold it: A..D in abcd (A in the
// high lane), E in the high lane of e with the other lanes zero.
struct State {
  __m128i abcd;
  __m128i e;
};

// One compression of the 64-byte block (m0, m1, 0, bit length 672) in each
// of N independent lanes. The block holds a 20-byte message after a 64-byte
// pad: m0 has its words 0-3, m1 word 4 and the 0x80 marker. Running the
// lanes side by side hides the latency of the round instructions.
template <int N>
inline __attribute__((always_inline)) void Compress(const State* init, const __m128i* m0, const __m128i* m1,
                                                    State* out) {
  __m128i w[N][4], abcd[N], prev[N], e[N];
  for (int l = 0; l < N; ++l) {
    w[l][0] = m0[l];
    w[l][1] = m1[l];
    w[l][2] = _mm_setzero_si128();
    w[l][3] = _mm_set_epi32(0, 0, 0, 672);
    abcd[l] = init[l].abcd;
    e[l] = _mm_add_epi32(init[l].e, w[l][0]);
    prev[l] = abcd[l];
    abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e[l], 0);
  }
  // Rounds 4g..4g+3; message words from the four before them.
#define VELK_SHA1_GROUP(g)                                                                            \
  for (int l = 0; l < N; ++l) {                                                                       \
    if ((g) >= 4) {                                                                                   \
      w[l][(g) % 4] = _mm_sha1msg2_epu32(                                                             \
          _mm_xor_si128(_mm_sha1msg1_epu32(w[l][(g) % 4], w[l][((g) + 1) % 4]), w[l][((g) + 2) % 4]), \
          w[l][((g) + 3) % 4]);                                                                       \
    }                                                                                                 \
    e[l] = _mm_sha1nexte_epu32(prev[l], w[l][(g) % 4]);                                               \
    prev[l] = abcd[l];                                                                                \
    abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e[l], (g) / 5);                                            \
  }
  VELK_SHA1_GROUP(1)
  VELK_SHA1_GROUP(2)
  VELK_SHA1_GROUP(3)
  VELK_SHA1_GROUP(4)
  VELK_SHA1_GROUP(5)
  VELK_SHA1_GROUP(6)
  VELK_SHA1_GROUP(7)
  VELK_SHA1_GROUP(8)
  VELK_SHA1_GROUP(9)
  VELK_SHA1_GROUP(10)
  VELK_SHA1_GROUP(11)
  VELK_SHA1_GROUP(12)
  VELK_SHA1_GROUP(13)
  VELK_SHA1_GROUP(14)
  VELK_SHA1_GROUP(15)
  VELK_SHA1_GROUP(16)
  VELK_SHA1_GROUP(17)
  VELK_SHA1_GROUP(18)
  VELK_SHA1_GROUP(19)
#undef VELK_SHA1_GROUP
  for (int l = 0; l < N; ++l) {
    out[l].e = _mm_sha1nexte_epu32(prev[l], init[l].e);
    out[l].abcd = _mm_add_epi32(abcd[l], init[l].abcd);
  }
}

State Load(const std::uint32_t h[5]) {
  return State{
      _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]), static_cast<int>(h[2]), static_cast<int>(h[3])),
      _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0)};
}

template <int N>
void Iterate(const std::uint32_t inner[5], const std::uint32_t outer[5], const std::uint32_t u1[][5],
             std::uint32_t t[][5], unsigned iterations) {
  State in[N], out[N], u[N], tmp[N], acc[N];
  const State si = Load(inner), so = Load(outer);
  const __m128i marker = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
  __m128i m0[N], m1[N];
  for (int l = 0; l < N; ++l) {
    in[l] = si;
    out[l] = so;
    u[l] = acc[l] = Load(u1[l]);
  }
  for (unsigned it = 1; it < iterations; ++it) {
    for (int l = 0; l < N; ++l) {
      m0[l] = u[l].abcd;
      m1[l] = _mm_or_si128(u[l].e, marker);
    }
    Compress<N>(in, m0, m1, tmp);
    for (int l = 0; l < N; ++l) {
      m0[l] = tmp[l].abcd;
      m1[l] = _mm_or_si128(tmp[l].e, marker);
    }
    Compress<N>(out, m0, m1, u);
    for (int l = 0; l < N; ++l) {
      acc[l].abcd = _mm_xor_si128(acc[l].abcd, u[l].abcd);
      acc[l].e = _mm_xor_si128(acc[l].e, u[l].e);
    }
  }
  for (int l = 0; l < N; ++l) {
    t[l][0] = static_cast<std::uint32_t>(_mm_extract_epi32(acc[l].abcd, 3));
    t[l][1] = static_cast<std::uint32_t>(_mm_extract_epi32(acc[l].abcd, 2));
    t[l][2] = static_cast<std::uint32_t>(_mm_extract_epi32(acc[l].abcd, 1));
    t[l][3] = static_cast<std::uint32_t>(_mm_extract_epi32(acc[l].abcd, 0));
    t[l][4] = static_cast<std::uint32_t>(_mm_extract_epi32(acc[l].e, 3));
  }
}

}  // namespace

void Pbkdf2Sha1NiIterate(const std::uint32_t inner[5], const std::uint32_t outer[5], const std::uint32_t u1[][5],
                         std::uint32_t t[][5], int lanes, unsigned iterations) {
  switch (lanes) {
    case 1:
      Iterate<1>(inner, outer, u1, t, iterations);
      break;
    case 2:
      Iterate<2>(inner, outer, u1, t, iterations);
      break;
    case 3:
      Iterate<3>(inner, outer, u1, t, iterations);
      break;
    default:
      Iterate<4>(inner, outer, u1, t, iterations);
      break;
  }
}

}  // namespace zip

#else  // not x86

namespace zip {
void Pbkdf2Sha1NiIterate(const std::uint32_t*, const std::uint32_t*, const std::uint32_t[][5], std::uint32_t[][5], int,
                         unsigned) {}
}  // namespace zip

#endif
