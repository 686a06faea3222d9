// The requests of the tus 1.0.0 resumable-upload protocol (core and the
// creation extension) as the agent sends them, with the outcome of each
// answer. Every request carries "Tus-Resumable: 1.0.0" and the caller's
// extra headers, and nothing else besides the transport's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "common/error.h"

namespace api::tus {

inline constexpr const char* kVersion = "1.0.0";

inline constexpr const char* kErrVersionMismatch = "protocol version mismatch.";
inline constexpr const char* kErrLargeUpload = "upload body is to large.";
inline constexpr const char* kErrOffsetMismatch = "upload offset mismatch.";
inline constexpr const char* kErrUploadNotFound = "upload not found.";
inline constexpr const char* kErrUrlNotRecognized = "url not recognized";

// "unexpected status code: N".
velk::Error UnexpectedStatus(long status);

// The "Upload-Metadata" value: each pair as the key, a blank and the
// standard Base64 (padded) of the value, joined by ",".
std::string EncodeMetadata(const std::vector<std::pair<std::string, std::string>>& metadata);

// The upload URL a "Location" names, seen from the collection URL (RFC 3986
// reference resolution, so a scheme-less or relative location works too).
// An empty location, one that is not a URL, and one that does not resolve
// to an http or https URL with a host are "url not recognized".
velk::Result<std::string> ResolveLocation(const std::string& collectionURL, const std::string& location);

// Creation: POST to collectionURL with an empty body and "Upload-Length",
// on a connection of its own (see HttpRequest::freshConnection).
// 201 gives the resolved upload URL; 412 and 413 and any other status give
// the protocol's errors; a transport failure gives its own error.
velk::Result<std::string> Create(const std::string& collectionURL, std::vector<HttpHeader> headers, std::int64_t length,
                                 const std::string& metadata);

// Offset query: HEAD to the upload URL. 200 gives "Upload-Offset" (a parse
// failure is the parser's error); 403, 404 and 410 are "upload not found.".
velk::Result<std::int64_t> Offset(const std::string& uploadURL, std::vector<HttpHeader> headers);

// One chunk: PATCH of chunk at offset. 204 gives the vault's new
// "Upload-Offset"; 409 is "upload offset mismatch.".
velk::Result<std::int64_t> Patch(const std::string& uploadURL, std::vector<HttpHeader> headers, std::int64_t offset,
                                 std::string_view chunk);

// Parses a decimal offset as sent in "Upload-Offset". Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
velk::Result<std::int64_t> ParseOffset(const std::string& text);

}  // namespace api::tus
