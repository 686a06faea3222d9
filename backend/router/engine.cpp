// Serving the engine over HTTP/1.1: Asio sockets read and written by a few
// I/O threads, Beast's parser with the limits of router::Limits, and the
// routing and handlers run on a bounded pool of their own. Nothing of Beast
// reaches past this file: requests and answers cross as router::Request and
// router::Response.
#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

// On Windows Asio brings <windows.h>, whose DELETE macro would rename the
// router's method of that name.
#undef DELETE

#include "app/logger.h"
#include "platform/platform.h"
#include "router/router.h"

namespace router {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Descriptors kept for the store, the logs, the vault client and the rest
// when the connection cap is fitted to the process's open-file limit.
constexpr int kReservedDescriptors = 128;
constexpr std::size_t kStreamPiece = 64 * 1024;
// What is read and dropped after refusing a request, before closing.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{2};

// A fixed set of threads running queued jobs. Jobs are queued by the I/O
// threads; each connection has at most one request in a handler, so the queue
// never holds more jobs than there are connections.
class WorkPool {
 public:
  // Starts up to n threads; returns how many started.
  int Start(int n) {
    for (int i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { Loop(); });
      } catch (const std::exception&) {
        break;  // fewer threads than asked; the ones that started serve
      }
    }
    return static_cast<int>(threads_.size());
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Lets the running jobs end, drops the queued ones, joins the threads.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        app::LoggerError().Printf("Falla al atender una solicitud: {}", e.what());
      } catch (...) {
        app::LoggerError().Println("Falla al atender una solicitud");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

// "Tue, 15 Dec 2026 10:36:40 GMT"
std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::UtcTime(now);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape is kept as it is.
std::string DecodePath(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

class Server;

// One connection: reads a request, has it handled on the pool, writes the
// answer, and again while the client keeps the connection alive. Every step
// runs on the connection's strand; its lifetime is held by the pending step.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket);
  ~Session();
  void Start() { ReadRequest(); }

 private:
  void ReadRequest();
  void ReadHead();
  void OnHead(beast::error_code ec);
  void OnBody(beast::error_code ec);
  void Dispatch();
  void Write(std::shared_ptr<Response> res, bool head_only);
  void WriteStreamed(std::shared_ptr<Response> res);
  void StreamPiece(std::shared_ptr<Response> res, std::size_t offset);
  void AfterWrite(beast::error_code ec);
  void Linger();
  void DropInput(std::shared_ptr<std::array<char, 4096>> drop, std::size_t left);
  // The engine's own answer to a request it will not pass on; the
  // connection is closed after it.
  void Refuse(int status, const char* text);
  void Close();
  void ReleaseBudget();

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point accepted_;
  bool first_ = true;
  bool keep_alive_ = false;
  bool refused_ = false;
  unsigned version_ = 11;
  std::size_t reserved_ = 0;  // of the body budget, for the request under way
  std::string remote_addr_;
  // The serializer of a streamed answer and its current piece.
  std::shared_ptr<void> streaming_;
};

class Server {
 public:
  Server(const Engine& engine, const Limits& limits) : engine_(engine), limits_(limits), acceptor_(ioc_) {}

  velk::Status Listen(int port, int* bound);
  // Runs until Stop; returns an error only when no thread could be started.
  velk::Status Serve();
  void Stop() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
  }

  const Engine& engine() const { return engine_; }
  const Limits& limits() const { return limits_; }
  WorkPool& pool() { return pool_; }
  std::atomic<int>& connections() { return connections_; }
  // Takes n bytes of the body budget; false when they are not left.
  bool Reserve(std::size_t n) {
    std::size_t used = body_bytes_.load();
    do {
      if (used + n > limits_.body_budget_bytes) return false;
    } while (!body_bytes_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Release(std::size_t n) { body_bytes_ -= n; }

 private:
  void Accept();

  // Declared so that the I/O context goes before what its pending sessions
  // still touch when they are destroyed with it.
  const Engine& engine_;
  Limits limits_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> body_bytes_{0};
  WorkPool pool_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<asio::steady_timer> retry_;
};

Session::Session(Server& server, tcp::socket socket)
    : server_(server),
      stream_(std::move(socket)),
      // Room for a whole head and a little more; bodies pass through it.
      buffer_(server.limits().header_bytes + 4096),
      accepted_(std::chrono::steady_clock::now()) {
  ++server_.connections();
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    remote_addr_ = addr.to_string();
  }
}

Session::~Session() {
  ReleaseBudget();
  --server_.connections();
}

void Session::ReleaseBudget() {
  if (reserved_ > 0) server_.Release(std::exchange(reserved_, 0));
}

void Session::ReadRequest() {
  const Limits& L = server_.limits();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(L.header_bytes));
  parser_->body_limit(L.body_bytes);
  if (buffer_.size() > 0) {  // the next request came with the last one
    ReadHead();
    return;
  }
  // Wait for the first byte: a new connection within the head deadline, a
  // kept-alive one within the idle time-out.
  if (first_)
    stream_.expires_at(accepted_ + L.head_timeout);
  else
    stream_.expires_after(L.idle_timeout);
  stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->Close();
    self->buffer_.commit(n);
    self->ReadHead();
  });
}

void Session::ReadHead() {
  const Limits& L = server_.limits();
  // The whole head, however it trickles in, within one deadline.
  if (first_)
    stream_.expires_at(accepted_ + L.head_timeout);
  else
    stream_.expires_after(L.head_timeout);
  first_ = false;
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

// Whether the parser refused what the client sent (rather than the client
// going away or the deadline passing).
bool IsMalformed(beast::error_code ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void Session::OnHead(beast::error_code ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return Refuse(431, "431 Request Header Fields Too Large");
  if (ec == http::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
  if (IsMalformed(ec)) return Refuse(400, "400 Bad Request");
  if (ec) return Close();  // the client went away or took too long: nothing to answer to

  auto& req = parser_->get();
  version_ = req.version();
  if (parser_->is_done()) return Dispatch();

  // A body follows: held within the budget of all bodies at once.
  const Limits& L = server_.limits();
  auto announced = parser_->content_length();
  std::size_t want = announced ? static_cast<std::size_t>(*announced) : L.body_bytes;
  if (!server_.Reserve(want)) return Refuse(503, "503 Service Unavailable");
  reserved_ = want;
  if (beast::iequals(req[http::field::expect], "100-continue")) {
    // Sent synchronously: a short write of a few bytes on a fresh connection.
    beast::error_code wec;
    asio::write(stream_.socket(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), wec);
    if (wec) return Close();
  }
  stream_.expires_after(L.body_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (ec == http::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
  if (IsMalformed(ec)) return Refuse(400, "400 Bad Request");
  if (ec) return Close();
  Dispatch();
}

void Session::Dispatch() {
  stream_.expires_never();
  auto msg = parser_->release();
  parser_.reset();
  keep_alive_ = msg.keep_alive();

  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  std::string_view target = msg.target();
  auto q = target.find('?');
  req->path = DecodePath(target.substr(0, q));
  if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
  req->version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->remote_addr = remote_addr_;
  bool head_only = req->method == "HEAD";

  server_.pool().Post([self = shared_from_this(), req = std::move(req), head_only]() mutable {
    auto res = std::make_shared<Response>();
    try {
      self->server_.engine().ServeHTTP(*req, *res);
    } catch (...) {
      // The middleware answers every failure of a handler; one that gets
      // past it still answers this request only.
      *res = Response{};
      res->status = 500;
      res->set_content("500 Internal Server Error", "text/plain");
    }
    req.reset();
    asio::post(self->stream_.get_executor(), [self, res = std::move(res), head_only]() mutable {
      self->ReleaseBudget();
      self->Write(std::move(res), head_only);
    });
  });
}

template <class Body>
void FillHead(http::response<Body>& out, const Response& res, unsigned version, bool keep_alive) {
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.set(http::field::date, HTTPDate());
  out.keep_alive(keep_alive);
}

void Session::Write(std::shared_ptr<Response> res, bool head_only) {
  if (res->status < 100 || res->status > 999) res->status = 500;
  stream_.expires_after(server_.limits().write_timeout);
  if (res->provider && !head_only) return WriteStreamed(std::move(res));
  std::size_t length = res->provider ? res->content_length : res->body.size();
  if (head_only) {
    auto out = std::make_shared<http::response<http::empty_body>>();
    FillHead(*out, *res, version_, keep_alive_);
    out->content_length(length);
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) { self->AfterWrite(ec); });
    return;
  }
  auto out = std::make_shared<http::response<http::string_body>>();
  FillHead(*out, *res, version_, keep_alive_);
  out->body() = std::move(res->body);
  out->content_length(out->body().size());
  http::async_write(stream_, *out,
                    [self = shared_from_this(), out](beast::error_code ec, std::size_t) { self->AfterWrite(ec); });
}

// A streamed answer: the head, then pieces of the provider's body, each
// written within the write time-out.
struct Streaming {
  http::response<http::buffer_body> msg;
  std::optional<http::response_serializer<http::buffer_body>> sr;
  std::string piece;
};

void Session::WriteStreamed(std::shared_ptr<Response> res) {
  auto st = std::make_shared<Streaming>();
  FillHead(st->msg, *res, version_, keep_alive_);
  st->msg.content_length(res->content_length);
  st->msg.body().data = nullptr;
  st->msg.body().more = true;
  st->sr.emplace(st->msg);
  streaming_ = st;
  http::async_write_header(stream_, *st->sr, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->StreamPiece(res, 0);
  });
}

void Session::StreamPiece(std::shared_ptr<Response> res, std::size_t offset) {
  auto st = std::static_pointer_cast<Streaming>(streaming_);
  if (offset >= res->content_length) {
    st->msg.body().data = nullptr;
    st->msg.body().size = 0;
    st->msg.body().more = false;
  } else {
    st->piece.clear();
    bool ok = false;
    try {
      ok = res->provider(offset, std::min(kStreamPiece, res->content_length - offset), st->piece);
    } catch (...) {
      ok = false;
    }
    if (!ok || st->piece.empty()) return Close();
    if (st->piece.size() > res->content_length - offset) st->piece.resize(res->content_length - offset);
    st->msg.body().data = st->piece.data();
    st->msg.body().size = st->piece.size();
    st->msg.body().more = true;
  }
  stream_.expires_after(server_.limits().write_timeout);
  std::size_t next = offset + st->piece.size();
  bool last = offset >= res->content_length;
  http::async_write(stream_, *st->sr, [self = shared_from_this(), res, next, last](beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return self->Close();
    if (last) {
      self->streaming_.reset();
      return self->AfterWrite(ec);
    }
    self->StreamPiece(res, next);
  });
}

void Session::AfterWrite(beast::error_code ec) {
  if (ec) return Close();
  if (refused_) return Linger();
  if (!keep_alive_) return Close();
  ReadRequest();
}

void Session::Linger() {
  // The client may still be sending what was refused; closing with unread
  // bytes would reset the connection and could cut the answer short. A
  // bounded amount is read and dropped first.
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  DropInput(std::make_shared<std::array<char, 4096>>(), kLingerBytes);
}

void Session::DropInput(std::shared_ptr<std::array<char, 4096>> drop, std::size_t left) {
  // Taken before drop moves into the handler.
  auto buffer = asio::buffer(*drop);
  stream_.async_read_some(
      buffer, [self = shared_from_this(), drop = std::move(drop), left](beast::error_code ec, std::size_t n) mutable {
        if (ec || n >= left) return self->Close();
        self->DropInput(std::move(drop), left - n);
      });
}

void Session::Refuse(int status, const char* text) {
  ReleaseBudget();
  parser_.reset();
  keep_alive_ = false;
  refused_ = true;
  auto res = std::make_shared<Response>();
  res->status = status;
  // The answer passes the same CORS step as every routed one, so a browser
  // can read it.
  Request none;
  Context c(none, *res);
  CORSMiddleware(c);
  res->set_content(text, "text/plain");
  Write(std::move(res), false);
}

void Session::Close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

velk::Status Server::Listen(int port, int* bound) {
  // All interfaces: the IPv6 wildcard also takes IPv4 where the system
  // allows it; without IPv6 the IPv4 wildcard alone.
  for (bool v6 : {true, false}) {
    beast::error_code ec;
    tcp::endpoint ep(v6 ? tcp::v6() : tcp::v4(), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      if (v6 && platform::IsAddressFamilyUnsupported(ec.value())) continue;
      return velk::Error(fmt::format("listen tcp :{}: socket: {}", port, ec.message()));
    }
    if (v6) acceptor_.set_option(asio::ip::v6_only(false), ec);
    // Address reuse only where it means binding past TIME_WAIT: SO_REUSEPORT
    // (or SO_REUSEADDR on Windows) would let a second agent share the port
    // silently.
    if (platform::ListenWithReuseAddress()) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      int err = 0;
      velk::Status cause = platform::ProbeListen(v6 ? "::" : "0.0.0.0", port, &err);
      return cause.ok() ? velk::Error(fmt::format("listen tcp :{}: bind: {}", port, ec.message())) : cause;
    }
    // The longest queue of pending connections the system allows.
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return velk::Error(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
    *bound = acceptor_.local_endpoint().port();
    return {};
  }
  return velk::Error(fmt::format("listen tcp :{}: no address family available", port));
}

void Server::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: the pending connections wait in the
      // backlog while some close.
      retry_.emplace(ioc_, std::chrono::milliseconds(50));
      retry_->async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    if (connections_.load() >= limits_.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      try {
        std::make_shared<Session>(*this, std::move(socket))->Start();
      } catch (const std::exception&) {
        // No memory for one more connection: that one is closed.
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    Accept();
  });
}

velk::Status Server::Serve() {
  if (pool_.Start(std::max(1, limits_.handler_threads)) == 0) {
    return velk::Error("http server: no thread could be started for the handlers");
  }
  Accept();
  std::vector<std::thread> io;
  for (int i = 1; i < limits_.io_threads; ++i) {
    try {
      io.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            app::LoggerError().Printf("Falla en el servidor HTTP: {}", e.what());
          }
        }
      });
    } catch (const std::exception&) {
      break;  // this thread serves alone
    }
  }
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      app::LoggerError().Printf("Falla en el servidor HTTP: {}", e.what());
    }
  }
  for (auto& t : io) t.join();
  pool_.Stop();
  return {};
}

}  // namespace

velk::Status Engine::Run(int port) { return Run(port, nullptr); }

velk::Status Engine::Run(int port, const std::function<void(int)>& on_bound) {
  if (port < 0 || port > 65535) return velk::Error(fmt::format("listen tcp: address {}: invalid port", port));
  Limits limits = limits_;
  int files = platform::RaiseOpenFileLimit();
  if (files > 0) limits.max_connections = std::max(1, std::min(limits.max_connections, files - kReservedDescriptors));

  auto server = std::make_unique<Server>(*this, limits);
  int bound = 0;
  if (velk::Status st = server->Listen(port, &bound); !st) return st;
  if (GetMode() == Mode::kDebug) {
    std::fputs(fmt::format("[VELK-debug] Listening and serving HTTP on :{}\n", bound).c_str(), stdout);
    std::fflush(stdout);
  }
  {
    std::lock_guard<std::mutex> lock(server_mu_);
    stop_ = [s = server.get()] { s->Stop(); };
  }
  if (on_bound) on_bound(bound);
  velk::Status st = server->Serve();
  {
    std::lock_guard<std::mutex> lock(server_mu_);
    stop_ = nullptr;
  }
  return st;
}

void Engine::Stop() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (stop_) stop_();
}

}  // namespace router
