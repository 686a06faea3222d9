/*
 * Parses a vault answer once with nlohmann::json and accepts only an object or null. It then
 * copies string members into a scratch map, and that map reaches *out only after every member has
 * passed, so a failure never half-fills the caller's map. Parse errors lose the library's
 * bracketed prefix.
 */
#include "api/json_decode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace api::internal {

namespace {

using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The text of a parse failure, without the library's bracketed code.
std::string ParseErrorText(std::string_view body, const std::exception& e) {
  // An empty or all-whitespace body, such as "" or " \n", gets this fixed text instead of the
  // library's message.
  if (std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); })) {
    return "unexpected end of JSON input";
  }
  std::string w = e.what();
  // "[json.exception.X] rest" becomes "rest"; a message without that prefix is returned whole.
  std::size_t close = w.find("] ");
  return w.starts_with("[json.exception.") && close != std::string::npos ? w.substr(close + 2) : w;
}

velk::Result<json> ParseObject(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return velk::Error(ParseErrorText(body, e));
  }
  // A JSON null passes here, so a body of "null" decodes to no members and no error.
  if (!doc.is_object() && !doc.is_null()) {
    return velk::Error(std::string("json: cannot decode ") + doc.type_name() + " into an object");
  }
  return doc;
}

velk::Error NotAString(const std::string& key, const json& v) {
  return velk::Error(std::string("json: cannot decode ") + v.type_name() + " into string member \"" + key + "\"");
}

}  // namespace

velk::Status DecodeStringMembers(std::string_view body, const std::vector<std::string>& fields,
                                 std::map<std::string, std::string>* out) {
  auto doc = ParseObject(body);
  if (!doc.ok()) return doc.error();
  std::map<std::string, std::string> found;
  if (doc->is_object()) {
    for (const auto& [key, v] : doc->items()) {
      std::string lk = Lower(key);
      // Matching ignores case but stores under the caller's spelling, so members "RFC" and "rfc"
      // both land under "rfc", and the one items() yields later wins.
      auto f = std::find_if(fields.begin(), fields.end(), [&](const std::string& n) { return Lower(n) == lk; });
      if (f == fields.end() || v.is_null()) continue;
      if (!v.is_string()) return NotAString(key, v);
      found[*f] = v.get<std::string>();
    }
  }
  // This merges rather than replaces: keys already in *out that were not found here keep their
  // values.
  for (auto& [k, v] : found) (*out)[k] = std::move(v);
  return velk::Status::Ok();
}

velk::Status DecodeStringObject(std::string_view body, std::map<std::string, std::string>* out) {
  auto doc = ParseObject(body);
  if (!doc.ok()) return doc.error();
  // Unlike DecodeStringMembers, *out is replaced whole below, so entries it held before are
  // dropped.
  std::map<std::string, std::string> found;
  if (doc->is_object()) {
    for (const auto& [key, v] : doc->items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) return NotAString(key, v);
      found[key] = v.get<std::string>();
    }
  }
  *out = std::move(found);
  return velk::Status::Ok();
}

}  // namespace api::internal
