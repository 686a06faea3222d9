// The request context shared by the middleware, the gate and the handlers:
// the request, the answer being built, the status so far, the recorded
// errors, whether the chain was stopped, and the path parameters.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace router {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Header fields by name (any case); a name may occur several times.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// A request as the engine received it, body read whole.
struct Request {
  std::string method;
  std::string target;  // request target as received: path and query, undecoded
  std::string path;    // the target's path, percent-escapes decoded
  std::string query;   // the text after '?', undecoded ("" when none)
  std::string version = "HTTP/1.1";
  Headers headers;
  std::string body;         // empty when the request carried none
  std::string remote_addr;  // peer address, IPv4 in dotted form

  // Value of the first header of that name, "" when absent.
  std::string get_header_value(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Appends to out up to length bytes of the body starting at offset. Called
// repeatedly until the announced length is sent; false ends the answer (the
// connection is closed, as the length can no longer be met).
using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, std::string& out)>;

// The answer being built.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A streamed body: content_length bytes from provider; body is then unused.
  ContentProvider provider;
  std::size_t content_length = 0;

  // Sets the header, replacing every earlier value of that name.
  void set_header(const std::string& name, std::string value);
  std::string get_header_value(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // Body and its content type; an empty type leaves the answer without one.
  void set_content(std::string text, const std::string& content_type);
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// What a failing handler leaves behind: the message for people and the
// underlying error. The status travels on the context.
struct RecordedError {
  std::string msg;
  velk::Error err;
};

class Context {
 public:
  Context(const router::Request& req, router::Response& res) : req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const router::Request& Request() const { return req_; }
  router::Response& Response() { return res_; }

  // Value of a :name path segment ("" when absent).
  std::string Param(const std::string& name) const;
  void SetParams(std::map<std::string, std::string> params) { params_ = std::move(params); }

  // Status so far: 200 unless something set another.
  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  // Whether an answer has been written (status and body settled).
  bool Written() const { return written_; }

  // Writes a JSON answer (see Marshal for the form).
  template <class J>
  void JSON(int status, const J& body);
  // Writes an answer with the given body and content type.
  void Data(int status, const std::string& content_type, std::string body);
  // Writes an answer whose body a provider streams (large files).
  void Stream(int status, const std::string& content_type, std::size_t length, ContentProvider provider);
  // Writes the status with no body.
  void WriteHeader(int status);

  // Records a failure: sets the status and keeps msg and err for LogErrors;
  // writes nothing.
  void Error(int status, std::string msg, velk::Error err);
  const std::vector<RecordedError>& Errors() const { return errors_; }

  // The chain: Next runs the remaining handlers; Abort keeps the remaining
  // ones from running.
  void SetChain(const HandlersChain* chain) {
    chain_ = chain;
    index_ = -1;
  }
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  template <class J>
  void AbortWithJSON(int status, const J& body) {
    Abort();
    JSON(status, body);
  }
  void AbortWithStatus(int status) {
    Abort();
    WriteHeader(status);
  }

  // Clears what was written so far (Recovery answers over a partial answer).
  void ResetAnswer();

 private:
  const router::Request& req_;
  router::Response& res_;
  std::map<std::string, std::string> params_;
  int status_ = 200;
  bool written_ = false;
  std::vector<RecordedError> errors_;
  const HandlersChain* chain_ = nullptr;
  long index_ = -1;
  bool aborted_ = false;
};

// JSON text as every answer writes it: compact, no trailing line feed,
// members of nlohmann::json objects sorted by name (envelopes), of
// nlohmann::ordered_json in insertion order (records); '<', '>', '&',
// U+2028 and U+2029 inside texts escaped; invalid UTF-8 replaced by U+FFFD.
std::string Marshal(const nlohmann::json& j);
std::string Marshal(const nlohmann::ordered_json& j);

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

// {"msg": msg}
nlohmann::json Msg(const std::string& msg);
// {"error": err, "msg": msg}
nlohmann::json ErrorEnvelope(const std::string& msg, const std::string& err);

// The request head as received, without body: request line, Host, the other
// headers sorted by name, CRLF line ends, an empty line. X-Token is left out.
std::string DumpRequest(const Request& req);

template <class J>
void Context::JSON(int status, const J& body) {
  Data(status, kJSONContentType, Marshal(body));
}

}  // namespace router
