// The agent built with the default vault origin and run without
// TREVLA_SERVER: registering an account answers 500 "Error al validar
// ApiKey", and the API key reaches no listener, not even a proxy taken from
// the environment (which sees at most a tunnel request for the unreachable
// host).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent_harness.h"

namespace {

using agenttest::Agent;
using agenttest::Folder;
using agenttest::FreePort;
using nlohmann::json;

const std::string kPrefix = "/api/velk-bkup/v1";

// A listener on 127.0.0.1 that keeps every byte any connection sends and
// answers nothing.
class Recorder {
 public:
  Recorder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("recorder: bind");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Recorder() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Read until the client gives up; a proxy that never answers.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DefaultVault, OriginLiesUnderInvalid) {
  const std::string url = VELK_VAULT_URL;
  if (!EndsWith(url, ".invalid") && url.find(".invalid:") == std::string::npos) {
    GTEST_SKIP() << "built with VELK_VAULT_URL=" << url;
  }
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
}

TEST(DefaultVault, RegistrationFailsAndTheKeyGoesNowhere) {
  const std::string url = VELK_VAULT_URL;
  if (url.find(".invalid") == std::string::npos) GTEST_SKIP() << "built with VELK_VAULT_URL=" << url;

  Recorder proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  unsetenv("TREVLA_SERVER");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(v, proxyURL.c_str(), 1);
  }

  Folder folder("default-vault");
  int port = FreePort();
  folder.Config(port);
  Agent agent(folder, {});
  ASSERT_TRUE(agent.WaitReady(port)) << agent.Err();
  EXPECT_NE(agent.Err().find("VELK BKUP Server: " + url + "\n"), std::string::npos) << agent.Err();

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  auto set = cli.Post(kPrefix + "/reset-pswd", json{{"pswd", "admin-1"}}.dump(), "application/json");
  ASSERT_TRUE(set && set->status == 200);
  auto login = cli.Post(kPrefix + "/login", json{{"pswd", "admin-1"}}.dump(), "application/json");
  ASSERT_TRUE(login && login->status == 200);
  std::string token = json::parse(login->body)["token"];

  const std::string key = "clave-que-no-debe-salir-7f3a";
  auto r = cli.Post(kPrefix + "/cuentas", httplib::Headers{{"X-Token", token}}, json{{"apikey", key}}.dump(),
                    "application/json");
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(json::parse(r->body)["msg"], "Error al validar ApiKey") << r->body;

  auto list = cli.Get(kPrefix + "/cuentas", httplib::Headers{{"X-Token", token}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "null");

  std::string sent = proxy.Received();
  EXPECT_EQ(sent.find(key), std::string::npos) << sent;
  // Whatever reached the proxy was a tunnel request for the unreachable host.
  if (!sent.empty()) {
    EXPECT_EQ(sent.rfind("CONNECT ", 0), 0u) << sent;
    std::cerr << "the proxy received: " << sent.substr(0, sent.find('\r')) << "\n";
  }
}

}  // namespace
