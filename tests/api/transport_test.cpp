// The HTTP client against a vault that misbehaves: connections cut before
// the answer, trickling and huge answers, redirects out of the origin or
// that would change the request. After every failure the next call on the
// same thread (so on the same pooled handle) must reach the vault.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/api.h"
#include "api/http_client.h"
#include "api/upload.h"
#include "fakevault/fake_vault.h"
#include "test_util.h"

namespace {

using fakevault::FakeVault;
using testutil::kMiB;
namespace fs = std::filesystem;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.AddAccount("key-1", "17", "XAXX010101000", "Cuenta Uno");
    api::SetBaseURL(vault.BaseURL());
    api::SetHttpClientSettings({});
  }
  void TearDown() override { api::SetHttpClientSettings({}); }

  // A call that succeeds on a clean handle; returns the client port it
  // came from.
  int Warm() {
    std::size_t before = vault.Requests().size();
    auto v = api::ValidateApikey("key-1");
    EXPECT_TRUE(v.err.ok()) << v.err.error().Text();
    EXPECT_EQ(v.statusCode, 200);
    auto reqs = vault.Requests();
    EXPECT_EQ(reqs.size(), before + 1) << "the call did not reach the vault";
    return reqs.empty() ? 0 : reqs.back().clientPort;
  }

  std::vector<fakevault::Request> With(const std::string& method, const std::string& path) {
    std::vector<fakevault::Request> out;
    for (const auto& r : vault.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  FakeVault vault;
};

// A request whose connection closes before any answer is not sent again by
// the library: the vault may have acted on it. Calls that create something
// use a connection of their own; the others reuse the pooled one and fail
// when it is cut, instead of being repeated on a new one.
TEST_F(TransportTest, RequestsCutBeforeTheAnswerAreSentOnce) {
  std::string def = vault.AddDefinition("key-1", "Diario");
  const std::string respaldos = "/api/velk-bkup/v1/respaldos";
  struct Case {
    std::string name, method, path;
    bool reusesConnection;
    std::function<api::RestResult()> call;
  } cases[] = {
      {"add", "POST", respaldos, false,
       [] {
         auto r = api::AddRespaldo("key-1", {"n", 1, 1});
         return api::RestResult{r.body, r.statusCode, r.err};
       }},
      {"update", "PUT", respaldos + "/" + def, true,
       [&] {
         return api::UpdateRespaldo("key-1", def, {"m", 1, 2});
       }},
      {"delete without body", "DELETE", respaldos + "/77", true, [] { return api::DeleteRespaldo("key-1", "77"); }},
      {"failure mark", "PUT", respaldos + "/" + def + "/informacion-resguardada/u1", true,
       [&] { return api::SetErrorRespaldoInformacion("key-1", def, "u1", "fallo"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int warmPort = Warm();
    vault.CutBeforeAnswer(c.method, c.path);
    api::RestResult r = c.call();
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.statusCode, 0);
    auto sent = With(c.method, c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 0);  // cut, not answered
    EXPECT_EQ(sent[0].clientPort == warmPort, c.reusesConnection);
    Warm();
    vault.ClearRequests();
  }
  // The vault did act on the cut update: the client was right not to
  // assume otherwise.
  EXPECT_EQ(vault.GetDefinition(def)->nombre, "m");
}

// A peer that keeps a request alive with a few bytes now and then is cut
// off once a whole window passes with less than the least progress, in a
// steady trickle or in bursts. libcurl's own speed check looks at the last
// few seconds only: a burst above the limit every window lets it run for
// ever.
TEST_F(TransportTest, TricklingAnswersEndWithinTheWindow) {
  struct Case {
    long limit;  // bytes per second over the window
    long window;
    std::size_t bytes;
    std::chrono::milliseconds every;
    std::size_t steps;
    std::string err;
  } cases[] = {
      {512, 2, 16, std::chrono::milliseconds(200), 40, "Less than 1024 bytes moved in the last 2 seconds"},
      // 550 bytes in one burst beat 100 B/s over libcurl's 5 s; each 6 s
      // window holds one burst at most, short of 600.
      {100, 6, 550, std::chrono::milliseconds(7000), 5, "Less than 600 bytes moved in the last 6 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    api::SetHttpClientSettings({std::chrono::milliseconds(2000), c.limit, std::chrono::seconds(c.window)});
    // Ends on its own after its steps, so a client that never gives up
    // fails the test instead of hanging it.
    vault.TrickleAnswer("POST", "/api/velk-bkup/v1/validate-apikey", 200, c.bytes, c.every, 1, c.steps * c.bytes);
    auto r = api::ValidateApikey("key-1");
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.error().Text().find("Operation too slow. " + c.err), std::string::npos) << r.err.error().Text();
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_LT(r.body.size(), c.steps * c.bytes);
    Warm();
  }
  api::SetHttpClientSettings({std::chrono::milliseconds(2000), 512, std::chrono::seconds(2)});
  // A transfer that moves enough is left alone however long it takes: no
  // overall time-out.
  vault.TrickleAnswer("GET", "/slow", 200, 1024, std::chrono::milliseconds(250), 1, 12 * 1024);
  auto slow = api::HttpDo({"GET", vault.BaseURL() + "/slow", {}, std::nullopt});
  ASSERT_TRUE(slow.err.ok()) << slow.err.error().Text();
  EXPECT_EQ(slow.response.body, std::string(12 * 1024, 't'));
}

// Answers beyond the cap fail the call with the body read so far at most
// the cap: a 2 GiB answer, with or without a declared length, costs no more
// memory than a 1 MiB one.
TEST_F(TransportTest, AnswersAreCapped) {
  const std::string path = "/api/velk-bkup/v1/validate-apikey";
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    vault.ClearRequests();
    vault.HugeAnswer("POST", path, 200, std::uint64_t{2} << 30, declared);
    auto r = api::ValidateApikey("key-1");
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.error().Text().find("answer body larger than 1048576 bytes"), std::string::npos)
        << r.err.error().Text();
    EXPECT_LE(r.body.size(), api::kMaxAnswerBody);
    auto sent = With("POST", path);
    ASSERT_EQ(sent.size(), 1u);
    // The vault could hand over no more than the connection's buffers hold.
    EXPECT_LT(sent[0].answerBytes, std::uint64_t{64} * kMiB);
    Warm();
  }
  // Exactly the cap is still an answer.
  for (bool declared : {true, false}) {
    vault.HugeAnswer("GET", "/big", 200, api::kMaxAnswerBody, declared);
    auto big = api::HttpDo({"GET", vault.BaseURL() + "/big", {}, std::nullopt});
    ASSERT_TRUE(big.err.ok()) << big.err.error().Text();
    EXPECT_EQ(big.response.body.size(), api::kMaxAnswerBody);
  }

  // Headers have a cap of their own.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 300; ++i) many.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  vault.ScriptAnswer("POST", path, 200, "{}", 1, many);
  auto r = api::ValidateApikey("key-1");
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(r.err.error().Text().find("answer headers larger than 262144 bytes"), std::string::npos)
      << r.err.error().Text();
  Warm();
}

// Redirects are followed only within the request's origin: a URL of another
// scheme, host or port gets no request, so neither the key nor the body
// leaves for it, and a "file:" URL is never read.
TEST_F(TransportTest, RedirectsStayWithinTheOrigin) {
  FakeVault other;
  const std::string port = std::to_string(vault.Port());
  const std::string targets[] = {
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + std::to_string(other.Port()) + "/x",
      other.BaseURL() + "/api/velk-bkup/v1/respaldos/1",     // another port
      "http://localhost:" + port + "/api/velk-bkup/v1/x",    // another host name
      "https://127.0.0.1:" + port + "/api/velk-bkup/v1/x",   // another scheme
      "//127.0.0.1:" + std::to_string(other.Port()) + "/x",  // scheme-relative
  };
  for (const auto& target : targets) {
    for (int status : {302, 307}) {
      SCOPED_TRACE(target + " " + std::to_string(status));
      vault.ClearRequests();
      vault.ScriptAnswer("PUT", "/api/velk-bkup/v1/respaldos/5", status, "", 1, {{"Location", target}});
      auto r = api::UpdateRespaldo("key-1", "5", {"n", 1, 1});
      ASSERT_FALSE(r.err.ok());
      EXPECT_NE(r.err.error().Text().find("redirect to another origin refused"), std::string::npos)
          << r.err.error().Text();
      EXPECT_EQ(r.statusCode, 0);
      EXPECT_EQ(vault.Requests().size(), 1u);
      // The handle the refusal ran on serves the next call.
      Warm();
    }
  }
  EXPECT_TRUE(other.Requests().empty());

  // A Location the tus creation answers is refused the same way when it is
  // no http or https URL: no upload to read a local file from.
  std::string def = vault.AddDefinition("key-1", "Diario");
  fs::path dir = testutil::FreshDir("redirect-location");
  testutil::MakeFile(dir / "a.zip", 10);
  for (const char* loc : {"file:///etc/passwd", "ftp://127.0.0.1/x/0123456789abcdef0123456789abcdef"}) {
    vault.ScriptAnswer("POST", "/api/velk-bkup/v1/respaldos/" + def + "/informacion-resguardada", 201, "", 1,
                       {{"Location", loc}});
    auto uuid = api::CreateRespaldoInformacion("key-1", def, dir / "a.zip", "pw");
    ASSERT_FALSE(uuid.ok());
    EXPECT_EQ(uuid.error().Text(), "Failed to create upload: url not recognized");
  }
  // And whatever reaches the client as a URL of another kind is not read.
  auto local = api::HttpDo({"GET", "file:///etc/passwd", {}, std::nullopt});
  ASSERT_FALSE(local.err.ok());
  EXPECT_TRUE(local.response.body.empty());
  EXPECT_EQ(local.response.status, 0);
}

// Within the origin: 307 and 308 repeat the request as it was; 301, 302
// and 303 turn a POST into a GET without body, and fail a PUT, PATCH or
// DELETE, which could only be repeated without its body or as another
// method, and whose answer would then pass for the request's own.
TEST_F(TransportTest, RedirectsThatWouldChangeTheRequestFail) {
  const std::string from = "/api/velk-bkup/v1/from", to = "/api/velk-bkup/v1/to";
  const std::string body = R"({"estatus":3,"errormsg":"x"})";
  struct Case {
    std::string method;
    int status;
    std::string followedAs;  // "" when refused
  } cases[] = {
      {"PUT", 301, ""},     {"PUT", 302, ""},          {"PUT", 303, ""},        {"PUT", 307, "PUT"},
      {"PUT", 308, "PUT"},  {"PATCH", 303, ""},        {"PATCH", 308, "PATCH"}, {"DELETE", 301, ""},
      {"DELETE", 303, ""},  {"DELETE", 307, "DELETE"}, {"POST", 301, "GET"},    {"POST", 302, "GET"},
      {"POST", 303, "GET"}, {"POST", 307, "POST"},     {"POST", 308, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    vault.ClearRequests();
    vault.ScriptAnswer(c.method, from, c.status, "", 1, {{"Location", to}});
    if (!c.followedAs.empty()) vault.ScriptAnswer("*", to, 200, R"({"ok":"1"})", 1);
    std::optional<std::string_view> sent;
    if (c.method != "DELETE") sent = body;
    auto r = api::HttpDo({c.method, vault.BaseURL() + from, {{"X-Apikey", "key-1"}}, sent});
    auto reqs = vault.Requests();
    if (c.followedAs.empty()) {
      ASSERT_FALSE(r.err.ok());
      EXPECT_NE(r.err.error().Text().find("redirect with status " + std::to_string(c.status) + " refused for a " +
                                          c.method + " request"),
                std::string::npos)
          << r.err.error().Text();
      EXPECT_EQ(r.response.status, 0);
      ASSERT_EQ(reqs.size(), 1u);
    } else {
      ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
      EXPECT_EQ(r.response.status, 200);
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].path, to);
      EXPECT_EQ(reqs[1].method, c.followedAs);
      EXPECT_EQ(reqs[1].body, c.followedAs == c.method && sent ? body : "");
      EXPECT_EQ(reqs[1].Header("X-Apikey"), "key-1");
    }
  }
  // A redirect loop within the origin ends.
  vault.ClearRequests();
  vault.ScriptAnswer("GET", from, 302, "", -1, {{"Location", from}});
  auto loop = api::HttpDo({"GET", vault.BaseURL() + from, {}, std::nullopt});
  ASSERT_FALSE(loop.err.ok());
  EXPECT_NE(loop.err.error().Text().find("stopped after 10 redirects"), std::string::npos) << loop.err.error().Text();
  EXPECT_EQ(vault.Requests().size(), 11u);
}

}  // namespace
