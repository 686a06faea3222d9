// An agent wired to an in-process fake vault, with a temporary folder of its
// own, driven through its HTTP API as the console drives it.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "fakevault/fake_vault.h"

namespace agenttest {

using nlohmann::json;

inline constexpr const char* kAPI = "/api/velk-bkup/v1";
inline std::string P(const std::string& rel) { return std::string(kAPI) + rel; }

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Every regular file below root by relative path, with its content.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
  }
  return out;
}

// Runs a shell command; its exit status.
inline int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Extracts zipData with 7-Zip and the password into dir; 7-Zip's status.
inline int Extract7z(const std::string& zipData, const std::string& password, const fs::path& dir) {
  fs::create_directories(dir);
  fs::path zip = dir.parent_path() / (dir.filename().string() + ".zip");
  WriteFile(zip, zipData);
  // Debian's 7zip package names the program 7zz.
  const char* prog = Sh("command -v 7z >/dev/null") == 0 ? "7z" : "7zz";
  return Sh(std::string(prog) + " x -y -p'" + password + "' -o'" + dir.string() + "' '" + zip.string() +
            "' >/dev/null 2>&1");
}

// A node: the folder the agent runs in, its temporary folder, its port and
// the vault it talks to. The agent itself can be started and killed again.
class Node {
 public:
  explicit Node(const std::string& name, fakevault::FakeVault& vault)
      : folder_(name), port_(FreePort()), vault_(vault) {
    folder_.Config(port_);
    fs::create_directories(Tmp());
  }

  // Starts the agent (TMPDIR is the node's own temporary folder, so that
  // archives can be watched) and waits until it answers.
  // baseURL: the vault origin the agent is given instead of the fake's.
  void Start(const std::string& retryWaitMs = "50", const std::string& baseURL = "") {
    setenv("TREVLA_SERVER", (baseURL.empty() ? vault_.BaseURL() : baseURL).c_str(), 1);
    setenv("TMPDIR", Tmp().c_str(), 1);
    setenv("VELKBKUP_RETRY_WAIT_MS", retryWaitMs.c_str(), 1);
    agent_ = std::make_unique<Agent>(folder_, std::vector<std::string>{}, "agent" + std::to_string(++starts_));
    unsetenv("TREVLA_SERVER");
    unsetenv("TMPDIR");
    unsetenv("VELKBKUP_RETRY_WAIT_MS");
    if (!agent_->WaitReady(port_)) throw std::runtime_error("agent did not start: " + agent_->Err());
  }
  void Kill() {
    if (agent_) agent_->Kill();
  }

  fs::path Tmp() const { return folder_.path() / "tmp"; }
  const Folder& folder() const { return folder_; }
  int port() const { return port_; }
  // Everything the info and error logs hold so far.
  std::string Info() const { return folder_.Read("info.log"); }
  std::string Errors() const { return folder_.Read("error.log"); }
  // Archives left in the temporary folder.
  std::vector<fs::path> Archives() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(Tmp())) out.push_back(e.path());
    return out;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers Auth() const { return {{"X-Token", token_}}; }

  // Sets the password and signs in (fresh database), or signs in again.
  void SignIn() {
    auto cli = Client();
    cli.Post(P("/reset-pswd").c_str(), R"({"pswd":"secreto"})", "application/json");
    auto r = cli.Post(P("/login").c_str(), R"({"pswd":"secreto"})", "application/json");
    if (!r || r->status != 200) throw std::runtime_error("login failed");
    token_ = json::parse(r->body)["token"].get<std::string>();
  }

  httplib::Result Send(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto cli = Client();
    if (method == "GET") return cli.Get(path.c_str(), Auth());
    if (method == "DELETE") return cli.Delete(path.c_str(), Auth(), body, "application/json");
    if (method == "POST") return cli.Post(path.c_str(), Auth(), body, "application/json");
    if (method == "PUT") return cli.Put(path.c_str(), Auth(), body, "application/json");
    return cli.Patch(path.c_str(), Auth(), body, "application/json");
  }

  // Registers the vault account of apikey; its local id.
  std::string AddCuenta(const std::string& apikey) {
    auto r = Send("POST", P("/cuentas"), json{{"apikey", apikey}}.dump());
    if (!r || (r->status != 201 && r->status != 200)) throw std::runtime_error("account not added");
    return json::parse(r->body)["id"].get<std::string>();
  }

  // Creates a daily backup of carpeta; its id.
  std::string AddRespaldo(const std::string& nombre, const std::string& idcta, const fs::path& carpeta,
                          const std::string& hora = "23:00:00") {
    json body{{"nombre", nombre},    {"idcta", idcta}, {"frecuencia", 1}, {"hora", hora}, {"carpeta", carpeta.string()},
              {"limitearchivos", 70}};
    auto r = Send("POST", P("/respaldos-programados"), body.dump());
    if (!r || r->status != 201) throw std::runtime_error("backup not added: " + (r ? r->body : std::string("-")));
    return json::parse(r->body)["id"].get<std::string>();
  }

  json Respaldo(const std::string& id) const {
    auto r = Send("GET", P("/respaldos-programados/" + id));
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  // Polls the record until pred holds; the last record read.
  template <class Pred>
  json WaitRespaldo(const std::string& id, Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = Respaldo(id);
      if (!r.is_null() && pred(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "record never reached the expected state; last: " << r.dump();
    return r;
  }
  json WaitEstatus(const std::string& id, int estatus) const {
    return WaitRespaldo(id, [&](const json& r) { return r["estatus"] == estatus; });
  }

  // Waits until the info log holds needle count times.
  bool WaitInfo(const std::string& needle, int count = 1, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (agenttest::Count(Info(), needle) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  Folder folder_;
  int port_;
  fakevault::FakeVault& vault_;
  std::unique_ptr<Agent> agent_;
  std::string token_;
  int starts_ = 0;
};

}  // namespace agenttest
