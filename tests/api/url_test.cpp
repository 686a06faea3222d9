// URL parsing and resolution, upload identifiers, offsets and metadata.
#include <gtest/gtest.h>

#include "api/tus.h"
#include "api/upload.h"
#include "api/url.h"

namespace {

// RFC 3986, 5.4.1 and 5.4.2, with the base of the RFC.
TEST(ResolveReference, RfcExamples) {
  // This is the base RFC 3986 uses for its examples, so each pair below is a reference and the
  // exact string it must resolve to.
  const auto base = api::ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = api::ParseUrl(ref);
    ASSERT_TRUE(r) << ref;
    // ToString must recompose exactly. An empty reference keeps the base query "?q", and "http:g"
    // carries its own scheme, so it stays as written instead of taking the base path.
    EXPECT_EQ(api::ResolveReference(*base, *r).ToString(), want) << ref;
  }
}

// Location values are relative to the collection URL. Absolute http(s) values are kept as given,
// while network-path, absolute-path and relative-path forms are resolved. The relative
// "informacion-resguardada/abc" replaces the last segment of the collection path, which has no
// trailing slash, so it lands at .../informacion-resguardada/abc and not one level deeper.
TEST(ResolveLocation, EveryFormAVaultMayAnswer) {
  const std::string collection = "https://vault.example:8443/api/velk-bkup/v1/respaldos/7/informacion-resguardada";
  const std::string target = "https://vault.example:8443/api/velk-bkup/v1/respaldos/7/informacion-resguardada/abc";
  const std::pair<std::string, std::string> cases[] = {
      {"http://other:1/x/abc", "http://other:1/x/abc"},  // absolute: kept
      {"//vault.example:8443/api/velk-bkup/v1/respaldos/7/informacion-resguardada/abc", target},
      {"/api/velk-bkup/v1/respaldos/7/informacion-resguardada/abc", target},
      {"informacion-resguardada/abc", target},
  };
  for (const auto& [loc, want] : cases) {
    auto got = api::tus::ResolveLocation(collection, loc);
    ASSERT_TRUE(got.ok()) << loc;
    EXPECT_EQ(*got, want) << loc;
  }
  // Every rejected value gives the same text. That covers input that does not parse (an open IPv6
  // bracket, a non-numeric port, a blank, a tab, a bad percent escape, a scheme starting with a
  // digit), a scheme other than http or https in any letter case, and http with no host.
  for (const char* bad :
       {"", "http://[::1/x", "http://h:port/x", "1:abc", "/a b", "/a%zz", "/a\tb", "file:///etc/passwd",
        "FILE:/etc/passwd", "ftp://vault.example/x/abc", "mailto:a@b", "http:abc", "http:///x/abc"}) {
    auto got = api::tus::ResolveLocation(collection, bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Text(), "url not recognized") << bad;
  }
}

// The id is the last path segment, percent-decoded, cut to at most its first 32 characters. Query
// and fragment are ignored, and input that does not parse gives an empty string rather than an
// error. "%30..." decodes before the cut, so it yields the same 32-character id.
TEST(GetUUIDFromURL, LastSegmentCutTo32) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/api/x/informacion-resguardada/" + id, id},
      {"http://h/api/x/informacion-resguardada/" + id + "+tail-of-it", id},
      {"http://h/api/x/" + id + "?q=1#f", id},
      {"//h/x/" + id, id},
      {"http://h/x/short", "short"},  // shorter than 32: the whole segment
      {"http://h/x/", ""},
      {"http://h/x/%30123456789abcdef0123456789abcdef", id},  // escapes are decoded
      {"http://[::1/x/" + id, ""},                            // not a URL
      {"%zz", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(api::GetUUIDFromURL(url), want) << url;
}

// Only base-10 digits with an optional leading plus are accepted, up to INT64_MAX. Errors quote
// the input. Trailing blanks, a hex prefix or a decimal point give "invalid syntax", and a value
// beyond 64 signed bits gives "value out of range".
TEST(ParseOffset, DecimalOnly) {
  const std::pair<std::string, std::int64_t> good[] = {
      {"0", 0}, {"4194304", 4194304}, {"+7", 7}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, want] : good) {
    auto v = api::tus::ParseOffset(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v, want);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"12 ", "parsing \"12 \": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& [text, want] : bad) {
    auto v = api::tus::ParseOffset(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().Text(), want);
  }
}

// Each pair becomes its key, one blank and the base64 of its value, and pairs are joined by commas
// in the order given. An empty value still leaves the blank after its key.
TEST(EncodeMetadata, KeyBlankPaddedBase64) {
  EXPECT_EQ(api::tus::EncodeMetadata({{"filename", "a.zip"}, {"apikey", "k1"}, {"idrespaldo", "42"}}),
            "filename YS56aXA=,apikey azE=,idrespaldo NDI=");
  EXPECT_EQ(api::tus::EncodeMetadata({{"empty", ""}}), "empty ");
}

TEST(UploadProgress, WholePercent) {
  EXPECT_EQ(api::UploadProgress(4 << 20, 10 << 20).Progress(), 40);
  EXPECT_EQ(api::UploadProgress(10 << 20, 10 << 20).Progress(), 100);
  // The percent is truncated, not rounded: 1 of 3 gives 33.
  EXPECT_EQ(api::UploadProgress(1, 3).Progress(), 33);
  // A zero total counts as complete instead of dividing by zero.
  EXPECT_EQ(api::UploadProgress(0, 0).Progress(), 100);
  // No overflow for archives far beyond memory.
  EXPECT_EQ(api::UploadProgress(INT64_C(1) << 50, INT64_C(1) << 51).Progress(), 50);
}

}  // namespace
