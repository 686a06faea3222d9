// The agent's HTTP API against clients that try to exhaust it: huge, deep or
// endless bodies, header floods, thousands of clients that trickle, bursts,
// requests outside what a browser sends. Each case checks the answer, the
// agent's resident memory and threads read from /proc, and that a plain
// GET /hello is still answered.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent_harness.h"

namespace {

using agenttest::Agent;
using agenttest::Folder;
using nlohmann::json;

constexpr const char* kAPI = "/api/velk-bkup/v1";
std::string P(const std::string& rel) { return std::string(kAPI) + rel; }

// Resident memory the agent may reach under attack. Sanitized builds keep
// freed memory in quarantine (256 MiB) besides shadow memory, so their bound
// is wider (about 430 MiB was seen); both stay below what an unbounded engine
// reaches with these attacks (gigabytes).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRSSBoundKiB = 768 * 1024;
#else
constexpr long kRSSBoundKiB = 64 * 1024;
#endif
// Threads of the agent whatever the number of clients: the engine's fixed
// threads plus the few of the rest of the agent.
constexpr long kThreadBound = 40;

// A field of /proc/<pid>/status, in its unit (kB for memory).
long ProcStatus(pid_t pid, const std::string& field) {
  std::istringstream in(agenttest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// An answer read off a raw connection.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};  // no case waits this long unless the agent hangs
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer (head, then Content-Length bytes); status 0 when the
// connection ended first.
Answer ReadAnswer(int fd) {
  Answer a;
  std::string in;
  char buf[8192];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    in.append(buf, static_cast<size_t>(n));
  }
  std::istringstream head(in.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) return a;
  int status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  size_t length = std::stoul(a.Header("content-length").empty() ? "0" : a.Header("content-length"));
  a.body = in.substr(end + 4);
  while (a.body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return a;
    a.body.append(buf, static_cast<size_t>(n));
  }
  a.status = status;
  return a;
}

// A request as raw bytes: head, then piece repeated, then tail. A sender
// thread writes it while the answer is read, as an attacker does not wait.
struct Raw {
  std::string head;
  std::string piece;
  size_t repeat = 0;
  std::string tail;
};

Raw Only(std::string head) { return Raw{std::move(head), "", 0, ""}; }

Answer Exchange(int port, const Raw& raw) {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::thread sender([&] {
    if (!SendAll(fd, raw.head)) return;
    for (size_t i = 0; i < raw.repeat; ++i)
      if (!SendAll(fd, raw.piece)) return;
    SendAll(fd, raw.tail);
  });
  Answer a = ReadAnswer(fd);
  shutdown(fd, SHUT_RDWR);  // ends a sender still at work
  sender.join();
  close(fd);
  return a;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A running agent on a free port.
class Target {
 public:
  explicit Target(const std::string& name) : folder_(name), port_(agenttest::FreePort()) {
    folder_.Config(port_);
    agent_ = std::make_unique<Agent>(folder_, std::vector<std::string>{});
    if (!agent_->WaitReady(port_)) throw std::runtime_error("agent did not start: " + agent_->Err());
  }
  int port() const { return port_; }
  pid_t pid() const { return agent_->pid(); }
  const Folder& folder() const { return folder_; }
  long RSS() const { return ProcStatus(pid(), "VmRSS"); }
  long Threads() const { return ProcStatus(pid(), "Threads"); }

  // GET /hello on a fresh connection, answered within a generous bound.
  bool Hello() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto r = c.Get("/hello");
    return r && r->status == 200 && r->body == R"({"msg":"Hola Mundo"})";
  }
  httplib::Result Post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c.Post(path.c_str(), body, "application/json");
  }

 private:
  Folder folder_;
  int port_;
  std::unique_ptr<Agent> agent_;
};

void ExpectCORSAndDate(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.Header("access-control-allow-origin"), "*") << what;
  EXPECT_EQ(a.Header("access-control-allow-methods"), "POST, GET, PUT, PATCH, DELETE, OPTIONS") << what;
  EXPECT_EQ(a.Header("access-control-allow-headers"), "Origin, Content-Type, Accept, X-Token, X-RFC") << what;
  EXPECT_EQ(a.Header("access-control-expose-headers"), "Content-Disposition") << what;
  EXPECT_NE(a.Header("date").find(" GMT"), std::string::npos) << what;
}

std::string Head(const std::string& request_line, const std::string& fields = "") {
  return request_line + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

const std::string kNotFound = "404 page not found";
const std::string kNoBody = R"({"error":"EOF","msg":"Estructura JSON incorrecta"})";

struct Case {
  const char* name;
  Raw raw;
  int status;
  std::string body;  // exact body
};

// Hostile or unusual requests, one after another; each answered as the
// router answers, through its CORS step.
std::vector<Case> Cases() {
  const std::string login = "POST " + P("/login") + " HTTP/1.1";
  const std::string brackets(64 * 1024, '[');
  return {
      {"nested JSON, 40 MiB announced",
       {Head(login, "Content-Type: application/json\r\nContent-Length: 41943040\r\n"), brackets, 640, ""},
       413,
       "413 Request Entity Too Large"},
      {"nested JSON, 40 MiB chunked",
       {Head(login, "Transfer-Encoding: chunked\r\n"), Chunk(brackets), 640, "0\r\n\r\n"},
       413,
       "413 Request Entity Too Large"},
      {"nested JSON within the body limit",
       {Head(login, "Content-Length: 60000\r\n"), std::string(60000, '['), 1, ""},
       400,
       R"({"error":"invalid JSON at offset 64: nested deeper than 64 levels","msg":"Estructura JSON incorrecta"})"},
      {"nested JSON inside a string is no nesting",
       {Head(login, "Content-Length: 60011\r\n"), R"({"pswd":")" + std::string(60000, '[') + R"("})", 1, ""},
       307,
       R"({"msg":"Debe establecer la contraseña del administrador"})"},
      {"chunked body of 200 MiB",
       {Head(login, "Transfer-Encoding: chunked\r\n"), Chunk(std::string(1 << 20, 'a')), 200, "0\r\n\r\n"},
       413,
       "413 Request Entity Too Large"},
      {"announced length past the limit, nothing sent",
       {Head(login, "Content-Length: 5000000\r\n"), "", 0, ""},
       413,
       "413 Request Entity Too Large"},
      {"50 MiB of header fields",
       {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Flood: " + std::string(1000, 'a') + "\r\n", 50000, "\r\n"},
       431,
       "431 Request Header Fields Too Large"},
      {"one endless header line",
       {"GET /hello HTTP/1.1\r\nX-Flood: ", std::string(1 << 20, 'a'), 50, "\r\n\r\n"},
       431,
       "431 Request Header Fields Too Large"},
      {"endless request target",
       {"GET /", std::string(1 << 20, 'a'), 20, " HTTP/1.1\r\n\r\n"},
       431,
       "431 Request Header Fields Too Large"},
      {"unknown method", Only(Head("FOO /hello HTTP/1.1")), 404, kNotFound},
      {"unknown method on an API route", Only(Head("PROPFIND " + P("/login") + " HTTP/1.1")), 404, kNotFound},
      {"unknown method, unrouted path", Only(Head("BREW /pot HTTP/1.1")), 404, kNotFound},
      {"known method, other route's path", Only(Head("DELETE /hello HTTP/1.1")), 404, kNotFound},
      {"method that is no token", Only(Head("G(T /hello HTTP/1.1")), 400, "400 Bad Request"},
      {"malformed header field", Only(Head("GET /hello HTTP/1.1", "No colon here\r\n")), 400, "400 Bad Request"},
      {"malformed chunk size",
       {Head(login, "Transfer-Encoding: chunked\r\n"), "zz\r\n{}\r\n0\r\n\r\n", 1, ""},
       400,
       "400 Bad Request"},
      {"POST with neither length nor chunks", Only(Head(login)), 400, kNoBody},
      {"POST with length 0", Only(Head(login, "Content-Length: 0\r\n")), 400, kNoBody},
      {"Range is ignored", Only(Head("GET /hello HTTP/1.1", "Range: bytes=0-3\r\n")), 200, R"({"msg":"Hola Mundo"})"},
      {"HTTP/1.0 request", Only(Head("GET /hello HTTP/1.0")), 200, R"({"msg":"Hola Mundo"})"},
  };
}

TEST(Attack, HostileRequestsAreAnsweredThroughTheRouter) {
  Target t("attack-requests");
  for (const Case& c : Cases()) {
    Answer a = Exchange(t.port(), c.raw);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    ExpectCORSAndDate(a, c.name);
    EXPECT_EQ(a.Header("content-range"), "") << c.name;
    EXPECT_TRUE(t.Hello()) << "after: " << c.name;
    EXPECT_LT(t.RSS(), kRSSBoundKiB) << "after: " << c.name;
  }
}

// Every reader of a request body refuses a deep nesting before decoding it,
// with the unreadable-body answer of its endpoint.
TEST(Attack, DeepNestingRefusedByEveryBodyReader) {
  Target t("attack-nesting");
  ASSERT_EQ(t.Post(P("/reset-pswd"), R"({"pswd":"secreto"})")->status, 200);
  auto login = t.Post(P("/login"), R"({"pswd":"secreto"})");
  ASSERT_TRUE(login && login->status == 200);
  std::string token = json::parse(login->body)["token"];
  const std::string deep = "{\"a\":" + std::string(60000, '[');
  const std::string at64 = "invalid JSON at offset 68: nested deeper than 64 levels";
  struct Reader {
    const char* method;
    std::string path, error;
  } readers[] = {
      {"POST", P("/login"), at64},
      {"POST", P("/reset-pswd"), at64},
      {"POST", P("/cuentas"), at64},
      {"POST", P("/respaldos-programados"), "invalid JSON: nested deeper than 64 levels at offset 68"},
  };
  for (const auto& r : readers) {
    std::string head = std::string(r.method) + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + token +
                       "\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n";
    Answer a = Exchange(t.port(), Raw{head, deep, 1, ""});
    EXPECT_EQ(a.status, 400) << r.path;
    EXPECT_EQ(a.body, json({{"error", r.error}, {"msg", "Estructura JSON incorrecta"}}).dump()) << r.path;
    EXPECT_LT(t.RSS(), kRSSBoundKiB) << r.path;
  }
  EXPECT_TRUE(t.Hello());
}

// Raises this process's open-file limit so it can hold thousands of clients.
void RaiseOwnFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// 2000 clients trickle a head one byte a second while floods of every kind,
// bursts of sign-ins and the cases above run: memory and threads stay bounded,
// every legitimate request is answered, and the tricklers are cut at the
// head deadline.
TEST(Attack, EveryAttackAtOnce) {
  RaiseOwnFileLimit();
  Target t("attack-all");
  ASSERT_EQ(t.Post(P("/reset-pswd"), R"({"pswd":"secreto"})")->status, 200);

  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(t.port());
    if (fd < 0) break;
    SendAll(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), 2000u) << "clients could not connect";
  auto started = std::chrono::steady_clock::now();

  std::atomic<bool> stop{false};
  std::atomic<long> max_rss{0}, max_threads{0};
  std::thread watcher([&] {
    while (!stop) {
      max_rss = std::max(max_rss.load(), t.RSS());
      max_threads = std::max(max_threads.load(), t.Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // The floods, each on a client of its own, over and over.
  std::vector<std::thread> floods;
  std::atomic<int> wrong{0};
  for (const Case& c : Cases()) {
    if (c.raw.repeat < 20) continue;
    floods.emplace_back([&, c] {
      while (!stop) {
        Answer a = Exchange(t.port(), c.raw);
        if (a.status != c.status && !stop) ++wrong;
      }
    });
  }

  // A burst of 100 sign-ins at once, half with the wrong password.
  std::vector<std::thread> burst;
  std::atomic<int> signed_in{0}, refused{0};
  for (int i = 0; i < 100; ++i) {
    burst.emplace_back([&, i] {
      auto r = t.Post(P("/login"), json{{"pswd", i % 2 ? "secreto" : "otro"}}.dump());
      if (r && r->status == 200 && json::parse(r->body).contains("token")) ++signed_in;
      if (r && r->status == 400 &&
          r->body == R"({"error":"sql: no rows in result set","msg":"Contraseña de administrador no coindice"})")
        ++refused;
    });
  }
  for (auto& b : burst) b.join();
  EXPECT_EQ(signed_in, 50);
  EXPECT_EQ(refused, 50);

  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(t.Hello()) << "GET /hello under attack, round " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Past the head deadline every trickler has been cut.
  std::this_thread::sleep_until(started + std::chrono::seconds(12));
  int cut = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (poll(&p, 1, 0) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++cut;
  }
  EXPECT_EQ(cut, 2000);
  EXPECT_TRUE(t.Hello());

  stop = true;
  trickle.join();
  for (auto& f : floods) f.join();
  watcher.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(wrong, 0) << "floods answered otherwise";
  EXPECT_GT(max_rss, 0);
  EXPECT_LT(max_rss, kRSSBoundKiB);
  EXPECT_LE(max_threads, kThreadBound);
}

// Twenty first passwords at once on a new store: exactly one is set and
// signs in; the others are told one is set already.
TEST(Attack, TwentyFirstPasswordsAtOnce) {
  Target t("attack-first-pswd");
  // Every request but its last byte is sent first; the last bytes then go
  // out together, so the twenty arrive as close together as they can.
  std::vector<int> fds;
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    bodies.push_back(json{{"pswd", "clave-" + std::to_string(i)}}.dump());
    std::string req = "POST " + P("/reset-pswd") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(bodies.back().size()) + "\r\n\r\n" + bodies.back();
    int fd = Connect(t.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string_view(req).substr(0, req.size() - 1)));
    fds.push_back(fd);
  }
  for (int fd : fds) SendAll(fd, "}");
  std::vector<std::string> won;
  int already = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    Answer a = ReadAnswer(fds[i]);
    close(fds[i]);
    if (a.status == 200 && a.body == R"({"msg":"OK"})") won.push_back(json::parse(bodies[i])["pswd"]);
    if (a.status == 400 &&
        a.body == R"({"error":"La contraseña ya esta establecida","msg":"La contraseña ya esta establecida"})")
      ++already;
  }
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(already, 19);
  EXPECT_EQ(t.Post(P("/login"), json{{"pswd", won[0]}}.dump())->status, 200);
}

// A port outside 0-65535 fails start-up; it is never wrapped into range.
TEST(Attack, PortOutOfRangeFailsStartUp) {
  for (const char* port : {"70000", "65536", "-1", "4294967297"}) {
    Folder f(std::string("attack-port-") + port);
    agenttest::WriteFile(f / "config.json", std::string("{\"APIPort\": ") + port + "}");
    Agent a(f, {});
    EXPECT_EQ(a.Wait(), 1) << port;
    std::string line =
        std::string("Falla al iniciar el router servicio: listen tcp: address ") + port + ": invalid port";
    EXPECT_NE(a.Out().find(line), std::string::npos) << port << ": " << a.Out();
    EXPECT_NE(f.Read("error.log").find(line), std::string::npos) << port;
  }
}

// Started with standard streams closed, the log files do not take their
// descriptors: each info entry is in info.log once and nowhere else.
TEST(Attack, ClosedStandardStreams) {
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1}, std::vector<int>{0, 1, 2}}) {
    std::string tag = "attack-closed-" + std::to_string(closed.size());
    Folder f(tag);
    int port = agenttest::FreePort();
    f.Config(port);
    Agent a(f, {}, "agent", closed);
    ASSERT_TRUE(a.WaitReady(port)) << tag;
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post(P("/reset-pswd").c_str(), R"({"pswd":"p"})", "application/json");
    ASSERT_TRUE(r && r->status == 200) << tag;
    a.Kill();
    EXPECT_EQ(agenttest::Count(f.Read("info.log"), "Se ha establecido contraseña de administrador"), 1) << tag;
    EXPECT_EQ(f.Read("error.log"), "") << tag;
  }
}

}  // namespace
