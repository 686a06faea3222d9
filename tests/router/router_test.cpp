/*
 * Tests the HTTP engine from SetupRouter in two ways: in memory, by filling a Request and calling
 * ServeHTTP, and over loopback sockets, by running the engine on a thread with Run and stopping it
 * with Stop. RouterTest empties the error and info logs before each test, so a test can compare
 * the whole error log. Its Engine adds test routes under the API prefix for params, recorded
 * errors, thrown exceptions and empty handlers. Served, Send and Receive drive small Limits to
 * test deadlines, the connection cap and the shared body budget.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/logger.h"
#include "router/router.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with empty log files in the test's working folder.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::InitLoggers(); }
  void SetUp() override {
    // resize_file throws if the file is missing, so the logs must already exist once the loggers
    // are set up.
    fs::resize_file(app::kErrorLogPath, 0);
    fs::resize_file(app::kInfoLogPath, 0);
  }
  static std::string ErrorLog() { return ReadAll(app::kErrorLogPath); }

  // An engine like SetupRouter's, plus test routes.
  std::unique_ptr<router::Engine> Engine() {
    // The test routes are added after SetupRouter's own, in the same API group.
    auto e = router::SetupRouter();
    auto api = e->Root().Group(router::kAPIPrefix);
    api.GET("/items", [](router::Context& c) { c.JSON(200, router::Msg("list")); });
    api.POST("/items", [](router::Context& c) { c.JSON(201, router::Msg("created")); });
    // ":id" and the static "special" sit at the same level. The cases show that "special" takes
    // the static route and "42" takes the parameter.
    api.GET("/items/:id", [](router::Context& c) { c.JSON(200, router::Msg("item " + c.Param("id"))); });
    api.GET("/items/special", [](router::Context& c) { c.JSON(200, router::Msg("static")); });
    // The handler only records a status, a message and an error. The tests below show this
    // becoming the JSON answer and one log entry after the handler returns.
    api.GET("/bad", [](router::Context& c) { c.Error(400, "Solicitud incorrecta", velk::Error("bad <thing>")); });
    api.GET("/bad-written", [](router::Context& c) { c.JSON(400, router::Msg("written by handler")); });
    api.GET("/boom", [](router::Context&) { throw std::runtime_error("kaboom"); });
    // Records an error and then throws, to show which of the two decides the answer.
    api.GET("/recorded-then-boom", [](router::Context& c) {
      c.Error(404, "No encontrado", velk::Error("sql: no rows in result set"));
      throw std::runtime_error("late failure");
    });
    api.GET("/teapot", [](router::Context& c) { c.Error(501, "No implementado", velk::Error("x")); });
    // Writes nothing; the cases show the result is 200 with an empty body.
    api.GET("/nothing", [](router::Context&) {});
    return e;
  }

  // Same as the console test's Get, plus a method and headers.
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

  // The four CORS headers the tests expect on every answer that passes through the middleware.
  static void ExpectCORS(const router::Response& res) {
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.get_header_value("Access-Control-Expose-Headers"), "Content-Disposition");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, X-Token, X-RFC");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Methods"), "POST, GET, PUT, PATCH, DELETE, OPTIONS");
  }
};

// The cases cover the root route, the built-in version route, parameter against static matching,
// POST, a doubled-slash and dot-segment target cleaned to the items path, and unmatched methods or
// paths.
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
  // Each answer, 404s included, must carry the CORS headers.
  for (const auto& c : cases) {
    auto res = Serve(*e, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    ExpectCORS(res);
    // The engine's own 404 is plain text, and a 200 with a body is JSON.
    if (c.status == 404) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
    }
    if (c.status == 200 && *c.body != '\0') {
      EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // Neither 404s nor handled requests write to the error log.
  EXPECT_EQ(ErrorLog(), "");
}

// A trailing slash is answered by a redirect before any middleware runs, so no CORS header is
// added.
TEST_F(RouterTest, TrailingSlashRedirectsWithoutMiddleware) {
  auto e = Engine();
  auto get = Serve(*e, "GET", "/api/velk-bkup/v1/items/?a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.get_header_value("Location"), "/api/velk-bkup/v1/items?a=1");
  EXPECT_FALSE(get.has_header("Access-Control-Allow-Origin"));
  // POST gets 307 instead of 301, so the client repeats the same method and body.
  auto post = Serve(*e, "POST", "/api/velk-bkup/v1/items/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.get_header_value("Location"), "/api/velk-bkup/v1/items");
  // "/hello/" is redirected the same way, to "/hello".
  auto added = Serve(*e, "GET", "/hello/");
  EXPECT_EQ(added.status, 301);
  EXPECT_EQ(added.get_header_value("Location"), "/hello");
}

// OPTIONS gets 200 with an empty body and the CORS headers, even for paths with no route.
TEST_F(RouterTest, OptionsAnswersEveryPathEmpty) {
  auto e = Engine();
  for (const char* target : {"/api/velk-bkup/v1/items", "/api/velk-bkup/v1/logs/info", "/nope", "/"}) {
    auto res = Serve(*e, "OPTIONS", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "") << target;
    ExpectCORS(res);
  }
}

// The X-Token header sent here must not reach the log.
TEST_F(RouterTest, RecordedErrorBecomesEnvelopeAndOneLogEntryWithoutToken) {
  auto e = Engine();
  auto res = Serve(*e, "GET", "/api/velk-bkup/v1/bad?x=1",
                   {{"X-Token", "secret-token-value"}, {"Host", "agent:7471"}, {"user-agent", "t"}, {"Accept", "*/*"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"bad \u003cthing\u003e","msg":"Solicitud incorrecta"})");
  std::string log = ErrorLog();
  // The first 20 characters of the entry are skipped. The rest is "[status] message: error", then
  // the request dump with header names in canonical case and without X-Token.
  EXPECT_EQ(log.substr(20),
            "[400] Solicitud incorrecta: bad <thing>\n"
            "GET /api/velk-bkup/v1/bad?x=1 HTTP/1.1\r\nHost: agent:7471\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n");
  // The token must not appear anywhere in the log, not only in the compared part.
  EXPECT_EQ(log.find("secret-token-value"), std::string::npos);

  // An answer written by the handler itself is neither logged nor changed;
  // statuses above 500 are left alone.
  fs::resize_file(app::kErrorLogPath, 0);
  EXPECT_EQ(Serve(*e, "GET", "/api/velk-bkup/v1/bad-written").body, R"({"msg":"written by handler"})");
  // 501 is above 500, so the recorded error writes no envelope and no log entry.
  auto teapot = Serve(*e, "GET", "/api/velk-bkup/v1/teapot");
  EXPECT_EQ(teapot.status, 501);
  EXPECT_EQ(teapot.body, "");
  EXPECT_EQ(ErrorLog(), "");
}

// A thrown exception becomes a 500 JSON envelope with its what() text, and the CORS headers are
// still set.
TEST_F(RouterTest, RecoveryAnswers500AndLogsWithStackTrace) {
  auto e = Engine();
  auto res = Serve(*e, "GET", "/api/velk-bkup/v1/boom", {{"X-Token", "tok-123"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"kaboom","msg":"Error Interno del Servidor"})");
  ExpectCORS(res);
  std::string log = ErrorLog();
  // The entry starts after the same 20 characters. The request dump follows the message, and a
  // tab-indented stack trace comes after the dump's blank line.
  EXPECT_EQ(log.find("Ha ocurrido un panic en el router: kaboom\nGET /api/velk-bkup/v1/boom HTTP/1.1\r\n"), 20u);
  EXPECT_NE(log.find("\r\n\r\n\t"), std::string::npos) << "stack trace after the dump: " << log;
  EXPECT_EQ(log.find("tok-123"), std::string::npos);

  // A failure after a recorded error: the recorded error is logged, the
  // failure answers.
  fs::resize_file(app::kErrorLogPath, 0);
  // The recorded 404 is still logged, but the exception's 500 decides the status and body.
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
  // An invalid byte 0xFF is replaced by U+FFFD, written as EF BF BD. ordered_json keeps insertion
  // order, so "zeta" comes before "alpha".
  EXPECT_EQ(router::Marshal(nlohmann::json{{"msg", "bad \xFF byte"}}), "{\"msg\":\"bad \xEF\xBF\xBD byte\"}");
}

// Empty gives "/", repeated slashes collapse, "." is dropped, ".." never climbs above the root, a
// relative path gains a leading slash, and a trailing slash is kept even after "..".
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
    // Run with port 0 lets the system choose a free port, and the callback passes that port to the
    // test through the promise.
    auto st = e->Run(0, [&](int port) { bound.set_value(port); });
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  });
  int port = bound.get_future().get();
  std::vector<std::unique_ptr<httplib::Client>> idle;
  // Forty clients each make one request and then keep their connection open and idle.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    idle.back()->set_keep_alive(true);
    ASSERT_EQ(idle.back()->Get("/hello")->status, 200);
  }
  // The 2 s timeouts turn a server stuck on idle connections into a test failure instead of a
  // hang.
  httplib::Client fresh("127.0.0.1", port);
  fresh.set_connection_timeout(2);
  fresh.set_read_timeout(2);
  auto res = fresh.Get("/api/velk-bkup/v1/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"version":"1.1.1"})");

  // A second server on the same port fails with the cause.
  router::Engine second;
  // A second engine on the taken port must fail with the bind error, e.g. "listen tcp :8080: bind:
  // address already in use" for port 8080.
  auto st = second.Run(port);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  // The idle clients are dropped before Stop, and join then waits for Run to return on the server
  // thread.
  idle.clear();
  e->Stop();
  server.join();
}

// An engine with small bounds serving on a loopback port for one test.
class Served {
 public:
  // The promise is local, and the thread captures it by reference. That is valid because the
  // constructor waits on get() and returns only after the callback has set the port.
  explicit Served(const router::Limits& limits) {
    engine_ = router::SetupRouter();
    engine_->SetLimits(limits);
    std::promise<int> bound;
    // Run's result is ignored here; the tests check what the server sends on the sockets.
    thread_ = std::thread([&] { (void)engine_->Run(0, [&](int p) { bound.set_value(p); }); });
    port_ = bound.get_future().get();
  }
  // Stop must make Run return, or join blocks forever.
  ~Served() {
    engine_->Stop();
    thread_.join();
  }
  // A raw client connection; -1 when it cannot connect.
  int Connect() const {
    // A plain TCP socket to the loopback address, so the test controls every byte and its timing.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::unique_ptr<router::Engine> engine_;
  std::thread thread_;
  int port_ = 0;
};

// MSG_NOSIGNAL makes a send to a connection the server closed return an error instead of raising
// SIGPIPE. The ASSERT ends only this helper, not the test.
void Send(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// What the server sends until it closes the connection or wait_ms pass
// without anything arriving; *closed tells which.
std::string Receive(int fd, int wait_ms, bool* closed) {
  // Keeps reading while data arrives within wait_ms of each poll. recv returning 0 (the server
  // closed) or an error sets closed and stops.
  std::string got;
  *closed = false;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, wait_ms) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Deadlines of 400 ms, heads up to 1024 bytes, bodies up to 100 bytes, and 150 bytes shared by all
// bodies in flight.
router::Limits Small() {
  router::Limits l;
  l.head_timeout = std::chrono::milliseconds(400);
  l.body_timeout = std::chrono::milliseconds(400);
  l.idle_timeout = std::chrono::milliseconds(400);
  l.header_bytes = 1024;
  l.body_bytes = 100;
  l.body_budget_bytes = 150;
  return l;
}

// Deadlines hold for the whole head and the whole body, however the bytes
// trickle in, and an idle kept-alive connection is closed.
TEST_F(RouterTest, DeadlinesCutTricklingAndIdleClients) {
  Served s(Small());
  struct Case {
    const char* name;
    std::string first;  // sent at once, then one byte every 100 ms
  } cases[] = {
      {"head", "GET /hello HTTP/1.1\r\nX-Slow: "},
      {"body", "POST /api/velk-bkup/v1/login HTTP/1.1\r\nContent-Length: 90\r\n\r\n{"},
  };
  // The body case announces 90 bytes, within the 100-byte limit, so only the deadline can end it.
  for (const auto& c : cases) {
    int fd = s.Connect();
    Send(fd, c.first);
    // A deadline per read would never cut this client; one for the whole
    // head or body does, long before the 30 bytes are sent.
    bool closed = false;
    // Thirty bytes would take about 3 s, far past the 400 ms deadline. The loop stops as soon as
    // the server closes.
    for (int i = 0; i < 30 && !closed; ++i) {
      send(fd, "a", 1, MSG_NOSIGNAL);
      Receive(fd, 100, &closed);
    }
    EXPECT_TRUE(closed) << c.name;
    close(fd);
  }

  // A complete request is answered with 200, then left idle. The 400 ms idle timeout must close it
  // well within the 1500 ms wait.
  int fd = s.Connect();
  Send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string answer = Receive(fd, 1500, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(closed) << "idle keep-alive connection left open";
  close(fd);
}

// Past the cap, a new connection is closed at once; the ones within it are
// served, and a freed place is taken again. Bodies past the shared budget
// are refused with 503 and the CORS headers.
TEST_F(RouterTest, ConnectionCapAndBodyBudget) {
  // The deadlines are raised to 10 s so held connections are not closed by timeouts while the cap
  // and budget are tested.
  router::Limits l = Small();
  l.head_timeout = std::chrono::seconds(10);
  l.body_timeout = std::chrono::seconds(10);
  l.max_connections = 3;
  Served s(l);
  std::vector<int> held;
  // Three connections fill the cap of 3; the sleep gives the server time to accept them before the
  // fourth.
  for (int i = 0; i < 3; ++i) held.push_back(s.Connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The fourth connection is closed at once without any bytes, so Receive returns empty with
  // closed set.
  int over = s.Connect();
  bool closed = false;
  EXPECT_EQ(Receive(over, 2000, &closed), "");
  EXPECT_TRUE(closed) << "a connection past the cap was kept";
  close(over);

  // Two announced bodies of 100 bytes do not fit a budget of 150.
  Send(held[0], "POST /api/velk-bkup/v1/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 + 100 = 200 exceeds 150, so the second body is refused with 503 and the CORS header, and
  // its connection is closed.
  Send(held[1], "POST /api/velk-bkup/v1/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  std::string refused = Receive(held[1], 2000, &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(closed);
  close(held[1]);

  // The place it held is free again once the server has seen it go.
  std::string hello;
  // The place is freed only once the server notices held[1] has gone. The loop retries up to 20
  // times, each with Connection: close, until "Hola Mundo" comes back.
  for (int i = 0; i < 20 && hello.find("Hola Mundo") == std::string::npos; ++i) {
    int again = s.Connect();
    Send(again, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    hello = Receive(again, 500, &closed);
    close(again);
  }
  EXPECT_NE(hello.find("{\"msg\":\"Hola Mundo\"}"), std::string::npos) << hello;
  close(held[0]);
  close(held[2]);
}

}  // namespace
