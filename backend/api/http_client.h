// The agent's one HTTP client for every vault call, on libcurl.
//
// Process-wide: idle connections are kept in a pool of transfer handles and
// reused by later requests of any thread; DNS answers and TLS sessions are
// shared between the handles. Server certificates are verified against the
// system's trusted roots; proxies come from the environment (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, no_proxy); redirects are followed (at
// most 10). A request has no overall time-out, but a connection must be
// set up (TCP and TLS) within the connect time-out, and a transfer that
// moves less than the low-speed limit for the low-speed time is aborted, so
// a dead or stalled peer cannot hang a caller.
//
// Only the headers a request names go out, besides the transport's own
// (Host, Content-Length): libcurl's default Accept, its form Content-Type
// and its "Expect: 100-continue" are suppressed.
#pragma once

#include <chrono>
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
  // The bytes must outlive the call. A request with a body is never sent a
  // second time behind the caller's back.
  std::optional<std::string_view> body;
};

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
// sent: the call fails with `invalid header field value for "Name"`. The error text names the method and URL and the
// transport's reason, e.g. `Post "http://127.0.0.1:1/x": Failed to connect to ...`.
HttpResult HttpDo(const HttpRequest& req);

struct HttpClientSettings {
  std::chrono::milliseconds connectTimeout{30000};
  long lowSpeedLimit = 1;                  // bytes per second
  std::chrono::seconds lowSpeedTime{120};  // how long below the limit
};

// The settings in force; they apply to requests started afterwards. Tests
// shorten them; the agent keeps the defaults.
HttpClientSettings GetHttpClientSettings();
void SetHttpClientSettings(const HttpClientSettings& s);

}  // namespace api
