/*
 * Keeps the route table and dispatches each request through it. RouterGroup prepends its handlers
 * and prefix to every route it registers, and Engine stores the route as path segments in
 * registration order. ServeHTTP cleans the request path, matches it, and runs the global
 * middleware followed by the route's handlers as one chain on a Context. A request with no route
 * is either redirected to its trailing-slash variant or run through the middleware alone with a
 * 404. The mode and request-printing flags are process-wide atomics.
 */
#include "router/router.h"

#include <fmt/format.h>

#include <cstdio>

namespace router {

namespace {

// Atomic so serving threads can read these while another thread sets them.
std::atomic<Mode> g_mode{Mode::kRelease};
std::atomic<bool> g_print_requests{false};

void DebugPrint(const std::string& line) {
  if (g_mode.load() == Mode::kDebug) {
    std::fputs(("[VELK-debug] " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

// Empty pieces are kept, so "/a/b" has three segments and "/a/b/" has four, which makes the
// trailing slash count in matching; "" gives one empty piece.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;  // "/a/b/" -> {"", "a", "b", ""}
}

}  // namespace

void SetMode(Mode mode) { g_mode = mode; }
Mode GetMode() { return g_mode.load(); }
void SetPrintRequests(bool on) { g_print_requests = on; }
bool PrintRequests() { return g_print_requests.load(); }

// Worked example: "/a//b/../c/" keeps a, b, drops b, keeps c, giving "/a/c/". A ".." at the root
// is dropped, so "/../x" becomes "/x".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res;
  for (const auto& s : out) res += "/" + s;
  if (res.empty()) return "/";
  // A trailing slash (also "x/." or "x/..") stays, as the routes tell them apart.
  bool trailing = p.back() == '/' || (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) ||
                  (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0);
  if (trailing) res += "/";
  return res;
}

// Parent handlers come first, then the new ones, and prefixes concatenate; a group made from priv
// runs Authentication before its own handlers.
RouterGroup RouterGroup::Group(const std::string& relative, HandlersChain handlers) const {
  HandlersChain all = handlers_;
  all.insert(all.end(), handlers.begin(), handlers.end());
  return RouterGroup(engine_, prefix_ + relative, std::move(all));
}

void RouterGroup::Handle(const std::string& method, const std::string& relative, HandlerFunc handler) const {
  HandlersChain all = handlers_;
  all.push_back(std::move(handler));
  engine_->AddRoute(method, prefix_ + relative, std::move(all));
}

void Engine::AddRoute(const std::string& method, const std::string& path, HandlersChain handlers) {
  Route r;
  r.method = method;
  r.segments = Split(path);
  for (const auto& s : r.segments)
    if (!s.empty() && s[0] == ':') r.has_params = true;
  r.handlers = std::move(handlers);
  // The count includes only the global middleware registered before this route.
  DebugPrint(fmt::format("{:<7} {:<50} --> ({} handlers)", method, path, middleware_.size() + r.handlers.size()));
  routes_.push_back(std::move(r));
}

const Engine::Route* Engine::Match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>* params) const {
  std::vector<std::string> segs = Split(path);
  const Route* with_params = nullptr;
  std::map<std::string, std::string> found;
  // The first matching parameter route in registration order is kept, but a static match returns
  // at once even if it was registered later.
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> p;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        // An empty segment never fills a parameter, so ".../respaldos-programados/" does not reach
        // the "/:id" routes despite having the same segment count.
        if (segs[i].empty())
          ok = false;
        else
          p[want.substr(1)] = segs[i];
      } else if (want != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (!r.has_params) {  // a static route wins over a parameter one
      // Cleared so a static match never hands back parameters from an earlier attempt.
      params->clear();
      return &r;
    }
    if (with_params == nullptr) {
      with_params = &r;
      found = std::move(p);
    }
  }
  if (with_params != nullptr) *params = std::move(found);
  return with_params;
}

void Engine::ServeHTTP(const Request& req, Response& res) const {
  Context c(req, res);
  std::string path = CleanPath(req.path);
  std::map<std::string, std::string> params;
  if (const Route* r = Match(req.method, path, &params)) {
    // The chain is a per-request copy, and the Context points to it only for the duration of this
    // call.
    HandlersChain chain = middleware_;
    chain.insert(chain.end(), r->handlers.begin(), r->handlers.end());
    c.SetParams(std::move(params));
    c.SetChain(&chain);
    c.Next();
    // If no handler wrote anything, only the status is sent.
    if (!c.Written()) c.WriteHeader(c.Status());
    return;
  }
  if (path != "/") {
    // "/x/" tries "/x" and "/x" tries "/x/", keeping the query. GET gets a 301, while other
    // methods get a 307, which keeps the method and body.
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    std::map<std::string, std::string> ignored;
    if (Match(req.method, other, &ignored) != nullptr) {
      std::string location = other;
      if (!req.query.empty()) location += "?" + req.query;
      res.status = req.method == "GET" ? 301 : 307;
      res.set_header("Location", location);
      return;
    }
  }
  // The status is set before the chain runs so the middleware sees 404. The default text is
  // written only if none of them answered.
  c.SetStatus(404);
  c.SetChain(&middleware_);
  c.Next();
  if (!c.Written()) c.Data(c.Status(), "text/plain", "404 page not found");
}

}  // namespace router
