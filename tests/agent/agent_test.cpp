// The agent as a user meets it: its command line, and its HTTP API on a
// loopback port, with the database and log files in its working folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "jwt/jwt.h"

namespace {

using agenttest::Agent;
using agenttest::Count;
using agenttest::Folder;
using nlohmann::json;
namespace fs = std::filesystem;

// Prefix shared by every API route; P prepends it, so P("/login") gives "/api/velk-bkup/v1/login"
// and P("/is-pswd-setted/") keeps its trailing slash for the redirect checks.
constexpr const char* kAPI = "/api/velk-bkup/v1";

std::string P(const std::string& rel) { return std::string(kAPI) + rel; }

// A running agent on a free port in a folder of its own.
class Running {
 public:
  // Members are built in declaration order (folder_, port_, then agent_), so the port is picked
  // and config.json written before the agent is spawned. Without a configuration the agent ends
  // with status 2, as MissingConfigurationEndsWithStatusTwo shows. If /hello never answers, the
  // constructor throws with the agent's standard error in the message.
  explicit Running(const std::string& name, std::vector<std::string> args = {})
      : folder_(name), port_(agenttest::FreePort()) {
    folder_.Config(port_);
    agent_ = std::make_unique<Agent>(folder_, std::move(args));
    if (!agent_->WaitReady(port_)) throw std::runtime_error("agent did not start: " + agent_->Err());
  }
  // Each call makes a fresh client. The 30-second read timeout leaves room for slow answers such
  // as the 24 MiB log in LargeLogIsStreamedWhole.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  const Folder& folder() const { return folder_; }
  Agent& agent() { return *agent_; }
  int port() const { return port_; }

  // The body is sent as given with an application/json content type, so it need not be valid JSON;
  // the body-shape cases depend on that.
  httplib::Result PostJSON(const std::string& path, const std::string& body,
                           const httplib::Headers& headers = {}) const {
    return Client().Post(path.c_str(), headers, body, "application/json");
  }
  // The X-Token header is sent even when the token is empty, so an empty value can be tested apart
  // from a request with no header at all.
  httplib::Result Get(const std::string& path, const std::string& token) const {
    return Client().Get(path.c_str(), httplib::Headers{{"X-Token", token}});
  }
  httplib::Result Delete(const std::string& path, const std::string& token) const {
    return Client().Delete(path.c_str(), httplib::Headers{{"X-Token", token}});
  }
  // Sets the password (fresh database) and signs in.
  std::string SetAndLogin(const std::string& pswd) const {
    // EXPECT rather than ASSERT, because this helper returns a value. A failed reset is recorded
    // and the login is still tried; it only succeeds against a database with no password yet.
    auto r = PostJSON(P("/reset-pswd"), json{{"pswd", pswd}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    return Login(pswd);
  }
  // On failure this records a non-fatal test failure and returns an empty string, which is why
  // callers check token.empty().
  std::string Login(const std::string& pswd) const {
    auto r = PostJSON(P("/login"), json{{"pswd", pswd}}.dump());
    if (!r || r->status != 200) {
      ADD_FAILURE() << "login failed";
      return {};
    }
    // get<std::string> throws if "token" is missing or not a string, and that failure surfaces in
    // the calling test.
    return json::parse(r->body)["token"].get<std::string>();
  }

 private:
  // Declaration order matters twice. folder_ and port_ must exist before the constructor body
  // writes the config. Destruction runs in reverse, so agent_ is killed and reaped before folder_
  // removes its directory.
  Folder folder_;
  int port_;
  std::unique_ptr<Agent> agent_;
};

// Exact header values, checked on the greeting, an OPTIONS preflight and a 404 alike.
void ExpectCORS(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.get_header_value("Access-Control-Expose-Headers"), "Content-Disposition");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, X-Token, X-RFC");
  EXPECT_EQ(r.get_header_value("Access-Control-Allow-Methods"), "POST, GET, PUT, PATCH, DELETE, OPTIONS");
}

// ASSERT_TRUE inside a void helper ends only this helper, not the calling test. The body is
// compared byte for byte, so key order and spacing count, e.g. "error" before "msg".
void ExpectJSON(const httplib::Result& r, int status, const std::string& body) {
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, status) << r->body;
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

// Cuts at every '.', so a three-part JWT gives header, claims and signature. "a.b." gives
// {"a","b",""}, the shape of the alg-none forgery with an empty signature.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t i = 0, j;
  while ((j = token.find('.', i)) != std::string::npos) {
    parts.push_back(token.substr(i, j - i));
    i = j + 1;
  }
  parts.push_back(token.substr(i));
  return parts;
}

// ---- Engine basics -----------------------------------------------------------

TEST(Agent, EngineGreetingCORSOptionsNotFoundAndRedirects) {
  Running a("engine");
  auto cli = a.Client();

  auto hello = cli.Get("/hello");
  ExpectJSON(hello, 200, R"({"msg":"Hola Mundo"})");
  ExpectCORS(*hello);

  // A private route answers OPTIONS with 200 and an empty body even without a token, so preflight
  // is handled before the token gate.
  auto opt = cli.Options(P("/logs/info").c_str());  // a private route, no token
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  EXPECT_EQ(opt->body, "");
  ExpectCORS(*opt);

  // /hello is only served for GET. Other methods on it get a plain-text 404 rather than a JSON
  // error.
  auto del = cli.Delete("/hello");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
  EXPECT_EQ(del->body, "404 page not found");
  EXPECT_EQ(del->get_header_value("Content-Type"), "text/plain");
  ExpectCORS(*del);

  // A trailing slash redirects to the path without it: 301 for GET, and 307 for POST, which tells
  // the client to resend with the same method and body.
  auto get_slash = cli.Get(P("/is-pswd-setted/").c_str());
  ASSERT_TRUE(get_slash);
  EXPECT_EQ(get_slash->status, 301);
  EXPECT_EQ(get_slash->get_header_value("Location"), P("/is-pswd-setted"));
  auto post_slash = cli.Post(P("/login/").c_str(), "{}", "application/json");
  ASSERT_TRUE(post_slash);
  EXPECT_EQ(post_slash->status, 307);
  EXPECT_EQ(post_slash->get_header_value("Location"), P("/login"));

  ExpectJSON(cli.Get(P("/version").c_str()), 200, R"({"version":"1.1.1"})");

  // Start-up reported the configuration search, then the vault server in force.
  std::string err = a.agent().Err();
  // find returns the first occurrence of each line, and comparing the two offsets checks that the
  // search message came before the server line.
  size_t search = err.find("Buscando Archivo de configuracion...");
  size_t server = err.find("VELK BKUP Server: ");
  ASSERT_NE(search, std::string::npos) << err;
  ASSERT_NE(server, std::string::npos) << err;
  EXPECT_LT(search, server);
}

TEST(Agent, SecondAgentOnTheSamePortEndsWithStatusOne) {
  Running a("sameport");
  Agent second(a.folder(), {}, "second");
  EXPECT_EQ(second.Wait(), 1);
  std::string err_log = a.folder().Read("error.log");
  EXPECT_EQ(Count(err_log, "Falla al iniciar el router servicio:"), 1) << err_log;
  // The first one still serves.
  ExpectJSON(a.Client().Get("/hello"), 200, R"({"msg":"Hola Mundo"})");
}

// No config.json is written here. Status 2 follows, yet the logs and the database are already
// created, so they are set up before the configuration is read.
TEST(Agent, MissingConfigurationEndsWithStatusTwo) {
  Folder f("noconfig");
  Agent agent(f, {});
  EXPECT_EQ(agent.Wait(), 2);
  std::string err = agent.Err();
  EXPECT_NE(err.find("Config File \"config\" Not Found in"), std::string::npos) << err;
  // Initialisation and the database come before the configuration.
  EXPECT_TRUE(fs::exists(f / "info.log"));
  EXPECT_TRUE(fs::exists(f / "error.log"));
  EXPECT_TRUE(fs::exists(f / "velkbkup.db"));
}

// ---- Password, login and the gate -------------------------------------------

TEST(Agent, FreshDatabaseSequenceAndLogin) {
  Running a("fresh");
  const std::string pswd = "Secreto-Admin-123";

  // No token: 401 even before any password exists.
  ExpectJSON(a.Get(P("/logs/info"), ""), 401, R"({"msg":"No autorizado"})");
  ExpectJSON(a.Client().Get(P("/logs/error").c_str()), 401, R"({"msg":"No autorizado"})");

  ExpectJSON(a.Client().Get(P("/is-pswd-setted").c_str()), 200, R"({"issetted":false})");
  // Before any password exists, login answers 307 with a JSON message but no Location header, so a
  // client has nowhere to follow.
  auto early = a.PostJSON(P("/login"), json{{"pswd", "whatever"}}.dump());
  ExpectJSON(early, 307, R"({"msg":"Debe establecer la contraseña del administrador"})");
  EXPECT_FALSE(early->has_header("Location"));
  ExpectJSON(a.PostJSON(P("/reset-pswd"), json{{"pswd", pswd}}.dump()), 200, R"({"msg":"OK"})");
  ExpectJSON(a.Client().Get(P("/is-pswd-setted").c_str()), 200, R"({"issetted":true})");

  auto login = a.PostJSON(P("/login"), json{{"pswd", pswd}}.dump());
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  json body = json::parse(login->body);
  EXPECT_EQ(body["msg"], "OK");
  // Offset 1 means "msg" comes right after the opening brace, before "token": members are ordered
  // by name.
  EXPECT_EQ(login->body.find("\"msg\""), 1u);  // members in name order
  std::string token = body["token"];
  auto parts = Split(token);
  ASSERT_EQ(parts.size(), 3u);
  // Decodes the claims segment to check that the registered claims are present and that the
  // session claim is an empty object.
  json claims = json::parse(*jwt::Base64URLDecode(parts[1]));
  EXPECT_TRUE(claims.contains("aud") && claims.contains("exp") && claims.contains("iat"));
  EXPECT_EQ(claims["session"], json::object());
  // The password must appear neither in the encoded claims nor in their decoded form.
  EXPECT_EQ(parts[1].find(pswd), std::string::npos);
  EXPECT_EQ(jwt::Base64URLDecode(parts[1])->find(pswd), std::string::npos);

  // A second first-time setting is refused and the first password holds.
  ExpectJSON(a.PostJSON(P("/reset-pswd"), json{{"pswd", "other"}}.dump()), 400,
             R"({"error":"La contraseña ya esta establecida","msg":"La contraseña ya esta establecida"})");
  // The refused second setting left the original password in force.
  EXPECT_FALSE(a.Login(pswd).empty());

  // A wrong password: 400 and exactly one error-log entry.
  std::string before = a.folder().Read("error.log");
  // The wrong password differs from the right one only in letter case, so matching is
  // case-sensitive. Sending a valid token along does not change the refusal. The "error" field
  // carries the lower-level lookup error text.
  ExpectJSON(a.PostJSON(P("/login"), json{{"pswd", "secreto-admin-123"}}.dump(), {{"X-Token", token}}), 400,
             R"({"error":"sql: no rows in result set","msg":"Contraseña de administrador no coindice"})");
  std::string after = a.folder().Read("error.log");
  // The log only grows between the two reads, so the suffix past the old size is exactly what this
  // request added.
  ASSERT_GT(after.size(), before.size());
  std::string entry = after.substr(before.size());
  EXPECT_EQ(Count(entry, "Contraseña de administrador no coindice"), 1) << entry;
  EXPECT_NE(entry.find("[400]"), std::string::npos);
  // The entry includes the raw request line with its CRLF. The loop below then checks that neither
  // the X-Token header nor the token reached the logs.
  EXPECT_NE(entry.find("POST /api/velk-bkup/v1/login HTTP/1.1\r\n"), std::string::npos);

  // Body shapes.
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {"", "Estructura JSON incorrecta"},         {"not json", "Estructura JSON incorrecta"},
      {"[1]", "Estructura JSON incorrecta"},      {R"({"pswd":123})", "Estructura JSON incorrecta"},
      {R"({"pswd":""})", "Campo pswd requerido"}, {"{}", "Campo pswd requerido"},
  };
  // Both routes validate bodies the same way. Non-JSON, a non-object, or a non-string pswd counts
  // as bad structure; an empty or absent pswd is reported as required.
  for (const auto& path : {P("/login"), P("/reset-pswd")}) {
    for (const auto& k : cases) {
      auto r = a.PostJSON(path, k.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << path << " " << k.body;
      json e = json::parse(r->body);
      EXPECT_EQ(e["msg"], k.msg) << path << " " << k.body;
      EXPECT_TRUE(e["error"].is_string());
    }
  }
  // A broken body holding the password is not echoed anywhere.
  auto broken = a.PostJSON(P("/login"), "{\"pswd\":\"" + pswd);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body.find(pswd), std::string::npos);

  // No password and no token ever reaches the logs.
  for (const char* log : {"error.log", "info.log"}) {
    std::string text = a.folder().Read(log);
    EXPECT_EQ(text.find(token), std::string::npos) << log;
    EXPECT_EQ(text.find(pswd), std::string::npos) << log;
    EXPECT_EQ(text.find("X-Token"), std::string::npos) << log;
  }
  // Standard output is checked as well, since httpdebug mode prints requests there.
  EXPECT_EQ(a.agent().Out().find(token), std::string::npos);
}

TEST(Agent, TokenOpensPrivateRoutesAndForgeriesAreRefused) {
  Running a("gate");
  std::string token = a.SetAndLogin("clave");
  ASSERT_FALSE(token.empty());
  auto ok = a.Get(P("/logs/info"), token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  auto parts = Split(token);
  json claims = json::parse(*jwt::Base64URLDecode(parts[1]));
  // The expiry moves an hour later and the claims are re-encoded while the original signature is
  // kept, so any signature check must reject the token.
  claims["exp"] = claims["exp"].get<std::int64_t>() + 3600;
  std::string changed = parts[0] + "." + jwt::Base64URLEncode(claims.dump()) + "." + parts[2];
  // The header is swapped for alg "none": here with an empty signature, and on the next line with
  // the original one.
  std::string none = jwt::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + parts[1] + ".";
  std::string none_sig = jwt::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + parts[1] + "." + parts[2];
  // Forgeries in order: empty, altered claims, alg none unsigned, alg none with the old signature,
  // an extra character in the signature, and a two-segment token.
  for (const std::string& bad : {std::string(), changed, none, none_sig, token + "x", parts[0] + "." + parts[1]}) {
    ExpectJSON(a.Get(P("/logs/info"), bad), 401, R"({"msg":"No autorizado"})");
  }
  // Refusals by the gate are not logged.
  EXPECT_EQ(a.folder().Read("error.log").find("No autorizado"), std::string::npos);
}

// The same folder and database are reused, so the password outlives the first process, yet its
// token is refused by the second. Whatever tokens are checked against does not carry over between
// runs.
TEST(Agent, TokensDoNotSurviveARestart) {
  std::string token;
  Folder f("restart");
  int port = agenttest::FreePort();
  f.Config(port);
  {
    Agent first(f, {}, "first");
    ASSERT_TRUE(first.WaitReady(port));
    httplib::Client c("127.0.0.1", port);
    ASSERT_EQ(c.Post(P("/reset-pswd").c_str(), R"({"pswd":"p"})", "application/json")->status, 200);
    auto r = c.Post(P("/login").c_str(), R"({"pswd":"p"})", "application/json");
    token = json::parse(r->body)["token"];
    ASSERT_EQ(c.Get(P("/logs/info").c_str(), httplib::Headers{{"X-Token", token}})->status, 200);
  }
  Agent second(f, {}, "second");
  ASSERT_TRUE(second.WaitReady(port));
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get(P("/logs/info").c_str(), httplib::Headers{{"X-Token", token}})->status, 401);
}

TEST(Agent, ResetpswdCommandThen307Then401) {
  Running a("resetcmd");
  std::string token = a.SetAndLogin("clave");
  ASSERT_EQ(a.Get(P("/logs/info"), token)->status, 200);

  // Each run reopens resetpswd.out with truncation, so Out() sees only that run's output.
  for (int i = 0; i < 2; ++i) {  // twice in a row succeeds both times
    Agent cmd(a.folder(), {"resetpswd"}, "resetpswd");
    EXPECT_EQ(cmd.Wait(), 0);
    EXPECT_NE(cmd.Out().find("Contraseña de Administrador reseteada"), std::string::npos);
  }
  // Both command runs append to the same info.log the running agent uses, giving a count of 2.
  EXPECT_EQ(Count(a.folder().Read("info.log"), "Contraseña de Administrador reseteada"), 2);

  // After a reset, the first request with the old token gets 307 with no Location, and the next
  // one gets 401. The token stops working once the reset has been signalled.
  auto first = a.Get(P("/logs/info"), token);
  ExpectJSON(first, 307, R"({"msg":"Debe establecer la contraseña del administrador"})");
  EXPECT_FALSE(first->has_header("Location"));
  ExpectJSON(a.Get(P("/logs/info"), token), 401, R"({"msg":"No autorizado"})");
  ExpectJSON(a.Client().Get(P("/is-pswd-setted").c_str()), 200, R"({"issetted":false})");
  // Login is again in the no-password state, answering 307 just as on a fresh database.
  ExpectJSON(a.PostJSON(P("/login"), R"({"pswd":"clave"})"), 307,
             R"({"msg":"Debe establecer la contraseña del administrador"})");

  // A new password opens the door again.
  std::string fresh = a.SetAndLogin("nueva");
  EXPECT_EQ(a.Get(P("/logs/info"), fresh)->status, 200);
}

// ---- Log endpoints -----------------------------------------------------------

TEST(Agent, LogEndpointsReadAndEmptyBothFiles) {
  Running a("logs");
  std::string token = a.SetAndLogin("clave");

  // Reading gives the file as it is on disk.
  ASSERT_EQ(a.PostJSON(P("/login"), R"({"pswd":"mala"})")->status, 400);
  auto err = a.Get(P("/logs/error"), token);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 200);
  EXPECT_EQ(err->body, a.folder().Read("error.log"));
  EXPECT_EQ(err->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(err->body.find("Contraseña de administrador no coindice"), std::string::npos);
  auto info = a.Get(P("/logs/info"), token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, a.folder().Read("info.log"));
  EXPECT_NE(info->body.find("Se ha establecido contraseña de administrador"), std::string::npos);

  // Emptying: the file is cut, and twice is fine.
  ExpectJSON(a.Delete(P("/logs/error"), token), 200, R"({"msg":"OK"})");
  ExpectJSON(a.Delete(P("/logs/error"), token), 200, R"({"msg":"OK"})");
  EXPECT_EQ(fs::file_size(a.folder() / "error.log"), 0u);  // emptying is itself not logged
  auto empty = a.Get(P("/logs/error"), token);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");

  // The logger keeps appending: its next entry starts the emptied file.
  ASSERT_EQ(a.PostJSON(P("/login"), R"({"pswd":"mala"})")->status, 400);
  std::string text = a.folder().Read("error.log");
  // The next entry starts at offset 0 with no gap left by the cut. Its message starts at offset
  // 20: a stamp like "2026/01/01 00:00:00" is 19 characters, plus one space.
  EXPECT_EQ(text.find("20"), 0u);
  EXPECT_EQ(text.find("[400] Contraseña de administrador no coindice"), 20u) << text;
  EXPECT_EQ(a.Get(P("/logs/error"), token)->body, text);

  ExpectJSON(a.Delete(P("/logs/info"), token), 200, R"({"msg":"OK"})");
  EXPECT_EQ(fs::file_size(a.folder() / "info.log"), 0u);
  // A separate process appends to the emptied info.log; its entry also lands right after a
  // 20-character stamp at the start of the file.
  Agent reset(a.folder(), {"resetpswd"}, "resetpswd");  // writes to the same file from another process
  ASSERT_EQ(reset.Wait(), 0);
  std::string fresh = a.SetAndLogin("otra");
  std::string info_text = a.folder().Read("info.log");
  EXPECT_EQ(info_text.find("Contraseña de Administrador reseteada"), 20u) << info_text;
  EXPECT_NE(info_text.find("Se ha establecido contraseña de administrador"), std::string::npos);
  EXPECT_EQ(a.Get(P("/logs/info"), fresh)->body, info_text);

  // A missing file reads as empty; emptying creates it.
  fs::remove(a.folder() / "info.log");
  // A removed log file reads as 200 with an empty body and the same text content type, not as an
  // error.
  auto missing = a.Get(P("/logs/info"), fresh);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  EXPECT_EQ(missing->body, "");
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // Emptying a missing log file creates it with size 0.
  ExpectJSON(a.Delete(P("/logs/info"), fresh), 200, R"({"msg":"OK"})");
  EXPECT_TRUE(fs::exists(a.folder() / "info.log"));
  EXPECT_EQ(fs::file_size(a.folder() / "info.log"), 0u);
}

TEST(Agent, LargeLogIsStreamedWhole) {
  Running a("biglog");
  std::string token = a.SetAndLogin("clave");
  // 24 MiB of lines appended behind the logger's back.
  std::string line = "2026/01/01 00:00:00 una linea de registro bastante larga para llenar el archivo 0123456789\n";
  {
    std::ofstream out(a.folder() / "info.log", std::ios::binary | std::ios::app);
    // 24u << 20 is 25165824 bytes. Whole lines are written until at least that much is added, so
    // the file ends a little larger.
    for (size_t written = 0; written < (24u << 20); written += line.size()) out << line;
  }
  std::string expect = a.folder().Read("info.log");
  auto r = a.Get(P("/logs/info"), token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Sizes are compared first for a readable failure; the == test avoids gtest printing two 24 MiB
  // strings on a mismatch.
  EXPECT_EQ(r->body.size(), expect.size());
  EXPECT_TRUE(r->body == expect);
}

// ---- Command line ------------------------------------------------------------

struct CmdRun {
  int status;
  std::string out, err;
};

// The tag "cmd" reuses cmd.out and cmd.err, truncated on each spawn. Wait runs before the files
// are read, so they hold the complete output.
CmdRun RunCommand(const Folder& f, std::vector<std::string> args) {
  Agent agent(f, std::move(args), "cmd");
  int st = agent.Wait();
  return CmdRun{st, agent.Out(), agent.Err()};
}

TEST(Agent, VersionWithoutConfiguration) {
  Folder f("version");
  // Extra words after "version" are ignored. Neither call needs config.json, yet both create the
  // logs and the database.
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra", "words"}}) {
    CmdRun r = RunCommand(f, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.1.1\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(f / "config.json"));
  EXPECT_TRUE(fs::exists(f / "info.log"));
  EXPECT_TRUE(fs::exists(f / "error.log"));
  EXPECT_TRUE(fs::exists(f / "velkbkup.db"));
}

TEST(Agent, HelpEndsWithStatusZeroAndListsTheCommands) {
  Folder f("help");
  // A valid configuration is present, so status 0 here shows help ends the process instead of
  // starting the server.
  f.Config(agenttest::FreePort());  // help must not start the server even with a configuration
  for (auto args :
       {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}}) {
    CmdRun r = RunCommand(f, args);
    EXPECT_EQ(r.status, 0) << args[0];
    for (const char* cmd : {"help", "httpdebug", "resetpswd", "version", "Muestra el numero de version",
                            "Inicia en modo debug de las peticiones http"}) {
      EXPECT_NE(r.out.find(cmd), std::string::npos) << args[0] << " lacks " << cmd << "\n" << r.out;
    }
  }
  // Either order of "help" and "version" gives the version command's own help text.
  for (auto args : {std::vector<std::string>{"help", "version"}, std::vector<std::string>{"version", "--help"}}) {
    CmdRun r = RunCommand(f, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Muestra el numero de version"), std::string::npos) << r.out;
  }
}

TEST(Agent, UnknownCommandOrFlagEndsWithStatusOne) {
  // Removing error.log before each case puts that case's entry at the start of a fresh file, after
  // its 20-character stamp.
  Folder f("badcmd");  // no configuration: these end before it is read
  struct Case {
    std::vector<std::string> args;
    std::string stderr_has;
  } cases[] = {
      {{"nada"}, "Error: unknown command \"nada\" for \"velk-bkup\""},
      {{"verson"}, "Did you mean this?\n\tversion"},
      {{"--nada"}, "Error: unknown flag: --nada"},
      {{"version", "--nada"}, "Error: unknown flag: --nada"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& k : cases) {
    fs::remove(f / "error.log");
    CmdRun r = RunCommand(f, k.args);
    EXPECT_EQ(r.status, 1) << k.args[0];
    EXPECT_NE(r.err.find(k.stderr_has), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("1.1.1"), std::string::npos);
    std::string log = f.Read("error.log");
    EXPECT_EQ(log.find("Falla al executar comandos:"), 20u) << log;
    // Errors in the command line end the run before the configuration search is reported.
    EXPECT_EQ(r.err.find("Config File"), std::string::npos);
  }
  // Usage hint printed after the unknown-command error.
  CmdRun r = RunCommand(f, {"nada"});
  EXPECT_NE(r.err.find("Run 'velk-bkup --help' for usage."), std::string::npos);
}

TEST(Agent, HelpWithUnknownTopicLetsTheAgentStart) {
  // Running throws unless /hello answers, so a help request with an unknown topic prints its
  // complaint to standard error and then the agent goes on to serve.
  Running a("helptopic", {"help", "nada"});
  ExpectJSON(a.Client().Get("/hello"), 200, R"({"msg":"Hola Mundo"})");
  std::string err = a.agent().Err();
  EXPECT_NE(err.find("Unknown help topic [`nada`]"), std::string::npos) << err;
  EXPECT_NE(err.find("velk-bkup"), std::string::npos);
}

TEST(Agent, HttpdebugServesAndPrintsEachRequest) {
  // In httpdebug mode each request is printed to standard output, including its quoted path.
  Running a("httpdebug", {"httpdebug"});
  auto r = a.Client().Get(P("/is-pswd-setted").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string out = a.agent().Out();
  EXPECT_NE(out.find("debug"), std::string::npos) << out;
  EXPECT_NE(out.find("\"/api/velk-bkup/v1/is-pswd-setted\""), std::string::npos) << out;
}

TEST(Agent, ReleaseModePrintsNoRequests) {
  // Without httpdebug, standard output shows nothing of the request.
  Running a("release");
  ASSERT_TRUE(a.Client().Get(P("/is-pswd-setted").c_str()));
  EXPECT_EQ(a.agent().Out().find("is-pswd-setted"), std::string::npos);
}

}  // namespace
