// SHA1_Transform and SHA_CTX are deprecated as public API in OpenSSL 3 but
// remain the fastest way to run the bare SHA-1 compression that PBKDF2 needs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "zip/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "zip/sha1_ni.h"
#include "zip/sha1_x16.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <string>

namespace zip {
namespace {

constexpr std::size_t kSha1Block = 64;
constexpr std::size_t kSha1Len = 20;

// SHA-1 words are big-endian, both in messages and in digests.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void PutState(std::uint8_t* p, const SHA_CTX& c) {
  PutBe32(p, c.h0);
  PutBe32(p + 4, c.h1);
  PutBe32(p + 8, c.h2);
  PutBe32(p + 12, c.h3);
  PutBe32(p + 16, c.h4);
}

// SHA-1 states after absorbing key^ipad and key^opad.
struct HmacPads {
  SHA_CTX inner;
  SHA_CTX outer;
};

// Keys longer than a block are hashed to 20 bytes first, shorter ones are zero-padded, and an
// empty key leaves all zeros. Each pad fills exactly one block, so each SHA_CTX holds only
// chaining state and can be copied for every HMAC under this key.
HmacPads MakePads(const std::uint8_t* key, std::size_t len) {
  std::uint8_t k[kSha1Block] = {};
  if (len > kSha1Block) {
    SHA1(key, len, k);
  } else if (len > 0) {
    std::memcpy(k, key, len);
  }
  std::uint8_t ipad[kSha1Block], opad[kSha1Block];
  for (std::size_t i = 0; i < kSha1Block; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  HmacPads p;
  SHA1_Init(&p.inner);
  SHA1_Update(&p.inner, ipad, kSha1Block);
  SHA1_Init(&p.outer);
  SHA1_Update(&p.outer, opad, kSha1Block);
  return p;
}

const EVP_CIPHER* Aes256Ecb() {
  // Fetched once and cached; if the fetch throws, the static is not initialised and the next call
  // tries again.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    if (c == nullptr) throw std::runtime_error("AES-256-ECB is not available");
    return c;
  }();
  return cipher;
}

}  // namespace

bool Sha1NiAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 7 EBX bit 29 reports the SHA extensions and leaf 1 ECX bit 19 reports SSE4.1;
    // both are required, and the answer is cached.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool sse41 = (c & (1u << 19)) != 0;
    return sha && sse41;
  }();
  return available;
#else
  return false;
#endif
}

void Pbkdf2Sha1Many(std::string_view password, const std::uint8_t* const* salts, std::size_t salt_len,
                    std::size_t count, unsigned iterations, std::uint8_t* const* outs, std::size_t out_len,
                    Sha1Engine engine) {
  const HmacPads pads = MakePads(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // Output blocks are rounded up: out_len 66 gives 4 blocks, and with 4 salts total is 16, one
  // full batch for the 16-lane engine.
  const std::size_t blocks = (out_len + kSha1Len - 1) / kSha1Len;
  const std::size_t total = blocks * count;
  // t[s * blocks + i]: output block i of salt s.
  std::vector<std::array<std::uint32_t, 5>> t(total);

  // U1 of every output block: HMAC(password, salt || block index).
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t i = 0; i < blocks; ++i) {
      std::uint8_t be_index[4], digest[kSha1Len];
      // PBKDF2 numbers its blocks from 1.
      PutBe32(be_index, static_cast<std::uint32_t>(i + 1));
      // Copying the pad state saves rehashing the 64-byte pad for every block.
      SHA_CTX c = pads.inner;
      SHA1_Update(&c, salts[s], salt_len);
      SHA1_Update(&c, be_index, 4);
      SHA1_Final(digest, &c);
      c = pads.outer;
      SHA1_Update(&c, digest, kSha1Len);
      SHA1_Final(digest, &c);
      // t holds U1 as words, which is also the starting value of the XOR the later iterations add
      // to.
      for (int w = 0; w < 5; ++w) t[s * blocks + i][w] = GetBe32(digest + 4 * w);
    }
  }

  if (engine == Sha1Engine::kAuto) {
    // Sixteen lanes pay once about half of them are busy; below that the
    // SHA extensions are faster.
    if (total >= 8 && Sha1X16Available()) {
      engine = Sha1Engine::kX16;
    } else if (Sha1NiAvailable()) {
      engine = Sha1Engine::kShaNi;
    } else {
      engine = Sha1Engine::kPortable;
    }
  }
  // An engine the processor lacks falls back to kPortable, whether it was requested directly or
  // not.
  if (engine == Sha1Engine::kX16 && !Sha1X16Available()) engine = Sha1Engine::kPortable;
  if (engine == Sha1Engine::kShaNi && !Sha1NiAvailable()) engine = Sha1Engine::kPortable;

  const std::uint32_t inner[5] = {pads.inner.h0, pads.inner.h1, pads.inner.h2, pads.inner.h3, pads.inner.h4};
  const std::uint32_t outer[5] = {pads.outer.h0, pads.outer.h1, pads.outer.h2, pads.outer.h3, pads.outer.h4};
  // The later iterations of every block, kLanes blocks at a time through a
  // vector engine's iterate function.
  auto inLanes = [&]<std::size_t kLanes>(auto iterate) {
    for (std::size_t i = 0; i < total; i += kLanes) {
      std::uint32_t u1[kLanes][5], acc[kLanes][5];
      // The last batch may be partial: total 18 with 16 lanes leaves 2 lanes for the second pass.
      const int lanes = static_cast<int>(total - i < kLanes ? total - i : kLanes);
      for (int l = 0; l < lanes; ++l) std::memcpy(u1[l], t[i + l].data(), sizeof u1[l]);
      iterate(inner, outer, u1, acc, lanes, iterations);
      // acc replaces the block's value in t; that value is the block's final result.
      for (int l = 0; l < lanes; ++l) std::memcpy(t[i + l].data(), acc[l], sizeof acc[l]);
    }
  };
  // With one iteration, t already holds the result, so no engine runs.
  if (iterations > 1 && engine == Sha1Engine::kX16) {
    inLanes.operator()<16>(Pbkdf2Sha1X16Iterate);
  } else if (iterations > 1 && engine == Sha1Engine::kShaNi) {
    // Two blocks side by side measured fastest: four spill the sixteen
    // vector registers the SHA instructions can use.
    inLanes.operator()<2>(Pbkdf2Sha1NiIterate);
  } else if (iterations > 1) {
    // Every iteration after the first hashes a 20-byte message behind the
    // 64-byte pad: one block holding the message, the 0x80 marker and the
    // bit length (64 + 20) * 8 = 672.
    std::uint8_t block[kSha1Block] = {};
    block[kSha1Len] = 0x80;
    block[62] = 672 >> 8;
    block[63] = 672 & 0xff;
    for (std::size_t i = 0; i < total; ++i) {
      for (int w = 0; w < 5; ++w) PutBe32(block + 4 * w, t[i][w]);
      // block starts as the previous U in its first 20 bytes; the padding in bytes 20 to 63 is
      // never touched, so one block serves every step.
      for (unsigned it = 1; it < iterations; ++it) {
        SHA_CTX c = pads.inner;
        SHA1_Transform(&c, block);
        // The pad state already covers 64 bytes and block carries the padding, so the state after
        // one transform is the finished digest. Writing it into block's first 20 bytes both ends
        // this hash and supplies the next message.
        PutState(block, c);
        c = pads.outer;
        SHA1_Transform(&c, block);
        PutState(block, c);
        // T accumulates the XOR of U1 through U_iterations.
        t[i][0] ^= c.h0;
        t[i][1] ^= c.h1;
        t[i][2] ^= c.h2;
        t[i][3] ^= c.h3;
        t[i][4] ^= c.h4;
      }
    }
  }

  for (std::size_t s = 0; s < count; ++s) {
    std::uint8_t* out = outs[s];
    std::size_t left = out_len;
    for (std::size_t i = 0; i < blocks; ++i) {
      std::uint8_t tb[kSha1Len];
      for (int w = 0; w < 5; ++w) PutBe32(tb + 4 * w, t[s * blocks + i][w]);
      // The last block is truncated: out_len 66 copies 20, 20, 20 and then 6 bytes.
      const std::size_t n = left < kSha1Len ? left : kSha1Len;
      std::memcpy(out, tb, n);
      out += n;
      left -= n;
    }
  }
}

void Pbkdf2Sha1(std::string_view password, const std::uint8_t* salt, std::size_t salt_len, unsigned iterations,
                std::uint8_t* out, std::size_t out_len, bool allow_sha_ni) {
  // allow_sha_ni false forces the portable loop.
  Pbkdf2Sha1Many(password, &salt, salt_len, 1, iterations, &out, out_len,
                 allow_sha_ni ? Sha1Engine::kAuto : Sha1Engine::kPortable);
}

void DeriveKeysBatch(std::string_view password, const std::array<std::uint8_t, kSaltSize>* const* salts,
                     EntryKeys* const* keys, std::size_t count) {
  // 66 bytes per entry: two 32-byte keys and the 2-byte verifier.
  constexpr std::size_t kLen = 2 * kKeySize + kVerifierSize;
  std::vector<std::uint8_t> buf(count * kLen);
  std::vector<const std::uint8_t*> in(count);
  std::vector<std::uint8_t*> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    in[i] = salts[i]->data();
    out[i] = buf.data() + i * kLen;
  }
  // One call for all entries lets their blocks share the vector lanes.
  Pbkdf2Sha1Many(password, in.data(), kSaltSize, count, 1000, out.data(), kLen, Sha1Engine::kAuto);
  for (std::size_t i = 0; i < count; ++i) {
    // Bytes 0 to 31 are the AES key, 32 to 63 the MAC key, and 64 to 65 the verifier.
    std::memcpy(keys[i]->aes.data(), out[i], kKeySize);
    std::memcpy(keys[i]->mac.data(), out[i] + kKeySize, kKeySize);
    std::memcpy(keys[i]->verifier.data(), out[i] + 2 * kKeySize, kVerifierSize);
  }
}

EntryKeys DeriveKeys(std::string_view password, const std::array<std::uint8_t, kSaltSize>& salt) {
  EntryKeys k;
  const std::array<std::uint8_t, kSaltSize>* s = &salt;
  EntryKeys* out = &k;
  DeriveKeysBatch(password, &s, &out, 1);
  return k;
}

velk::Status RandomBytes(void* buf, std::size_t n) {
  if (n == 0) return {};
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "random source failed";
    // The generic text stands if OpenSSL's error queue is empty.
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return velk::Error(std::string("RAND_bytes: ") + text);
  }
  return {};
}

struct EntryCipher::State {
  EVP_CIPHER_CTX* aes = nullptr;
  std::uint64_t counter = 1;  // next counter block; the high 8 bytes stay 0
  std::uint8_t stream[16] = {};
  // 16 means no keystream is left, so the first Encrypt generates a fresh block.
  std::size_t stream_used = 16;  // bytes of `stream` already consumed
  SHA_CTX mac_inner;
  SHA_CTX mac_outer;
};

EntryCipher::EntryCipher(const EntryKeys& keys) : s_(new State) {
  s_->aes = EVP_CIPHER_CTX_new();
  // On failure the context and State are freed here, because the destructor does not run for a
  // constructor that throws.
  if (s_->aes == nullptr || EVP_EncryptInit_ex2(s_->aes, Aes256Ecb(), keys.aes.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(s_->aes);
    delete s_;
    throw std::runtime_error("AES-256 initialisation failed");
  }
  // Without padding, ECB encrypts exactly the counter blocks given, and the encrypted counters
  // form the CTR keystream.
  EVP_CIPHER_CTX_set_padding(s_->aes, 0);
  HmacPads pads = MakePads(keys.mac.data(), keys.mac.size());
  s_->mac_inner = pads.inner;
  s_->mac_outer = pads.outer;
}

EntryCipher::~EntryCipher() {
  EVP_CIPHER_CTX_free(s_->aes);
  delete s_;
}

void EntryCipher::Encrypt(std::uint8_t* data, std::size_t n) {
  std::uint8_t* const start = data;
  const std::size_t total = n;
  // Bytes left over from a partly used keystream block.
  while (n > 0 && s_->stream_used < 16) {
    *data++ ^= s_->stream[s_->stream_used++];
    --n;
  }
  // Whole blocks, a batch of counters at a time so that AES runs pipelined.
  constexpr std::size_t kBatch = 256;
  // 256 blocks give 4 KiB per buffer on the stack.
  alignas(16) std::uint8_t ctr[kBatch * 16];
  alignas(16) std::uint8_t ks[kBatch * 16];
  while (n >= 16) {
    std::size_t blocks = n / 16;
    if (blocks > kBatch) blocks = kBatch;
    // Zeroing keeps the high 8 bytes of each counter block 0.
    std::memset(ctr, 0, blocks * 16);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint64_t v = s_->counter++;
      // The counter goes into the low 8 bytes little-endian: counter 1 gives 01 followed by
      // fifteen zero bytes.
      for (int i = 0; i < 8; ++i) ctr[b * 16 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    int outl = 0;
    if (EVP_EncryptUpdate(s_->aes, ks, &outl, ctr, static_cast<int>(blocks * 16)) != 1) {
      throw std::runtime_error("AES-256 encryption failed");
    }
    // XORs 8 bytes at a time; memcpy avoids alignment demands on data.
    for (std::size_t i = 0; i < blocks * 16; i += 8) {
      std::uint64_t a, k;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&k, ks + i, 8);
      a ^= k;
      std::memcpy(data + i, &a, 8);
    }
    data += blocks * 16;
    n -= blocks * 16;
  }
  // A tail under 16 bytes uses one more keystream block kept in stream. For example, 20 fresh
  // bytes use 16 from the batch and 4 from stream, leaving stream_used at 4; the next call first
  // uses the 12 bytes left.
  if (n > 0) {
    std::uint8_t block[16] = {};
    std::uint64_t v = s_->counter++;
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(v >> (8 * i));
    int outl = 0;
    if (EVP_EncryptUpdate(s_->aes, s_->stream, &outl, block, 16) != 1) {
      throw std::runtime_error("AES-256 encryption failed");
    }
    s_->stream_used = 0;
    while (n > 0) {
      *data++ ^= s_->stream[s_->stream_used++];
      --n;
    }
  }
  // data now holds ciphertext, so the MAC covers the ciphertext; start and total span the whole
  // call, leftover bytes included.
  SHA1_Update(&s_->mac_inner, start, total);
}

std::array<std::uint8_t, kMacSize> EntryCipher::Mac() {
  std::uint8_t digest[kSha1Len];
  // Works on copies, so Encrypt may continue afterwards and Mac may be called again.
  SHA_CTX inner = s_->mac_inner;
  SHA1_Final(digest, &inner);
  SHA_CTX outer = s_->mac_outer;
  SHA1_Update(&outer, digest, kSha1Len);
  SHA1_Final(digest, &outer);
  std::array<std::uint8_t, kMacSize> mac;
  // Only the first 10 of the 20 digest bytes are kept.
  std::memcpy(mac.data(), digest, kMacSize);
  return mac;
}

}  // namespace zip
