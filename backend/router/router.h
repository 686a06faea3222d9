// The agent's HTTP engine: route table, route groups, global middleware and
// serving on top of the HTTP library.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "router/context.h"

namespace router {

inline constexpr const char* kAPIPrefix = "/api/velk-bkup/v1";

// Release (quiet) or debug (the engine prints its own diagnostics).
enum class Mode { kRelease, kDebug };
void SetMode(Mode mode);
Mode GetMode();

// Set by the httpdebug command before SetupRouter: print one line per request.
void SetPrintRequests(bool on);
bool PrintRequests();

class Engine;

// A set of routes sharing a path prefix and leading handlers.
class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string prefix, HandlersChain handlers)
      : engine_(engine), prefix_(std::move(prefix)), handlers_(std::move(handlers)) {}
  RouterGroup Group(const std::string& relative, HandlersChain handlers = {}) const;
  void Handle(const std::string& method, const std::string& relative, HandlerFunc handler) const;
  void GET(const std::string& p, HandlerFunc h) const { Handle("GET", p, std::move(h)); }
  void POST(const std::string& p, HandlerFunc h) const { Handle("POST", p, std::move(h)); }
  void PUT(const std::string& p, HandlerFunc h) const { Handle("PUT", p, std::move(h)); }
  void PATCH(const std::string& p, HandlerFunc h) const { Handle("PATCH", p, std::move(h)); }
  void DELETE(const std::string& p, HandlerFunc h) const { Handle("DELETE", p, std::move(h)); }

 private:
  Engine* engine_;
  std::string prefix_;
  HandlersChain handlers_;
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware, run for every request (also unmatched ones).
  void Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }
  RouterGroup Root() { return RouterGroup(this, "", {}); }
  // path: absolute, segments ":name" match one segment.
  void AddRoute(const std::string& method, const std::string& path, HandlersChain handlers);

  // Runs one request through the routing and middleware. Safe to call from
  // many threads once the routes are settled.
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

  // Serves on all interfaces at port until the server stops; blocks. The
  // error carries the cause ("listen tcp :PORT: ...") when it cannot start.
  velk::Status Run(int port);
  // For tests: binds, then calls on_bound(port) before serving; Stop() ends Run.
  velk::Status Run(int port, const std::function<void(int)>& on_bound);
  void Stop();

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool has_params = false;
    HandlersChain handlers;  // group handlers + route handler
  };
  const Route* Match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* params) const;

  HandlersChain middleware_;
  std::vector<Route> routes_;
  std::atomic<httplib::Server*> server_{nullptr};
};

// Cleans a URL path: one leading slash, "." and ".." resolved, repeated
// slashes merged, a trailing slash kept.
std::string CleanPath(const std::string& p);

// Global middleware.
void CORSMiddleware(Context& c);
void OptionMiddleware(Context& c);
void Recovery(Context& c);
void LogErrors(Context& c);
void RequestPrinter(Context& c);

// Builds the engine with its middleware and every route.
std::unique_ptr<Engine> SetupRouter();

}  // namespace router
