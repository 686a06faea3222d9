/*
 * Implements the request context and the helpers the router's handlers share. Header lookups fold
 * ASCII case through CaseInsensitiveLess, so the Headers multimap finds "x-token" under "X-Token".
 * Context writes answers into the Response it borrows and keeps its own status and written flag,
 * and it runs the handler chain by index until the chain ends or is aborted. Marshal produces the
 * JSON text every answer carries, and DumpRequest renders a request head for logging with the
 * token left out.
 */
#include "router/context.h"

#include <algorithm>
#include <cctype>

namespace router {

namespace {

// Bytes are compared after tolower; on an equal prefix the shorter string sorts first, so "HOST"
// equals "host" and "Host" sorts before "Hosts".
int CompareFold(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string FirstValue(const Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const { return CompareFold(a, b) < 0; }

std::string Request::get_header_value(const std::string& name) const { return FirstValue(headers, name); }
bool Request::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

void Response::set_header(const std::string& name, std::string value) {
  // erase removes every value whose name matches in any case, so set_header("content-type", …)
  // also replaces an earlier "Content-Type".
  headers.erase(name);
  headers.emplace(name, std::move(value));
}
std::string Response::get_header_value(const std::string& name) const { return FirstValue(headers, name); }
bool Response::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

void Response::set_content(std::string text, const std::string& content_type) {
  body = std::move(text);
  // Clearing provider and content_length turns an answer that was streamed back into a plain body.
  provider = nullptr;
  content_length = 0;
  // An empty type means none of ours (a relayed vault answer): no header.
  if (content_type.empty()) {
    headers.erase("Content-Type");
  } else {
    set_header("Content-Type", content_type);
  }
}

std::string Context::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void Context::Data(int status, const std::string& content_type, std::string body) {
  status_ = status;
  written_ = true;
  res_.status = status;
  res_.set_content(std::move(body), content_type);
}

void Context::Stream(int status, const std::string& content_type, std::size_t length, ContentProvider provider) {
  status_ = status;
  written_ = true;
  res_.status = status;
  res_.body.clear();
  res_.set_header("Content-Type", content_type);
  res_.content_length = length;
  res_.provider = std::move(provider);
}

// Body and headers stay as they were; only the status changes.
void Context::WriteHeader(int status) {
  status_ = status;
  written_ = true;
  res_.status = status;
}

// written_ stays false, so something later in the chain still has to write the answer.
void Context::Error(int status, std::string msg, velk::Error err) {
  status_ = status;
  errors_.push_back(RecordedError{std::move(msg), std::move(err)});
}

// SetChain leaves index_ at -1, so the first call runs handler 0. With chain [A, B], if A calls
// Next, the inner call runs B and leaves index_ at 2; the outer loop then raises it to 3 and
// exits, so no handler runs twice. Abort is checked before each handler.
void Context::Next() {
  ++index_;
  while (chain_ != nullptr && !aborted_ && index_ < static_cast<long>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// Status and every header except Content-Type are kept, so headers set earlier in the chain
// survive the new answer.
void Context::ResetAnswer() {
  written_ = false;
  res_.body.clear();
  res_.content_length = 0;
  res_.provider = nullptr;
  res_.headers.erase("Content-Type");
}

namespace {

template <class J>
std::string MarshalImpl(const J& j) {
  // An indent of -1 gives compact text; the replace handler substitutes U+FFFD for invalid UTF-8
  // instead of throwing.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These bytes only ever occur inside JSON texts, so a plain scan is exact.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

// Header names as a Go-style canonical MIME key: "x-token" -> "X-Token".
std::string Canonical(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (c == ' ') return name;  // not a token: leave it as received
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A letter is upper-cased at the start and after each '-': "content-type" becomes
    // "Content-Type", and "x--y" becomes "X--Y".
    upper = c == '-';
  }
  return out;
}

bool IEquals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string Marshal(const nlohmann::json& j) { return MarshalImpl(j); }
std::string Marshal(const nlohmann::ordered_json& j) { return MarshalImpl(j); }

nlohmann::json Msg(const std::string& msg) { return nlohmann::json{{"msg", msg}}; }

nlohmann::json ErrorEnvelope(const std::string& msg, const std::string& err) {
  return nlohmann::json{{"error", err}, {"msg", msg}};
}

std::string DumpRequest(const Request& req) {
  // The raw target, with its query, is preferred over the decoded path.
  std::string target = req.target.empty() ? req.path : req.target;
  std::string out = req.method + " " + target + " " + req.version + "\r\n";
  out += "Host: " + req.get_header_value("Host") + "\r\n";
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    if (IEquals(name, "Host") || IEquals(name, "X-Token")) continue;
    headers.emplace_back(Canonical(name), value);
  }
  // The sort compares canonical names in byte order; being stable, it keeps repeated headers in
  // the order the map held them.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace router
