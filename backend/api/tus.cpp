/*
 * Sends the three tus requests an upload needs (creation, offset query and chunk PATCH) through
 * HttpDo and turns each answer's status into a result or one of the header's protocol errors. Each
 * request starts from the caller's headers, appends "Tus-Resumable" and then its own protocol
 * headers. The "Location" of a creation is resolved against the collection URL by ResolveLocation,
 * and both offset answers go through ParseOffset, so every URL and offset returned here has passed
 * one of those checks. EncodeMetadata builds the value that creation sends as "Upload-Metadata".
 */
#include "api/tus.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "api/url.h"

namespace api::tus {

velk::Error UnexpectedStatus(long status) { return velk::Error("unexpected status code: " + std::to_string(status)); }

std::string EncodeMetadata(const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string out;
  for (const auto& [key, value] : metadata) {
    // Base64 turns every 3 bytes, rounding up, into 4 characters, plus one byte for the terminator
    // EVP_EncodeBlock writes: a 5-byte value needs 4 * ((5 + 2) / 3) + 1 = 9 bytes.
    std::string b64(4 * ((value.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    // EVP_EncodeBlock returns the count without the terminator, so the string is cut to exactly
    // the encoded text, 8 characters in the example above.
    b64.resize(static_cast<std::size_t>(n));
    if (!out.empty()) out += ",";
    out += key + " " + b64;
  }
  return out;
}

velk::Result<std::string> ResolveLocation(const std::string& collectionURL, const std::string& location) {
  auto ref = ParseUrl(location);
  auto base = ParseUrl(collectionURL);
  // An empty location would resolve to the collection itself, which is
  // never an upload.
  if (location.empty() || !ref || !base) return velk::Error(kErrUrlNotRecognized);
  UrlRef target = ResolveReference(*base, *ref);
  // Every later request of the upload goes to this URL with the API key: a
  // "file:" or "ftp:" URL, or one without a host, is no upload of a vault.
  std::string scheme = target.scheme.value_or("");
  // Only this copy is lower-cased, so "HTTPS" passes the check while the returned URL keeps the
  // scheme as the vault wrote it.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || !target.authority || target.authority->empty()) {
    return velk::Error(kErrUrlNotRecognized);
  }
  return target.ToString();
}

velk::Result<std::int64_t> ParseOffset(const std::string& text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A leading '+' is accepted as decimal notation allows it.
  if (first != last && *first == '+') ++first;
  // from_chars takes no '+' and no blanks of its own, so " 12" is invalid syntax and "12 " fails
  // on the check of p below.
  auto [p, ec] = std::from_chars(first, last, v, 10);
  if (ec == std::errc::result_out_of_range) return velk::Error("parsing \"" + text + "\": value out of range");
  // An empty text or a lone '+' is invalid syntax, and p != last rejects trailing characters, so
  // "12abc" fails instead of giving 12.
  if (ec != std::errc() || p != last || first == last) return velk::Error("parsing \"" + text + "\": invalid syntax");
  return v;
}

namespace {

void AddProtocolHeaders(std::vector<HttpHeader>& headers) { headers.push_back({"Tus-Resumable", kVersion}); }

}  // namespace

velk::Result<std::string> Create(const std::string& collectionURL, std::vector<HttpHeader> headers, std::int64_t length,
                                 const std::string& metadata) {
  AddProtocolHeaders(headers);
  headers.push_back({"Upload-Length", std::to_string(length)});
  headers.push_back({"Upload-Metadata", metadata});
  // An empty body: the transport sends "Content-Length: 0".
  HttpResult r = HttpDo(HttpRequest{"POST", collectionURL, std::move(headers), std::string_view(), true});
  if (!r.err.ok()) return r.err.error();
  switch (r.response.status) {
    case 201:
      // Only a 201 reads "Location"; an empty value is refused by ResolveLocation as "url not
      // recognized".
      return ResolveLocation(collectionURL, r.response.Header("Location"));
    case 412:
      return velk::Error(kErrVersionMismatch);
    case 413:
      return velk::Error(kErrLargeUpload);
    default:
      return UnexpectedStatus(r.response.status);
  }
}

velk::Result<std::int64_t> Offset(const std::string& uploadURL, std::vector<HttpHeader> headers) {
  AddProtocolHeaders(headers);
  // Passes no body (nullopt), where Create passes an empty one.
  HttpResult r = HttpDo(HttpRequest{"HEAD", uploadURL, std::move(headers), std::nullopt});
  if (!r.err.ok()) return r.err.error();
  switch (r.response.status) {
    case 200:
      // The offset comes back as parsed; QueryOffset in upload.cpp checks it against the archive's
      // size.
      return ParseOffset(r.response.Header("Upload-Offset"));
    case 403:
    case 404:
    case 410:
      return velk::Error(kErrUploadNotFound);
    case 412:
      return velk::Error(kErrVersionMismatch);
    default:
      return UnexpectedStatus(r.response.status);
  }
}

velk::Result<std::int64_t> Patch(const std::string& uploadURL, std::vector<HttpHeader> headers, std::int64_t offset,
                                 std::string_view chunk) {
  AddProtocolHeaders(headers);
  headers.push_back({"Content-Type", "application/offset+octet-stream"});
  headers.push_back({"Upload-Offset", std::to_string(offset)});
  HttpResult r = HttpDo(HttpRequest{"PATCH", uploadURL, std::move(headers), chunk});
  if (!r.err.ok()) return r.err.error();
  switch (r.response.status) {
    case 204:
      // The new offset is returned unchecked; SendChunks compares it with the offset and length it
      // sent.
      return ParseOffset(r.response.Header("Upload-Offset"));
    case 409:
      return velk::Error(kErrOffsetMismatch);
    case 412:
      return velk::Error(kErrVersionMismatch);
    case 413:
      return velk::Error(kErrLargeUpload);
    default:
      return UnexpectedStatus(r.response.status);
  }
}

}  // namespace api::tus
