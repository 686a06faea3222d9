// The agent's HTTP engine: route table, route groups, global middleware and
// serving on top of the HTTP library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// Every bound the engine puts on its clients, in one place. A request past
// one of them is answered by the engine itself (with the CORS headers) or its
// connection is closed; the agent goes on.
struct Limits {
  // Whole request head, from the connection's start or the first byte of a
  // later request to the blank line. A head not complete by then: closed.
  std::chrono::milliseconds head_timeout{10'000};
  // Whole request body, from the end of the head. Not complete: closed.
  std::chrono::milliseconds body_timeout{20'000};
  // Keep-alive connection with no request under way.
  std::chrono::milliseconds idle_timeout{30'000};
  // Each write of an answer (a streamed answer writes in pieces of 64 KiB).
  std::chrono::milliseconds write_timeout{30'000};
  // Request line and header fields together; beyond: 431.
  std::size_t header_bytes = 8 * 1024;
  // Body of one request, chunked or not; beyond: 413.
  std::size_t body_bytes = 64 * 1024;
  // Bodies held by all requests at once (announced length, or body_bytes for a
  // chunked one); a request that would go beyond it: 503.
  std::size_t body_budget_bytes = 16u << 20;
  // Open connections; one more is closed as soon as it is accepted. Lowered
  // at start to what the process may open, leaving some descriptors over.
  int max_connections = 4096;
  // Threads reading and writing sockets; they never block.
  int io_threads = 2;
  // Threads running the handlers (store and vault calls block).
  int handler_threads = 8;
};
// Nesting depth of request JSON bodies: velk::kMaxJSONDepth (common/json.h),
// checked by every reader of a body.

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
  void ServeHTTP(const Request& req, Response& res) const;

  // Bounds of serving; set before Run.
  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& GetLimits() const { return limits_; }

  // Serves on all interfaces at port until the server stops; blocks. The
  // error carries the cause ("listen tcp :PORT: ...") when it cannot start;
  // a port outside 0-65535 is refused, never wrapped.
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
  Limits limits_;
  std::mutex server_mu_;
  std::function<void()> stop_;  // guarded by server_mu_; set while Run serves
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
