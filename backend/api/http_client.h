// The agent's one HTTP client for every vault call, on libcurl.
//
// Process-wide: idle connections are kept in a pool of transfer handles and
// reused by later requests of any thread; DNS answers and TLS sessions are
// shared between the handles. Server certificates are verified against the
// system's trusted roots; proxies come from the environment (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, no_proxy).
//
// Bounds on what a peer can make a caller do:
// - Only http and https URLs are requested, for requests and redirects.
// - Redirects (at most 10) are followed only within the origin (scheme,
//   host, port) of the request, so headers meant for one origin never reach
//   another. A 301, 302 or 303 turns a POST into a GET without body, as
//   browsers do; answering a PUT, PATCH or DELETE it fails the call, since
//   the request could only be repeated with its body dropped or its method
//   changed. 307 and 308 repeat the request as it was.
// - libcurl never repeats a request by itself: when a reused connection
//   closes before any answer, the call fails ("connection closed before any
//   answer") instead of sending the request again, since the peer may have
//   acted on it. Requests marked freshConnection do not reuse a connection.
// - A request has no overall time-out, but a connection must be set up
//   (TCP and TLS) within the connect time-out, and a request whose transfer
//   moves fewer than lowSpeedLimit * lowSpeedTime bytes (both ways, answer
//   headers included) within any span of lowSpeedTime is aborted, whatever
//   the pattern of its bytes: a dead, stalled or trickling peer cannot hold
//   a caller for long.
// - An answer's body is at most kMaxAnswerBody bytes and its headers at most
//   kMaxAnswerHeaders bytes; beyond either the call fails.
// A transfer handle goes back to the pool only after a transfer that ended
// cleanly; any other is discarded with its connections.
//
// Only the headers a request names go out, besides the transport's own
// (Host, Content-Length): libcurl's default Accept, its form Content-Type
// and its "Expect: 100-continue" are suppressed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace api {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  std::vector<HttpHeader> headers;  // sent as given
  // The body, when the request has one (it may be empty: "Content-Length: 0").
  // The bytes must outlive the call.
  std::optional<std::string_view> body;
  // Sent on a new connection rather than a pooled one (for a request that
  // creates something, so a stale pooled connection cannot make it fail).
  bool freshConnection = false;
};

// Caps on an answer, far above any the vault gives.
inline constexpr std::size_t kMaxAnswerBody = 1024 * 1024;
inline constexpr std::size_t kMaxAnswerHeaders = 256 * 1024;

struct HttpResponse {
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order

  // The first value of the named header (case-insensitive), or "" when
  // the answer has none.
  std::string Header(std::string_view name) const;
};

// A finished exchange. err is set when the request could not be made, sent
// or its answer read completely; response then holds whatever arrived (a
// status and the body bytes read so far, if an answer had begun).
struct HttpResult {
  HttpResponse response;
  velk::Status err;
};

// Makes one request and reads the whole answer. Safe to call from any
// thread. A header whose name or value holds a line break (or a NUL) is not
// sent: the call fails with `invalid header field value for "Name"`. The
// error text names the method and URL and the transport's reason, e.g.
// `Post "http://127.0.0.1:1/x": Failed to connect to ...`. A refused
// redirect gives status 0 and names the redirect's target.
HttpResult HttpDo(const HttpRequest& req);

struct HttpClientSettings {
  std::chrono::milliseconds connectTimeout{30000};
  // The least progress a request must make: on average lowSpeedLimit bytes
  // per second over every span of lowSpeedTime (7.5 KiB per 120 s).
  long lowSpeedLimit = 64;
  std::chrono::seconds lowSpeedTime{120};
};

// The settings in force; they apply to requests started afterwards. Tests
// shorten them; the agent keeps the defaults.
HttpClientSettings GetHttpClientSettings();
void SetHttpClientSettings(const HttpClientSettings& s);

}  // namespace api
