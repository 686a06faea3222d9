// Session tokens: issue, check, and every way a forged or stale token must fail.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jwt/jwt.h"

namespace {

using nlohmann::json;

// Splits at every '.' and keeps empty parts, so "h.c." gives {"h", "c", ""} and "" gives one empty
// part. The tests count parts to tell a three-part token from a malformed one.
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = token.find('.', i);
    // On the last part j is npos, so j - i is huge, but substr clamps it and takes the rest of the
    // string.
    out.push_back(token.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// A part that is not base64url is recorded as a non-fatal test failure. The decoded text is then
// handed to json::parse, which throws on text that is not JSON.
json DecodePart(const std::string& part) {
  auto text = jwt::Base64URLDecode(part);
  EXPECT_TRUE(text.ok());
  return json::parse(*text);
}

// Whole seconds since the Unix epoch from the system clock, the same scale as the iat, exp and nbf
// claims.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An independent HMAC-SHA-256 over the first two parts, with a key of our own.
std::string SignWith(const std::string& key, const std::string& input) {
  // 32 bytes is the size of an HMAC-SHA-256 output. len receives the count actually written, and
  // only that many bytes are encoded.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return jwt::Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

class JWTTest : public ::testing::Test {
 protected:
  // Each fixture test starts under a fresh random key, so no token carries over from an earlier
  // test.
  void SetUp() override { jwt::SetRandomKey(); }
};

TEST(Base64URL, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd\x00\x01"}) {
    std::string enc = jwt::Base64URLEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = jwt::Base64URLDecode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, s);
  }
  // 0xfb 0xff is the bits 111110 111111 1111 plus two zero pad bits, which gives the indices 62,
  // 63 and 60. In the URL alphabet those are '-', '_' and '8', so '+' and '/' can never appear.
  EXPECT_EQ(jwt::Base64URLEncode("\xfb\xff"), "-_8");  // URL alphabet, no padding
  // Each text is refused for one reason. "Zg==" has padding, and "Z" is a length no encoding
  // produces. "Zh" leaves nonzero trailing bits ("Zg" is the canonical form of "f"). "a+b/" uses
  // the standard alphabet, and the last two contain a space or '!'.
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "ab c", "Zm9v!"}) {
    EXPECT_FALSE(jwt::Base64URLDecode(bad).ok()) << bad;
  }
}

TEST_F(JWTTest, IssuedTokenHasTheFixedHeaderAndClaims) {
  std::int64_t before = Now();
  auto token = jwt::CreateSession(json::object());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  auto parts = Parts(*token);
  ASSERT_EQ(parts.size(), 3u);
  // The header is compared byte for byte, so its member order and its lack of spaces are both
  // fixed.
  EXPECT_EQ(*jwt::Base64URLDecode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");

  std::string claims_text = *jwt::Base64URLDecode(parts[1]);
  json claims = json::parse(claims_text);
  // Members in alphabetical order, as written.
  EXPECT_EQ(claims_text.find("\"aud\""), 1u);
  EXPECT_LT(claims_text.find("\"exp\""), claims_text.find("\"iat\""));
  EXPECT_LT(claims_text.find("\"iat\""), claims_text.find("\"session\""));
  ASSERT_TRUE(claims["aud"].is_array());
  EXPECT_EQ(claims["aud"].size(), 2u);
  EXPECT_EQ(claims["session"], json::object());
  EXPECT_GE(claims["iat"].get<std::int64_t>(), before);
  EXPECT_LE(claims["iat"].get<std::int64_t>(), Now());
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), jwt::Duration);
  // Exactly aud, exp, iat and session; any extra claim fails here.
  EXPECT_EQ(claims.size(), 4u);

  auto session = jwt::ValidateSession(*token);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_EQ(*session, json::object());
}

TEST_F(JWTTest, SessionDataRoundTripsAndBadDataIsAnError) {
  json data = {{"user", "admin"}, {"n", 3}, {"list", {1, "two", nullptr}}};
  auto token = jwt::CreateSession(data);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*jwt::ValidateSession(*token), data);

  // nlohmann's dump throws on invalid UTF-8 under its default handler. The test expects that to
  // come back as a failed result, not as an exception.
  auto bad = jwt::CreateSession(json("\xff\xfe not utf-8"));
  EXPECT_FALSE(bad.ok());
}

TEST_F(JWTTest, AcceptedUntilFiveHoursAfterIssue) {
  auto token = jwt::CreateSession(json::object());
  ASSERT_TRUE(token.ok());
  std::int64_t exp = DecodePart(Parts(*token)[1])["exp"].get<std::int64_t>();
  // exp - Duration is the issue time, so both ends of the valid window are accepted.
  EXPECT_TRUE(jwt::ValidateSessionAt(*token, exp - jwt::Duration).ok());
  EXPECT_TRUE(jwt::ValidateSessionAt(*token, exp).ok());  // no leeway, but exp itself is still valid
  EXPECT_FALSE(jwt::ValidateSessionAt(*token, exp + 1).ok());
}

TEST_F(JWTTest, NotBeforeMustHavePassed) {
  std::int64_t now = Now();
  auto token = jwt::SignRaw(R"({"alg":"HS256","typ":"JWT"})", json{{"nbf", now}, {"session", 1}}.dump());
  ASSERT_TRUE(token.ok());
  // With nbf equal to now, the token is refused at now - 1 and at now itself, and accepted only
  // from now + 1.
  EXPECT_FALSE(jwt::ValidateSessionAt(*token, now - 1).ok());
  EXPECT_FALSE(jwt::ValidateSessionAt(*token, now).ok());
  auto later = jwt::ValidateSessionAt(*token, now + 1);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, json(1));
}

TEST_F(JWTTest, AudienceIsNotChecked) {
  // The token is signed under the current key but has a foreign audience and no exp. It is still
  // accepted, which shows that neither claim is required.
  auto token = jwt::SignRaw(R"({"alg":"HS256","typ":"JWT"})", R"({"aud":["elsewhere.example"],"session":"x"})");
  ASSERT_TRUE(token.ok());
  auto s = jwt::ValidateSession(*token);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, json("x"));
}

TEST_F(JWTTest, ANewKeyRefusesEveryEarlierToken) {
  auto token = jwt::CreateSession(json::object());
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(jwt::ValidateSession(*token).ok());
  jwt::SetRandomKey();
  EXPECT_FALSE(jwt::ValidateSession(*token).ok());
  auto fresh = jwt::CreateSession(json::object());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(jwt::ValidateSession(*fresh).ok());
}

// Every forgery starts from a genuine token and changes one thing.
TEST_F(JWTTest, ForgedAndMalformedTokensAreRefused) {
  auto token = jwt::CreateSession(json::object());
  ASSERT_TRUE(token.ok());
  auto p = Parts(*token);
  const std::string h = p[0], c = p[1], s = p[2];
  // 100000 s ahead keeps the forged claims clear of the expiry check, so only the signature can
  // refuse them.
  const std::int64_t far = Now() + 100000;

  std::string changed_claims =
      jwt::Base64URLEncode(json{{"exp", far}, {"iat", Now()}, {"session", {{"admin", true}}}}.dump());
  std::string none_header = jwt::Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  std::string hs512_header = jwt::Base64URLEncode(R"({"alg":"HS512","typ":"JWT"})");
  auto hs512_signed = jwt::SignRaw(R"({"alg":"HS512","typ":"JWT"})", json{{"session", 1}}.dump());
  auto no_alg = jwt::SignRaw(R"({"typ":"JWT"})", json{{"session", 1}}.dump());
  auto claims_array = jwt::SignRaw(R"({"alg":"HS256"})", "[1,2]");
  auto claims_not_json = jwt::SignRaw(R"({"alg":"HS256"})", "{\"session\":");
  auto header_array = jwt::SignRaw(R"(["HS256"])", "{}");
  auto exp_text = jwt::SignRaw(R"({"alg":"HS256"})", R"({"exp":"tomorrow"})");
  auto expired = jwt::SignRaw(R"({"alg":"HS256"})", json{{"exp", Now() - 1}}.dump());
  ASSERT_TRUE(hs512_signed.ok() && no_alg.ok() && claims_array.ok() && claims_not_json.ok() && header_array.ok() &&
              exp_text.ok() && expired.ok());
  std::string flipped = s;
  // Index 5 is well inside the 43-character signature, so the swap changes decoded bits rather
  // than the last character's unused pad bits. Swapping between A and B changes the character
  // whatever it was.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"two parts", h + "." + c},
      {"four parts", *token + "." + s},
      {"changed claims, old signature", h + "." + changed_claims + "." + s},
      {"alg none, no signature", none_header + "." + c + "."},
      {"alg none, old signature", none_header + "." + c + "." + s},
      {"alg HS512 header on HS256 signature", hs512_header + "." + c + "." + s},
      {"alg HS512, signed under the key", *hs512_signed},
      {"no alg", *no_alg},
      {"signature of another key", h + "." + c + "." + SignWith("another key", h + "." + c)},
      {"signature with one character changed", h + "." + c + "." + flipped},
      {"signature truncated", h + "." + c + "." + s.substr(0, s.size() - 4)},
      {"signature padded", h + "." + c + "." + s + "="},
      {"header not base64url", "eyJ!bGci." + c + "." + s},
      {"claims not base64url", h + ".#$%." + s},
      {"claims an array", *claims_array},
      {"claims not JSON", *claims_not_json},
      {"header an array", *header_array},
      {"exp a text", *exp_text},
      {"expired", *expired},
  };
  for (const Case& k : cases) {
    auto r = jwt::ValidateSession(k.token);
    EXPECT_FALSE(r.ok()) << k.name;
    // The empty token is skipped because find("") always matches at 0. Every other refusal must
    // not echo the token into its error text.
    if (!r.ok() && !k.token.empty()) {
      EXPECT_EQ(r.error().Text().find(k.token), std::string::npos) << k.name << ": the error quotes the token";
    }
  }
}

// Logins, gate checks and key renewals at once: every check either accepts
// a token made under the current key or refuses it, and nothing races.
TEST_F(JWTTest, ConcurrentIssueCheckAndRenewal) {
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // A renewal can land between CreateSession and ValidateSession, so a refused check is not
    // counted as a failure. Only a failed issue is.
    threads.emplace_back([&] {
      while (!stop) {
        auto token = jwt::CreateSession(json::object());
        if (!token.ok()) {
          ++failures;
          continue;
        }
        if (jwt::ValidateSession(*token).ok()) ++accepted;
      }
    });
  }
  threads.emplace_back([&] {
    // The key is renewed at least 2000 times, and renewal continues until 100 checks have
    // succeeded. This means the test never ends before issue and renewal have overlapped with some
    // accepted checks.
    for (int i = 0; i < 2000 || accepted < 100; ++i) jwt::SetRandomKey();
    stop = true;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
