// WinZip AES (AE-2, 256-bit) building blocks: key derivation and the
// per-entry cipher. Internal to the zip module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace zip {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kVerifierSize = 2;
inline constexpr std::size_t kMacSize = 10;
inline constexpr std::size_t kKeySize = 32;
// Bytes an encrypted entry adds to its Deflate stream: salt, verifier, MAC.
inline constexpr std::size_t kAesOverhead = kSaltSize + kVerifierSize + kMacSize;

// The 66 bytes PBKDF2-HMAC-SHA1 (1000 iterations) derives from the password
// and an entry's salt: AES key, HMAC key, password verification value.
struct EntryKeys {
  std::array<std::uint8_t, kKeySize> aes{};
  std::array<std::uint8_t, kKeySize> mac{};
  std::array<std::uint8_t, kVerifierSize> verifier{};
};

// Whether the processor has the x86 SHA extensions that Pbkdf2Sha1 uses.
bool Sha1NiAvailable();

// PBKDF2-HMAC-SHA1 with the HMAC pad states computed once; each iteration
// then costs two SHA-1 compressions, run on the SHA extensions for all
// output blocks side by side where the processor has them (unless
// allow_sha_ni is false). Writes out_len bytes to out.
void Pbkdf2Sha1(std::string_view password, const std::uint8_t* salt, std::size_t salt_len, unsigned iterations,
                std::uint8_t* out, std::size_t out_len, bool allow_sha_ni = true);

// Which code runs the PBKDF2 iterations: kAuto picks the fastest the
// processor has for the number of blocks; the others are for tests and fall
// back to kPortable where the processor lacks them.
enum class Sha1Engine { kAuto, kX16, kShaNi, kPortable };

// PBKDF2-HMAC-SHA1 of one password with count salts (each salt_len bytes),
// writing out_len bytes for salts[i] to outs[i]. The output blocks of all
// salts run side by side: sixteen at a time on AVX-512.
void Pbkdf2Sha1Many(std::string_view password, const std::uint8_t* const* salts, std::size_t salt_len,
                    std::size_t count, unsigned iterations, std::uint8_t* const* outs, std::size_t out_len,
                    Sha1Engine engine = Sha1Engine::kAuto);

EntryKeys DeriveKeys(std::string_view password, const std::array<std::uint8_t, kSaltSize>& salt);
// DeriveKeys for count entries at once: *keys[i] from *salts[i]. Four
// entries fill the sixteen lanes of the AVX-512 code.
inline constexpr std::size_t kKeyBatch = 4;
void DeriveKeysBatch(std::string_view password, const std::array<std::uint8_t, kSaltSize>* const* salts,
                     EntryKeys* const* keys, std::size_t count);

// Fills buf from OpenSSL's cryptographically secure generator.
velk::Status RandomBytes(void* buf, std::size_t n);

// AES-256 in WinZip's counter mode (16-byte little-endian counter from 1)
// followed by HMAC-SHA1 over the ciphertext. One object per entry; not
// thread-safe, but distinct objects may run on distinct threads.
class EntryCipher {
 public:
  explicit EntryCipher(const EntryKeys& keys);
  ~EntryCipher();
  EntryCipher(const EntryCipher&) = delete;
  EntryCipher& operator=(const EntryCipher&) = delete;

  // Encrypts n bytes of data in place and adds them to the MAC. Calls may
  // split the stream anywhere.
  void Encrypt(std::uint8_t* data, std::size_t n);
  // The first 10 bytes of the HMAC over everything encrypted so far.
  std::array<std::uint8_t, kMacSize> Mac();

 private:
  struct State;
  State* s_;
};

}  // namespace zip
