// The REST calls against the fake vault over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "api/api.h"
#include "api/http_client.h"
#include "fakevault/fake_vault.h"
#include "test_util.h"

namespace {

using fakevault::FakeVault;

// The headers a request may carry besides the ones the call names: the
// transport's own.
const std::set<std::string> kTransport = {"host", "content-length"};

// Lowercases each header name only for the kTransport lookup, so "Host" or "CONTENT-LENGTH" are
// skipped in any spelling, while the names kept retain their wire spelling. For example, headers
// Host, Content-Length and X-Apikey yield {"X-Apikey"}, which is why tests compare against that
// exact spelling.
std::set<std::string> Extra(const fakevault::Request& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.headers) {
    std::string l;
    for (char c : k) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!kTransport.count(l)) names.insert(k);
  }
  return names;
}

// Each test gets its own FakeVault holding account key-1. SetUp points every api call at that
// vault, so requests from one test never reach another's.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.AddAccount("key-1", "17", "XAXX010101000", "Cuenta Uno");
    api::SetBaseURL(vault.BaseURL());
  }
  FakeVault vault;
};

TEST_F(RestTest, AddRespaldoSendsDefinitionAndReturnsId) {
  auto r = api::AddRespaldo("key-1", {"Diario", 1, 7});
  ASSERT_TRUE(r.err.ok()) << r.err.error().Text();
  EXPECT_EQ(r.statusCode, 201);
  ASSERT_FALSE(r.id.empty());
  auto def = vault.GetDefinition(r.id);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->nombre, "Diario");
  EXPECT_EQ(def->limitearchivos, 7);

  auto reqs = vault.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/velk-bkup/v1/respaldos");
  // The JSON must carry the members in exactly this order with no spaces, because the vault
  // records the raw body and it is compared byte for byte.
  EXPECT_EQ(reqs[0].body, R"({"nombre":"Diario","frecuencia":1,"limitearchivos":7})");
  EXPECT_EQ(Extra(reqs[0]), std::set<std::string>{"X-Apikey"});  // no Content-Type, Accept or Expect
  EXPECT_EQ(reqs[0].Header("X-Apikey"), "key-1");
}

// Each case scripts the vault's answer before the call. r.body echoes that answer whatever the
// status. An id comes out only for a 201 whose "id" is a string. A 400 or a 200 gives no error,
// because judging the status is left to the caller.
TEST_F(RestTest, AddRespaldoAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string id;
    std::string err;  // "" for none
  } cases[] = {
      {201, R"({"id":"abc","nombre":"x"})", "abc", ""},
      {200, R"({"id":"abc"})", "", ""},  // only 201 is success
      {201, R"({"id":5})", "", R"(json: cannot decode number into string member "id")"},
      {201, R"({"nombre":"x"})", "", ""},  // no id member
      {201, "", "", "unexpected end of JSON input"},
      {400, R"({"message":"mal"})", "", ""},
  };
  // The cases run in order against one vault, so each ScriptAnswer must be set just before its own
  // call.
  for (const auto& c : cases) {
    vault.ScriptAnswer("POST", "/api/velk-bkup/v1/respaldos", c.status, c.body);
    auto r = api::AddRespaldo("key-1", {"n", 1, 1});
    EXPECT_EQ(r.statusCode, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.id, c.id) << c.body;
    EXPECT_EQ(r.err.ok() ? "" : r.err.error().Text(), c.err) << c.body;
  }
}

TEST_F(RestTest, UpdateAndDeleteUseTheIdAsGiven) {
  std::string id = vault.AddDefinition("key-1", "Viejo");
  // The id goes into the path as given, so the request path is respaldos/ followed by the id
  // string with nothing added.
  auto up = api::UpdateRespaldo("key-1", id, {"Nuevo", 1, 3});
  ASSERT_TRUE(up.err.ok());
  EXPECT_EQ(up.statusCode, 200);
  EXPECT_EQ(vault.GetDefinition(id)->nombre, "Nuevo");

  auto del = api::DeleteRespaldo("key-1", id);
  ASSERT_TRUE(del.err.ok());
  EXPECT_EQ(del.statusCode, 200);
  EXPECT_FALSE(vault.GetDefinition(id));

  // The status is the caller's to judge.
  auto again = api::DeleteRespaldo("key-1", id);
  ASSERT_TRUE(again.err.ok());
  EXPECT_EQ(again.statusCode, 404);
  EXPECT_NE(again.body.find("no encontrado"), std::string::npos);

  auto reqs = vault.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/velk-bkup/v1/respaldos/" + id);
  EXPECT_EQ(reqs[0].body, R"({"nombre":"Nuevo","frecuencia":1,"limitearchivos":3})");
  EXPECT_EQ(Extra(reqs[0]), std::set<std::string>{"X-Apikey"});
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].path, "/api/velk-bkup/v1/respaldos/" + id);
  // A DELETE goes out with no body and without even a zero Content-Length header.
  EXPECT_EQ(reqs[1].bodySize, 0u);
  EXPECT_FALSE(reqs[1].Has("Content-Type"));
  EXPECT_FALSE(reqs[1].Has("Content-Length"));
  EXPECT_EQ(Extra(reqs[1]), std::set<std::string>{"X-Apikey"});
}

TEST_F(RestTest, ValidateApikey) {
  auto ok = api::ValidateApikey("key-1");
  ASSERT_TRUE(ok.err.ok()) << ok.err.error().Text();
  EXPECT_EQ(ok.statusCode, 200);
  EXPECT_EQ(ok.cuenta.idcta, "17");
  EXPECT_EQ(ok.cuenta.rfc, "XAXX010101000");
  EXPECT_EQ(ok.cuenta.nombre, "Cuenta Uno");

  auto reqs = vault.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/velk-bkup/v1/validate-apikey");
  EXPECT_EQ(reqs[0].body, R"({"apikey":"key-1"})");
  EXPECT_TRUE(Extra(reqs[0]).empty());  // the key travels in the body only

  // 401 with an empty body: the status and the decoding error.
  vault.ScriptAnswer("POST", "/api/velk-bkup/v1/validate-apikey", 401, "");
  auto bad = api::ValidateApikey("nope");
  EXPECT_EQ(bad.statusCode, 401);
  ASSERT_FALSE(bad.err.ok());
  EXPECT_EQ(bad.err.error().Text(), "unexpected end of JSON input");

  // Decoded whatever the status; a body that is not an object leaves it empty.
  vault.ScriptAnswer("POST", "/api/velk-bkup/v1/validate-apikey", 403, R"({"idcta":"9","rfc":"R","extra":1})");
  auto other = api::ValidateApikey("x");
  EXPECT_TRUE(other.err.ok());
  EXPECT_EQ(other.statusCode, 403);
  EXPECT_EQ(other.cuenta.idcta, "9");
  // A JSON array where an object is expected fails decoding and leaves every cuenta field at its
  // empty default.
  vault.ScriptAnswer("POST", "/api/velk-bkup/v1/validate-apikey", 200, R"(["17"])");
  auto arr = api::ValidateApikey("x");
  ASSERT_FALSE(arr.err.ok());
  EXPECT_EQ(arr.err.error().Text(), "json: cannot decode array into an object");
  EXPECT_EQ(arr.cuenta.idcta, "");
}

// The inner FakeVault is destroyed at the closing brace, so its port is free and closed again.
// Every call then fails to connect, and statusCode 0 means no answer arrived.
TEST(RestUnreachable, EveryCallGivesTheTransportErrorAndStatusZero) {
  int port = 0;
  {
    FakeVault closed;  // a port that was just free and is closed again
    port = closed.Port();
  }
  api::SetBaseURL("http://127.0.0.1:" + std::to_string(port));
  auto a = api::AddRespaldo("k", {"n", 1, 1});
  auto u = api::UpdateRespaldo("k", "1", {"n", 1, 1});
  auto d = api::DeleteRespaldo("k", "1");
  auto v = api::ValidateApikey("k");
  for (const velk::Status* st : {&a.err, &u.err, &d.err, &v.err}) {
    ASSERT_FALSE(st->ok());
    EXPECT_NE(st->error().Text().find("127.0.0.1"), std::string::npos) << st->error().Text();
  }
  EXPECT_EQ(a.statusCode, 0);
  EXPECT_EQ(u.statusCode, 0);
  EXPECT_EQ(d.statusCode, 0);
  EXPECT_EQ(v.statusCode, 0);
  EXPECT_EQ(d.err.error().Text().rfind("Delete \"http://127.0.0.1:", 0), 0u) << d.err.error().Text();
}

// TREVLA_SERVER overrides whatever SetBaseURL set, and an empty value replaces the URL with "".
// The variable is unset at the end so later tests in this process don't read it.
TEST(BaseURL, EnvironmentReplacesItEvenWhenEmpty) {
  FakeVault vault;
  vault.AddAccount("k", "1", "R", "N");
  api::SetBaseURL("https://unused.invalid");
  setenv("TREVLA_SERVER", vault.BaseURL().c_str(), 1);
  testing::internal::CaptureStderr();
  api::InitBaseURLFromEnv();
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(api::BaseURL(), vault.BaseURL());
  EXPECT_NE(line.find(" VELK BKUP Server: " + vault.BaseURL() + "\n"), std::string::npos) << line;
  // Every call now goes to that origin.
  EXPECT_EQ(api::ValidateApikey("k").statusCode, 200);
  EXPECT_EQ(vault.Requests().size(), 1u);

  setenv("TREVLA_SERVER", "", 1);
  testing::internal::CaptureStderr();
  api::InitBaseURLFromEnv();
  line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(api::BaseURL(), "");
  ASSERT_GE(line.size(), 20u);
  // The last 20 characters are exactly the label, a space and the newline, with nothing between
  // them, so an empty URL prints nothing after the colon.
  EXPECT_EQ(line.substr(line.size() - 20), " VELK BKUP Server: \n");

  // Unset: the URL in force stays.
  unsetenv("TREVLA_SERVER");
  api::SetBaseURL("https://kept.invalid");
  testing::internal::CaptureStderr();
  api::InitBaseURLFromEnv();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(api::BaseURL(), "https://kept.invalid");
}

// Keys containing CR or LF, alone or together, are rejected before any byte is sent. That gives
// statusCode 0 and an empty request log on the vault.
TEST_F(RestTest, LineBreakInAKeyNeverReachesTheWire) {
  for (const char* key : {"key-1\r\nX-Injected: 1", "key-1\nX-Injected: 1", "key-1\rX"}) {
    auto r = api::DeleteRespaldo(key, "1");
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_NE(r.err.error().Text().find("invalid header field value for \"X-Apikey\""), std::string::npos);
  }
  EXPECT_TRUE(vault.Requests().empty());
}

// There are 5 sequential calls, then 4 threads making 5 calls each, for 25 requests in all. At
// most five distinct client ports are allowed: one for the main thread and at most one per worker.
// The first five requests share a single port, which shows the connection is reused between calls.
TEST_F(RestTest, ConnectionsAreReusedAcrossCallsAndThreads) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(api::ValidateApikey("key-1").statusCode, 200);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(api::ValidateApikey("key-1").statusCode, 200);
    });
  }
  for (auto& t : ts) t.join();
  std::set<int> ports;
  for (const auto& r : vault.Requests()) ports.insert(r.clientPort);
  // 25 requests; at most one connection per thread that ran at once.
  EXPECT_EQ(vault.Requests().size(), 25u);
  EXPECT_LE(ports.size(), 5u);
  std::set<int> sequential;
  auto reqs = vault.Requests();
  for (int i = 0; i < 5; ++i) sequential.insert(reqs[i].clientPort);
  EXPECT_EQ(sequential.size(), 1u);
}

TEST_F(RestTest, RedirectsAreFollowed) {
  // With base URL "/old" and an empty id, the PUT goes to "/old/". This scripted 308 answer
  // matches that path and points at definition 9.
  vault.ScriptAnswer("PUT", "/old/", 308, "", 1, {{"Location", vault.BaseURL() + "/api/velk-bkup/v1/respaldos/9"}});
  std::string id = vault.AddDefinition("key-1", "x");
  // Only definition "1" exists, so following the redirect to 9 must give the 404 checked below.
  ASSERT_EQ(id, "1");
  api::SetBaseURL(vault.BaseURL() + "/old");
  auto r = api::UpdateRespaldo("key-1", "", {"y", 1, 1});
  EXPECT_TRUE(r.err.ok());
  auto reqs = vault.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/velk-bkup/v1/respaldos/9");
  EXPECT_EQ(reqs[1].method, "PUT");
  // A 308 repeats the PUT with its body unchanged, so the second request's body equals the first.
  EXPECT_EQ(reqs[1].body, R"({"nombre":"y","frecuencia":1,"limitearchivos":1})");
  EXPECT_EQ(r.statusCode, 404);  // definition 9 does not exist
}

TEST(Tls, CertificatesAreVerified) {
  // A self-signed certificate is not among the system's trusted roots.
  auto dir = testutil::FreshDir("tls");
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  testutil::Child server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                          (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-www"});
  std::string line, port;
  while (server.ReadLine(&line)) {
    if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
      port = line.substr(17);
      break;
    }
  }
  ASSERT_FALSE(port.empty());
  // The handshake must fail on verification of the untrusted certificate. The error text mentions
  // "certificate", and status stays 0 because no HTTP answer was read.
  auto r = api::HttpDo({"GET", "https://127.0.0.1:" + port + "/", {}, std::nullopt});
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(r.err.error().Text().find("certificate"), std::string::npos) << r.err.error().Text();
  EXPECT_EQ(r.response.status, 0);
}

}  // namespace
