/*
 * Serves the web console from the gzip-compressed file table compiled into the executable. Box
 * indexes that table by normalized name when it is built. Open turns a request name into an entry,
 * inflates the entry on its first use and keeps the shared bytes under a mutex. ConsoleBox builds
 * the console's set once, and serve, used by both route handlers, answers those bytes with a
 * content type taken from the extension or, failing that, sniffed from the body.
 */
#include "router/assets.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "controllers/logs.h"

namespace router {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Keys and lookups pass through the same steps, so "\JS\App.js" and "js/app.js" meet on one key;
// only a single leading slash is dropped, so "//x" keeps one.
std::string Normalize(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (!n.empty() && n.front() == '/') n.erase(0, 1);
  return Lower(n);
}

// The extension of the last path segment, dot included ("" when none).
std::string_view Extension(std::string_view name) {
  // For "css/site.min.css" the last segment is "site.min.css" and the result ".css"; a dot in a
  // folder, as in "v1.2/app", is not counted and gives "".
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Inflates a gzip stream that must give exactly `size` bytes.
velk::Result<std::string> Inflate(const EmbeddedFile& f) {
  // z_stream counts bytes in uInt, so larger sizes are refused rather than cut short by the casts
  // below.
  if (f.size > UINT_MAX || f.original_size > UINT_MAX)
    return velk::Error("embedded file too large: " + std::string(f.name));
  std::string out(f.original_size, '\0');
  z_stream zs{};
  // A window of 15 plus 16 asks zlib to expect a gzip wrapper rather than a raw zlib stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return velk::Error("inflate " + std::string(f.name) + ": cannot start");
  zs.next_in = const_cast<Bytef*>(f.data);
  zs.avail_in = static_cast<uInt>(f.size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH into a buffer of exactly original_size: a stream that needs more room
  // stops before Z_STREAM_END, and one that ends early leaves total_out short, so both are
  // reported as corrupt.
  int rc = inflate(&zs, Z_FINISH);
  uLong produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced != f.original_size) {
    return velk::Error("inflate " + std::string(f.name) + ": corrupt embedded data");
  }
  return out;
}

}  // namespace

Box::Box(std::span<const EmbeddedFile> files) {
  // When two names normalize to the same key, emplace keeps the first and ignores the rest;
  // entries point into files, which must outlive the Box.
  for (const auto& f : files) entries_.emplace(Normalize(f.name), Entry{&f, nullptr});
}

velk::Result<std::shared_ptr<const std::string>> Box::Open(std::string_view name) const {
  std::string key = Normalize(name);
  auto it = entries_.find(key);
  // The folder fallback runs only after the exact name fails and has no extension: "" or "docs/"
  // tries "index.html" or "docs/index.html", and "docs" tries "docs/index.html".
  if (it == entries_.end() && Extension(key).empty()) {
    it = entries_.find(key.empty() || key.back() == '/' ? key + "index.html" : key + "/index.html");
  }
  if (it == entries_.end()) return velk::Error("open " + std::string(name) + ": file does not exist");
  const Entry& e = it->second;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (e.bytes) return e.bytes;
  }
  // Inflated outside the lock; when two threads race, the first stored wins.
  auto inflated = Inflate(*e.file);
  // A failure is not cached, so the next Open of that entry inflates again.
  if (!inflated.ok()) return inflated.error();
  auto bytes = std::make_shared<const std::string>(std::move(*inflated));
  std::lock_guard<std::mutex> lock(mu_);
  // A thread that lost the race drops its own copy, so every caller receives the same stored
  // pointer.
  if (!e.bytes) e.bytes = std::move(bytes);
  return e.bytes;
}

std::vector<std::string> Box::Names() const {
  std::vector<std::string> names;
  // Names come out in key order (lower-case) but keep their stored spelling.
  for (const auto& [key, e] : entries_) names.emplace_back(e.file->name);
  return names;
}

const Box& ConsoleBox() {
  static const Box box(std::span<const EmbeddedFile>(kConsoleFiles, kConsoleFileCount));
  return box;
}

void InitBox() { (void)ConsoleBox(); }

std::string MediaTypeByName(std::string_view name) {
  std::string ext = Lower(Extension(name));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "application/javascript";
  if (ext == ".png") return "image/png";
  return "";
}

namespace {

// A name with no entry is answered with 500, not 404, carrying the error text.
void serve(Context& c, std::string_view name) {
  auto bytes = ConsoleBox().Open(name);
  if (!bytes.ok()) {
    c.Data(500, kTextPlain, bytes.error().Text());
    return;
  }
  const std::string& body = **bytes;
  std::string type = MediaTypeByName(name);
  // substr clamps a body shorter than 512 bytes, so sniffing sees the whole body.
  if (type.empty()) type = controllers::SniffContentType(std::string_view(body).substr(0, 512));
  c.Data(200, type, body);
}

}  // namespace

void indexServe(Context& c) { serve(c, "index.html"); }

void boxServe(Context& c) {
  const auto& req = c.Request();
  // The raw target, query string included, exactly as received.
  serve(c, req.target.empty() ? req.path : req.target);
}

}  // namespace router
