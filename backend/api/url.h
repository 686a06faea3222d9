// URL references as RFC 3986 writes them: parsing, resolution of a reference
// against a base URL, and the pieces the upload client needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api {

// The five components of a URI reference. A component that is absent (as
// opposed to present and empty) is std::nullopt; the path is always present.
struct UrlRef {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The reference written back as text (RFC 3986, 5.3).
  std::string ToString() const;
};

// Parses an absolute URL or a relative reference. Returns nullopt for text
// that is not one: control characters or blanks, a bad percent-escape, a
// scheme with characters outside [A-Za-z0-9+.-], a colon in the first
// segment of a relative path, a port that is not digits, or an unclosed
// IPv6 bracket.
std::optional<UrlRef> ParseUrl(std::string_view text);

// The target of reference ref seen from the absolute URL base (RFC 3986,
// 5.2.2, strict form), with dot segments removed.
UrlRef ResolveReference(const UrlRef& base, const UrlRef& ref);

// Decodes %XX escapes; text is assumed well-formed (ParseUrl checks it).
std::string PercentDecode(std::string_view text);

}  // namespace api
