// Session tokens: JSON Web Tokens in compact form, signed with HMAC-SHA-256
// under a key that lives only in this process's memory.
//
// A token is base64url(header) "." base64url(claims) "." base64url(signature),
// without padding. The header is {"alg":"HS256","typ":"JWT"}; the claims are
// {"aud":[two audience values],"exp":...,"iat":...,"session":...}.
//
// The key is drawn by SetRandomKey at start-up and drawn again whenever the
// private-route gate finds no administrator password, so every token signed
// before is refused from then on. All functions may run on many threads at
// once: every read and write of the key holds one lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace jwt {

// Lifetime of a token in seconds (5 hours).
inline constexpr std::int64_t Duration = 18000;

// Replaces the signing key with a fresh PseudoUUID.
void SetRandomKey();

// A token carrying data as its "session" claim, valid for Duration seconds.
// Fails when data cannot be written as JSON (e.g. a text that is not UTF-8)
// or when no key has been drawn yet.
velk::Result<std::string> CreateSession(const nlohmann::json& data);

// The "session" claim of a valid token (null when the claim is absent).
// Refused: anything but three base64url parts; a header that is not a JSON
// object with "alg" "HS256"; claims that are not a JSON object; a signature
// that differs from the one made under the current key; "exp" in the past;
// "nbf" not yet past; "exp" or "nbf" that are not numbers. Every refusal is
// reported the same way to callers; the error text never holds the token.
velk::Result<nlohmann::json> ValidateSession(std::string_view token);

// As ValidateSession, with now (seconds since the epoch) as the current time.
velk::Result<nlohmann::json> ValidateSessionAt(std::string_view token, std::int64_t now);

// Signs the given header and claims texts, as they are, under the current
// key and returns the compact token. CreateSession builds on it; tests use
// it to make tokens with chosen headers and claims.
velk::Result<std::string> SignRaw(std::string_view header_json, std::string_view claims_json);

// base64url without padding (RFC 7515). Decode refuses padding, characters
// outside the alphabet, impossible lengths and non-zero trailing bits.
std::string Base64URLEncode(std::string_view bytes);
velk::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace jwt
