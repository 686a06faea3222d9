// The request context shared by the middleware, the gate and the handlers:
// the request, the answer being built, the status so far, the recorded
// errors, whether the chain was stopped, and the path parameters.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace router {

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
  Context(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const httplib::Request& Request() const { return req_; }
  httplib::Response& Response() { return res_; }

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
  void Stream(int status, const std::string& content_type, size_t length, httplib::ContentProvider provider);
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
  const httplib::Request& req_;
  httplib::Response& res_;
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
std::string DumpRequest(const httplib::Request& req);

template <class J>
void Context::JSON(int status, const J& body) {
  Data(status, kJSONContentType, Marshal(body));
}

}  // namespace router
