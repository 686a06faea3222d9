/*
 * Parses and resolves URL references for the tus client along the lines of RFC 3986. ParseUrl
 * splits a text into an optional scheme, authority, query and fragment and a path, rejecting
 * controls, blanks, broken escapes, bad schemes and bad ports. ResolveReference combines a parsed
 * reference with a parsed base, using Merge and RemoveDotSegments for relative paths, and ToString
 * joins the parts back into text. PercentDecode decodes the escapes of one piece of text.
 */
#include "api/url.h"

#include <cctype>

namespace api {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// ASCII controls and blanks are never part of a URL, nor is a '%' that does
// not start an escape. Bytes above ASCII are let through as raw UTF-8.
bool HasBadCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    // "%41" passes, while "%zz" or a "%4" at the end of the text fails.
    if (c == '%' && !(i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))) return true;
  }
  return false;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ValidAuthority(std::string_view a) {
  // Everything up to the last '@' is userinfo and is not checked.
  std::size_t at = a.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? a : a.substr(at + 1);
  std::string_view port;
  // For a bracketed IPv6 host only what follows ']' is checked: nothing, or ':' and a port.
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    if (hostport.find_first_of("[]") != std::string_view::npos) return false;
    std::size_t colon = hostport.find(':');
    // An unbracketed host's port is all that follows its first ':', so "h:1:2" fails because the
    // port "1:2" holds a ':'.
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  // An empty port, as in "h:", passes.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // "/a/b/../c" moves "/a" and "/b" to out, then "/../c" drops "/b" and leaves "/c", giving
    // "/a/c".
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment, with its leading '/', from in to out.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view seg = in.substr(0, next);
      out += seg;
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

// RFC 3986, 5.2.3.
std::string Merge(const UrlRef& base, const std::string& refPath) {
  if (base.authority && base.path.empty()) return "/" + refPath;
  std::size_t last = base.path.rfind('/');
  if (last == std::string::npos) return refPath;
  return base.path.substr(0, last + 1) + refPath;
}

}  // namespace

std::optional<UrlRef> ParseUrl(std::string_view text) {
  if (HasBadCharacters(text)) return std::nullopt;
  UrlRef u;
  std::string_view rest = text;

  // The fragment is split off first and the query second, so a '?' inside a fragment stays in it.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme ends at the first ':' that comes before any '/'.
  std::size_t colon = rest.find(':');
  std::size_t slash = rest.find('/');
  // "a/b:c" has a '/' before its ':' and stays a relative path; "mailto:x" has a scheme.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    // "1:x" or ":x" is neither a scheme nor a valid relative path.
    if (!ValidScheme(scheme)) return std::nullopt;
    u.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    if (!ValidAuthority(authority)) return std::nullopt;
    u.authority = std::string(authority);
    // "//h" leaves an empty path and "//h/p" leaves "/p".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  u.path = std::string(rest);
  return u;
}

UrlRef ResolveReference(const UrlRef& base, const UrlRef& ref) {
  UrlRef t;
  if (ref.scheme) {
    t.scheme = ref.scheme;
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = RemoveDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        // An empty reference path keeps the base's path and takes its query unless the reference
        // has one.
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = ref.path[0] == '/' ? RemoveDotSegments(ref.path) : RemoveDotSegments(Merge(base, ref.path));
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The fragment always comes from the reference, never from the base.
  t.fragment = ref.fragment;
  return t;
}

std::string UrlRef::ToString() const {
  std::string s;
  if (scheme) s += *scheme + ":";
  if (authority) s += "//" + *authority;
  // The path goes in as stored, with no escaping added.
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      // A decoded byte may be anything, including '/' or a NUL.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace api
