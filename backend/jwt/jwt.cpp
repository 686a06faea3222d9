/*
 * Makes and checks compact HS256 session tokens. sign computes the HMAC-SHA-256 under the process
 * key kept behind mux. SignRaw base64url-encodes header and claims, joins them with dots and
 * appends the encoded MAC; CreateSession builds the claims and calls SignRaw. ValidateSessionAt
 * splits the token, decodes and parses both JSON parts, checks alg, recomputes the MAC over the
 * received first two parts, then checks exp and nbf. Signing fails until SetRandomKey has run, and
 * every token is tied to whichever key is current when it is checked.
 */
#include "jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <mutex>

#include "app/uuid.h"

namespace jwt {

namespace {

// sign holds this lock for the whole HMAC, so SetRandomKey can never swap the key partway through
// a computation.
std::mutex mux;
std::string key;  // guarded by mux; empty until SetRandomKey has run

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// HMAC-SHA-256 of input under the current key.
velk::Result<std::array<unsigned char, 32>> sign(std::string_view input) {
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  std::lock_guard<std::mutex> lock(mux);
  // An empty key would make tokens anyone can forge: refuse to work without one.
  if (key.empty()) return velk::Error("signing key is not set");
  // HMAC returns null on failure; the length check also ensures that all 32 bytes of mac were
  // written.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), mac.data(), &len) == nullptr ||
      len != mac.size()) {
    return velk::Error("HMAC-SHA-256 failed");
  }
  return mac;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Inverse of kAlphabet: 'A' gives 0, 'a' gives 26, '0' gives 52, '-' gives 62, '_' gives 63.
// Anything else, '=' padding included, gives -1, which Base64URLDecode refuses.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A JSON object parsed from text, or an error that does not quote the text.
velk::Result<nlohmann::json> parseObject(const std::string& text, const char* what) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return velk::Error(std::string(what) + " is not valid JSON");
  if (!j.is_object()) return velk::Error(std::string(what) + " is not a JSON object");
  return j;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 5 bytes reserve (20+2)/3 = 7 characters, which is
  // four for the full group plus three for the tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A leftover byte carries 8 bits and needs 2 characters (12 bits, the low 4 zero); two leftover
  // bytes need 3 characters (18 bits, the low 2 zero).
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

velk::Result<std::string> Base64URLDecode(std::string_view text) {
  // One character carries only 6 bits, too few for a byte, so a length of 4n+1 can never come from
  // Base64URLEncode.
  if (text.size() % 4 == 1) return velk::Error("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return velk::Error("illegal base64 data: bad character");
    // acc keeps shifting left and its high bits drop off; only the low bits still pending are
    // read. For "QQ", 12 bits arrive, byte 0x41 is emitted, and 4 zero bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, so that every byte string has exactly
  // one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return velk::Error("illegal base64 data: trailing bits");
  return out;
}

void SetRandomKey() {
  // The new key is drawn before locking, so the lock covers only the swap.
  std::string fresh = app::PseudoUUID();
  std::lock_guard<std::mutex> lock(mux);
  key = std::move(fresh);
}

velk::Result<std::string> SignRaw(std::string_view header_json, std::string_view claims_json) {
  std::string input = Base64URLEncode(header_json) + "." + Base64URLEncode(claims_json);
  auto mac = sign(input);
  if (!mac) return mac.error();
  return input + "." + Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

velk::Result<std::string> CreateSession(const nlohmann::json& data) {
  std::int64_t iat = nowSeconds();
  std::int64_t exp = nowSeconds() + Duration;
  // nlohmann::json keeps object members sorted by name: aud, exp, iat, session.
  nlohmann::json claims = {
      {"aud", nlohmann::json::array({VELK_JWT_AUDIENCE_1, VELK_JWT_AUDIENCE_2})},
      {"exp", exp},
      {"iat", iat},
      {"session", data},
  };
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string claims_text;
  try {
    // dump throws on strings that are not valid UTF-8, and that becomes an error here.
    claims_text = claims.dump();
  } catch (const nlohmann::json::exception& e) {
    return velk::Error::Wrap("encoding the session claims", velk::Error(e.what()));
  }
  return SignRaw(header.dump(), claims_text);
}

velk::Result<nlohmann::json> ValidateSession(std::string_view token) { return ValidateSessionAt(token, nowSeconds()); }

velk::Result<nlohmann::json> ValidateSessionAt(std::string_view token, std::int64_t now) {
  std::size_t d1 = token.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: d2 is npos when there are fewer, and a third dot fails the last
  // find.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return velk::Error("token contains an invalid number of segments");
  }
  std::string_view head64 = token.substr(0, d1), claims64 = token.substr(d1 + 1, d2 - d1 - 1),
                   sig64 = token.substr(d2 + 1);

  auto head_text = Base64URLDecode(head64);
  if (!head_text) return velk::Error::Wrap("token header", head_text.error());
  auto header = parseObject(*head_text, "token header");
  if (!header) return header.error();
  auto claims_text = Base64URLDecode(claims64);
  if (!claims_text) return velk::Error::Wrap("token claims", claims_text.error());
  auto claims = parseObject(*claims_text, "token claims");
  if (!claims) return claims.error();

  // Only the one algorithm the agent signs with; "none" and every other
  // algorithm would let a caller choose how the token is checked.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
    return velk::Error("signing method (alg) is unavailable");
  }

  auto sig = Base64URLDecode(sig64);
  if (!sig) return velk::Error::Wrap("token signature", sig.error());
  // The MAC is taken over the received text itself, not a re-encoding, so any change to either
  // part changes it.
  auto want = sign(token.substr(0, d2));
  if (!want) return want.error();
  // CRYPTO_memcmp takes the same time wherever the bytes differ; comparing the sizes first keeps
  // it within both buffers.
  if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return velk::Error("signature is invalid");
  }

  if (auto exp = claims->find("exp"); exp != claims->end()) {
    if (!exp->is_number()) return velk::Error("token exp is not a number");
    // A token whose exp equals now is still accepted; below, one whose nbf equals now is refused.
    if (static_cast<double>(now) > exp->get<double>()) return velk::Error("token is expired");
  }
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    if (!nbf->is_number()) return velk::Error("token nbf is not a number");
    if (!(static_cast<double>(now) > nbf->get<double>())) return velk::Error("token is not valid yet");
  }

  auto session = claims->find("session");
  // A token with no session claim yields a JSON null.
  return session == claims->end() ? nlohmann::json() : *session;
}

}  // namespace jwt
