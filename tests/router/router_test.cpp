#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/logger.h"
#include "router/router.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with empty log files in the test's working folder.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::InitLoggers(); }
  void SetUp() override {
    fs::resize_file(app::kErrorLogPath, 0);
    fs::resize_file(app::kInfoLogPath, 0);
  }
  static std::string ErrorLog() { return ReadAll(app::kErrorLogPath); }

  // An engine like SetupRouter's, plus test routes.
  std::unique_ptr<router::Engine> Engine() {
    auto e = router::SetupRouter();
    auto api = e->Root().Group(router::kAPIPrefix);
    api.GET("/items", [](router::Context& c) { c.JSON(200, router::Msg("list")); });
    api.POST("/items", [](router::Context& c) { c.JSON(201, router::Msg("created")); });
    api.GET("/items/:id", [](router::Context& c) { c.JSON(200, router::Msg("item " + c.Param("id"))); });
    api.GET("/items/special", [](router::Context& c) { c.JSON(200, router::Msg("static")); });
    api.GET("/bad", [](router::Context& c) { c.Error(400, "Solicitud incorrecta", velk::Error("bad <thing>")); });
    api.GET("/bad-written", [](router::Context& c) { c.JSON(400, router::Msg("written by handler")); });
    api.GET("/boom", [](router::Context&) { throw std::runtime_error("kaboom"); });
    api.GET("/recorded-then-boom", [](router::Context& c) {
      c.Error(404, "No encontrado", velk::Error("sql: no rows in result set"));
      throw std::runtime_error("late failure");
    });
    api.GET("/teapot", [](router::Context& c) { c.Error(501, "No implementado", velk::Error("x")); });
    api.GET("/nothing", [](router::Context&) {});
    return e;
  }

  static router::Response Serve(const router::Engine& e, const std::string& method, const std::string& target,
                                router::Headers headers = {}) {
    router::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
    req.version = "HTTP/1.1";
    req.headers = std::move(headers);
    router::Response res;
    e.ServeHTTP(req, res);
    return res;
  }

  static void ExpectCORS(const router::Response& res) {
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.get_header_value("Access-Control-Expose-Headers"), "Content-Disposition");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, X-Token, X-RFC");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "POST, GET, PUT, PATCH, DELETE, OPTIONS");
  }
};

TEST_F(RouterTest, RoutesParamsAndBuiltInHandlers) {
  auto e = Engine();
  struct Case {
    const char *method, *target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/hello", 200, R"({"msg":"Hola Mundo"})"},
      {"GET", "/api/velk-bkup/v1/version", 200, R"({"version":"1.1.1"})"},
      {"GET", "/api/velk-bkup/v1/items/42", 200, R"({"msg":"item 42"})"},
      {"GET", "/api/velk-bkup/v1/items/special", 200, R"({"msg":"static"})"},
      {"POST", "/api/velk-bkup/v1/items", 201, R"({"msg":"created"})"},
      {"GET", "//api/velk-bkup/v1/./x/../items", 200, R"({"msg":"list"})"},
      {"GET", "/api/velk-bkup/v1/nothing", 200, ""},
      {"DELETE", "/hello", 404, "404 page not found"},
      {"GET", "/nope", 404, "404 page not found"},
      {"GET", "/api/velk-bkup/v1/items/1/2", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto res = Serve(*e, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    ExpectCORS(res);
    if (c.status == 404) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
    }
    if (c.status == 200 && *c.body != '\0') {
      EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
  }
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutMiddleware) {
  auto e = Engine();
  auto get = Serve(*e, "GET", "/api/velk-bkup/v1/items/?a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.get_header_value("Location"), "/api/velk-bkup/v1/items?a=1");
  EXPECT_FALSE(get.has_header("Access-Control-Allow-Origin"));
  auto post = Serve(*e, "POST", "/api/velk-bkup/v1/items/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.get_header_value("Location"), "/api/velk-bkup/v1/items");
  auto added = Serve(*e, "GET", "/hello/");
  EXPECT_EQ(added.status, 301);
  EXPECT_EQ(added.get_header_value("Location"), "/hello");
}

TEST_F(RouterTest, OptionsAnswersEveryPathEmpty) {
  auto e = Engine();
  for (const char* target : {"/api/velk-bkup/v1/items", "/api/velk-bkup/v1/logs/info", "/nope", "/"}) {
    auto res = Serve(*e, "OPTIONS", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "") << target;
    ExpectCORS(res);
  }
}

TEST_F(RouterTest, RecordedErrorBecomesEnvelopeAndOneLogEntryWithoutToken) {
  auto e = Engine();
  auto res = Serve(*e, "GET", "/api/velk-bkup/v1/bad?x=1",
                   {{"X-Token", "secret-token-value"}, {"Host", "agent:7471"}, {"user-agent", "t"}, {"Accept", "*/*"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"bad \u003cthing\u003e","msg":"Solicitud incorrecta"})");
  std::string log = ErrorLog();
  EXPECT_EQ(log.substr(20),
            "[400] Solicitud incorrecta: bad <thing>\n"
            "GET /api/velk-bkup/v1/bad?x=1 HTTP/1.1\r\nHost: agent:7471\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n");
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos);

  // An answer written by the handler itself is neither logged nor changed;
  // statuses above 500 are left alone.
  fs::resize_file(app::kErrorLogPath, 0);
  EXPECT_EQ(Serve(*e, "GET", "/api/velk-bkup/v1/bad-written").body, R"({"msg":"written by handler"})");
  auto teapot = Serve(*e, "GET", "/api/velk-bkup/v1/teapot");
  EXPECT_EQ(teapot.status, 501);
  EXPECT_EQ(teapot.body, "");
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RouterTest, RecoveryAnswers500AndLogsWithStackTrace) {
  auto e = Engine();
  auto res = Serve(*e, "GET", "/api/velk-bkup/v1/boom", {{"X-Token", "tok-123"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"kaboom","msg":"Error Interno del Servidor"})");
  ExpectCORS(res);
  std::string log = ErrorLog();
  EXPECT_EQ(log.find("Ha ocurrido un panic en el router: kaboom\nGET /api/velk-bkup/v1/boom HTTP/1.1\r\n"), 20u);
  EXPECT_NE(log.find("\r\n\r\n\t"), std::string::npos) << "stack trace after the dump: " << log;
  EXPECT_EQ(log.find("tok-123"), std::string::npos);

  // A failure after a recorded error: the recorded error is logged, the
  // failure answers.
  fs::resize_file(app::kErrorLogPath, 0);
  auto late = Serve(*e, "GET", "/api/velk-bkup/v1/recorded-then-boom");
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, R"({"error":"late failure","msg":"Error Interno del Servidor"})");
  log = ErrorLog();
  EXPECT_NE(log.find("[404] No encontrado: sql: no rows in result set"), std::string::npos);
  EXPECT_NE(log.find("Ha ocurrido un panic en el router: late failure"), std::string::npos);
}

TEST(Marshal, EscapesHtmlCharactersAndKeepsOrders) {
  EXPECT_EQ(router::Marshal(router::ErrorEnvelope("a<b>&c", "\xE2\x80\xA8")),
            R"({"error":"\u2028","msg":"a\u003cb\u003e\u0026c"})");
  nlohmann::ordered_json rec;
  rec["zeta"] = "1";
  rec["alpha"] = 2;
  EXPECT_EQ(router::Marshal(rec), R"({"zeta":"1","alpha":2})");
  EXPECT_EQ(router::Marshal(nlohmann::json{{"msg", "bad \xFF byte"}}), "{\"msg\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},       {"/", "/"},         {"//a//b", "/a/b"},           {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"a/b", "/a/b"}, {"/a/b/..", "/a/"}, {"/api/v1/x/", "/api/v1/x/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(router::CleanPath(in), want) << in;
}

// Real sockets: a browser keeps several idle keep-alive connections open;
// new requests must still be answered.
TEST_F(RouterTest, IdleKeepAliveConnectionsDoNotStarveNewRequests) {
  auto e = Engine();
  std::promise<int> bound;
  std::thread server([&] {
    auto st = e->Run(0, [&](int port) { bound.set_value(port); });
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  });
  int port = bound.get_future().get();
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    idle.back()->set_keep_alive(true);
    ASSERT_EQ(idle.back()->Get("/hello")->status, 200);
  }
  httplib::Client fresh("127.0.0.1", port);
  fresh.set_connection_timeout(2);
  fresh.set_read_timeout(2);
  auto res = fresh.Get("/api/velk-bkup/v1/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"version":"1.1.1"})");

  // A second server on the same port fails with the cause.
  router::Engine second;
  auto st = second.Run(port);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  idle.clear();
  e->Stop();
  server.join();
}

}  // namespace
