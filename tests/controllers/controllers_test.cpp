// Failure answers of the sign-in and log handlers that a healthy agent never
// shows: a store that cannot answer or refuses writes, a log that cannot be
// emptied, and request bodies of every wrong shape.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/logger.h"
#include "controllers/login.h"
#include "controllers/logs.h"
#include "jwt/jwt.h"
#include "model/cuenta.h"
#include "model/db.h"
#include "router/router.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every route shares this prefix, and P builds a full path from the part after it.
constexpr const char* kAPI = "/api/velk-bkup/v1";
std::string P(const std::string& rel) { return std::string(kAPI) + rel; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The engine of the agent, serving in this process on a free port. The
// working folder is the test's own, so "./info.log" and "./error.log" are
// fresh files here.
class HandlersTest : public ::testing::Test {
 protected:
  // Runs once: removes log files or folders left by an interrupted run so the loggers open fresh
  // files, makes a random signing key and starts the router in its own thread.
  static void SetUpTestSuite() {
    // Leftovers of an interrupted run (a folder in a log's place) go first.
    for (const char* f : {app::kInfoLogPath, app::kErrorLogPath}) {
      fs::remove_all(f);
      fs::remove_all(std::string(f) + ".away");
    }
    app::InitLoggers();
    jwt::SetRandomKey();
    // The engine is taken out of its owner and deleted in TearDownTestSuite, after its thread has
    // joined.
    engine_ = router::SetupRouter().release();
    // Run binds port 0 and reports the chosen port through the callback. port.get() blocks until
    // then, so no request goes out before the server listens.
    std::promise<int> bound;
    auto port = bound.get_future();
    server_ = new std::thread([&bound] {
      velk::Status st = engine_->Run(0, [&bound](int p) { bound.set_value(p); });
      (void)st;
    });
    port_ = port.get();
  }
  static void TearDownTestSuite() {
    // Stop makes Run return so the thread can be joined, and only then are the thread object and
    // engine freed.
    engine_->Stop();
    server_->join();
    delete server_;
    delete engine_;
  }

  // Each test starts with an empty folder for its store files. The logs are not reset between
  // tests.
  void SetUp() override {
    dir_ = fs::current_path() / "db" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // A store with the full schema.
  std::shared_ptr<model::Database> UseStore() {
    // The store is installed for the handlers and returned so a test can add triggers to it.
    auto db = model::OpenConnectionAt((dir_ / "velkbkup.db").string());
    EXPECT_TRUE(db.ok());
    model::SetDBForTesting(*db);
    return *db;
  }
  // A store file without any table: every question fails.
  void UseStoreWithoutTables() {
    // Database::Open gives a bare file, so every query fails with "no such table".
    auto db = model::Database::Open((dir_ / "empty.db").string());
    ASSERT_TRUE(db.ok());
    model::SetDBForTesting(*db);
  }

  // A new client per call, connecting to the loopback port chosen at start.
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path.c_str(), body, "application/json");
  }
  std::string ErrorLog() { return ReadFile(app::kErrorLogPath); }

  static router::Engine* engine_;
  static std::thread* server_;
  static int port_;
  fs::path dir_;
};

router::Engine* HandlersTest::engine_ = nullptr;
std::thread* HandlersTest::server_ = nullptr;
int HandlersTest::port_ = 0;

// Checks status and exact body, and stops if no response came back.
void ExpectAnswer(const httplib::Result& r, int status, const std::string& body) {
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
}

// The token is signed while the full store is in place, then the store is swapped for one without
// tables. The three public handlers answer 500 with the store's error in "error" and log one entry
// each.
TEST_F(HandlersTest, StoreThatCannotAnswer) {
  UseStore();
  std::string token = *jwt::CreateSession(json::object());
  UseStoreWithoutTables();
  const std::string envelope = R"({"error":"no such table: config","msg":"Error al validar contraseña"})";

  size_t before = ErrorLog().size();
  ExpectAnswer(Client().Get(P("/is-pswd-setted").c_str()), 500, envelope);
  ExpectAnswer(Post(P("/reset-pswd"), R"({"pswd":"x"})"), 500, envelope);
  ExpectAnswer(Post(P("/login"), R"({"pswd":"x"})"), 500, envelope);
  std::string logged = ErrorLog().substr(before);
  // Each logged entry carries one "[500]" mark, so three brackets means three entries.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '['), 3) << logged;  // one "[500]" entry each

  // The gate answers on its own: no "error" member, nothing logged.
  before = ErrorLog().size();
  ExpectAnswer(Client().Get(P("/logs/info").c_str(), httplib::Headers{{"X-Token", token}}), 500,
               R"({"msg":"Error al validar contraseña"})");
  // Without a token the token is what fails, before the store is asked.
  ExpectAnswer(Client().Get(P("/logs/info").c_str()), 401, R"({"msg":"No autorizado"})");
  EXPECT_EQ(ErrorLog().size(), before);
}

// The update trigger makes storing the password fail. The handler answers 500 with the trigger's
// message, the password stays unset and no success line reaches the info log.
TEST_F(HandlersTest, StoreThatRefusesToStoreThePassword) {
  auto db = UseStore();
  ASSERT_TRUE(db->Exec("CREATE TRIGGER deny BEFORE UPDATE ON config BEGIN SELECT RAISE(ABORT, 'denied'); END").ok());
  ExpectAnswer(Post(P("/reset-pswd"), R"({"pswd":"x"})"), 500,
               R"({"error":"denied","msg":"Error al establecer contraseña"})");
  ExpectAnswer(Client().Get(P("/is-pswd-setted").c_str()), 200, R"({"issetted":false})");
  EXPECT_EQ(ReadFile(app::kInfoLogPath).find("Se ha establecido"), std::string::npos);
}

TEST_F(HandlersTest, LogThatCannotBeEmptied) {
  UseStore();
  // A password is set and used to sign in, giving the token the gated log routes require.
  ASSERT_EQ(Post(P("/reset-pswd"), R"({"pswd":"x"})")->status, 200);
  auto login = Post(P("/login"), R"({"pswd":"x"})");
  ASSERT_EQ(login->status, 200);
  std::string token = json::parse(login->body)["token"];
  httplib::Headers auth{{"X-Token", token}};

  struct Case {
    const char* path;
    const char* file;
    const char* msg;
  } cases[] = {
      {"/logs/info", app::kInfoLogPath, "Falla al truncar el log informativo"},
      {"/logs/error", app::kErrorLogPath, "Falla al truncar el log de errores"},
  };
  for (const Case& k : cases) {
    // A folder where the file should be: it can be neither read nor cut.
    // The logger keeps writing to the file it has open.
    fs::rename(k.file, std::string(k.file) + ".away");
    fs::create_directory(k.file);
    auto r = Client().Delete(P(k.path).c_str(), auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    json e = json::parse(r->body);
    EXPECT_EQ(e["msg"], k.msg);
    // The error text names the path that could not be emptied.
    EXPECT_NE(e["error"].get<std::string>().find(k.file), std::string::npos) << e.dump();
    auto get = Client().Get(P(k.path).c_str(), auth);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    // Reading the folder in the log's place answers 200 with an empty body rather than an error.
    EXPECT_EQ(get->body, "");
    fs::remove(k.file);
    fs::rename(std::string(k.file) + ".away", k.file);
  }
  // The failure to empty the error log went into the error log (still open).
  std::string log = ErrorLog();
  EXPECT_NE(log.find("[500] Falla al truncar el log de errores"), std::string::npos);
  EXPECT_NE(log.find("[500] Falla al truncar el log informativo"), std::string::npos);
  // The token sent with the requests must not appear in the log.
  EXPECT_EQ(log.find(token), std::string::npos);
}

// The info log is replaced with bytes holding NULs, which must come back unchanged as
// octet-stream. The saved text is then written back so later tests see the real log.
TEST_F(HandlersTest, BinaryLogIsSentAsOctetStream) {
  UseStore();
  ASSERT_EQ(Post(P("/reset-pswd"), R"({"pswd":"x"})")->status, 200);
  std::string token = json::parse(Post(P("/login"), R"({"pswd":"x"})")->body)["token"];
  std::string saved = ReadFile(app::kInfoLogPath);
  std::string binary("\x00\x01\x02zip", 6);
  std::ofstream(app::kInfoLogPath, std::ios::binary | std::ios::trunc) << binary;
  auto r = Client().Get(P("/logs/info").c_str(), httplib::Headers{{"X-Token", token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, binary);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  std::ofstream(app::kInfoLogPath, std::ios::binary | std::ios::trunc) << saved;
}

// Six clients each run 15 rounds of sign-in, public check and gated read at the same time, and all
// 90 rounds must succeed.
TEST_F(HandlersTest, ConcurrentLoginsAndGatedRequests) {
  UseStore();
  ASSERT_EQ(Post(P("/reset-pswd"), R"({"pswd":"x"})")->status, 200);
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port_);
      for (int i = 0; i < 15; ++i) {
        auto login = cli.Post(P("/login").c_str(), R"({"pswd":"x"})", "application/json");
        if (!login || login->status != 200) {
          ++bad;
          continue;
        }
        std::string token = json::parse(login->body)["token"];
        auto r = cli.Get(P("/is-pswd-setted").c_str());
        auto gated = cli.Get(P("/logs/error").c_str(), httplib::Headers{{"X-Token", token}});
        (r && r->status == 200 && gated && gated->status == 200) ? ++ok : ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ok, 90);
}

TEST(DecodePswdRequest, BodyShapes) {
  struct Case {
    std::string body;
    bool ok;
    std::string value_or_error;
  } cases[] = {
      {R"({"pswd":"abc"})", true, "abc"},
      {R"({"pswd":"abc","otro":[1,{"x":2}]})", true, "abc"},
      {R"({"otro":1})", true, ""},
      {R"({"pswd":null})", true, ""},
      {R"({"pswd":"a\u00f1o"})", true, "a\xc3\xb1o"},
      {"", false, "EOF"},
      {"  \r\n", false, "EOF"},
      {"[]", false, "json: cannot unmarshal array into loginRequest"},
      {"\"abc\"", false, "json: cannot unmarshal string into loginRequest"},
      {R"({"pswd":12})", false, "json: cannot unmarshal number into loginRequest.pswd of type string"},
      {R"({"pswd":true})", false, "json: cannot unmarshal bool into loginRequest.pswd of type string"},
      {R"({"pswd":["a"]})", false, "json: cannot unmarshal array into loginRequest.pswd of type string"},
  };
  for (const auto& k : cases) {
    auto r = controllers::DecodePswdRequest(k.body, "loginRequest");
    ASSERT_EQ(r.ok(), k.ok) << k.body;
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), k.value_or_error) << k.body;
  }
  // A broken body is reported by position, never by quoting it.
  for (std::string body :
       {R"({"pswd":"MiClaveSecreta)", R"({"pswd":"MiClaveSecreta"} trailing)", R"({"pswd":MiClaveSecreta})"}) {
    // Each body holds the password as text that is unterminated, followed by junk, or unquoted,
    // and the message must not echo it.
    auto r = controllers::DecodePswdRequest(body, "loginRequest");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().Text().find("MiClave"), std::string::npos) << r.error().Text();
  }
}

// Text with CR, tab and non-ASCII UTF-8 counts as text, and so does an empty log. A single NUL
// byte makes it binary.
TEST(SniffContentType, TextAndBinary) {
  EXPECT_STREQ(controllers::SniffContentType(""), "text/plain; charset=utf-8");
  EXPECT_STREQ(controllers::SniffContentType("2026/01/01 12:00:00 línea\r\n\tmás\n"), "text/plain; charset=utf-8");
  EXPECT_STREQ(controllers::SniffContentType(std::string("a\0b", 3)), "application/octet-stream");
}

}  // namespace
