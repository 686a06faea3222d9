/*
 * Announces archives to the vault and uploads them with the tus requests, resuming where the vault
 * left off. CreateRespaldoInformacion hashes the archive (or checks a given hash), sends the
 * creation and saves the upload URL in the store under the archive's fingerprint.
 * UploadRespaldoInformacion later computes that fingerprint again, looks the URL up, asks the
 * vault for its offset and sends chunks from there through SendChunks, retrying whole attempts
 * after the wait from the shared settings. The two calls share state only through the store, so
 * the file must keep its name, size and modification time between them. ProgressQueue carries one
 * report per confirmed chunk to a consumer.
 */
#include "api/upload.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/store.h"
#include "api/tus.h"
#include "api/url.h"
#include "app/logger.h"
#include "common/u8path.h"
#include "platform/platform.h"

namespace api {

namespace fs = std::filesystem;

// ---- progress queue ----

void ProgressQueue::Put(const UploadProgress& p) {
  std::unique_lock<std::mutex> lock(mu_);
  // Put blocks while capacity_ reports are queued; with the default capacity of 1 each report
  // waits until the one before it has been taken.
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  // Close may come during the wait; the report is then dropped instead of queued.
  if (closed_) return;
  items_.push_back(p);
  cv_.notify_all();
}

std::optional<UploadProgress> ProgressQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // After Close, Take still hands out the reports already queued and gives nullopt only once none
  // are left.
  if (items_.empty()) return std::nullopt;
  UploadProgress p = items_.front();
  items_.pop_front();
  // Wakes any Put waiting for room; notify_all because producers and consumers wait on the same
  // condition variable.
  cv_.notify_all();
  return p;
}

void ProgressQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- settings ----

namespace {
std::mutex settingsMu;
UploadSettings settings;  // guarded by settingsMu
}  // namespace

UploadSettings GetUploadSettings() {
  std::lock_guard<std::mutex> lock(settingsMu);
  // Returns a copy, so callers read retryWait without holding the lock.
  return settings;
}

void SetUploadSettings(const UploadSettings& s) {
  std::lock_guard<std::mutex> lock(settingsMu);
  settings = s;
}

// ---- helpers ----

namespace {

std::string CollectionURL(const std::string& idTrevla) {
  return BaseURL() + "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada";
}

// An errno value read through the generic category gives the standard message text, e.g. for
// ENOENT.
std::string SysError(int err) { return std::error_code(err, std::generic_category()).message(); }

// The archive opened for reading, with its path for error texts.
struct Archive {
  fs::path path;
  std::ifstream in;
};

velk::Result<std::unique_ptr<Archive>> OpenArchive(const fs::path& p) {
  auto a = std::make_unique<Archive>();
  a->path = p;
  // errno is cleared so an older value is not reported; if opening sets none, ENOENT is used.
  errno = 0;
  a->in.open(p, std::ios::binary);
  if (!a->in.is_open()) return velk::Error("open " + velk::U8String(p) + ": " + SysError(errno != 0 ? errno : ENOENT));
  return a;
}

// Reads exactly n bytes at offset into buf.
velk::Status ReadAt(Archive& a, std::int64_t offset, char* buf, std::size_t n) {
  // clear() resets the end-of-file and fail bits left by the hash pass or an earlier chunk; while
  // they are set, seekg and read do nothing.
  a.in.clear();
  a.in.seekg(offset);
  a.in.read(buf, static_cast<std::streamsize>(n));
  // A short read, e.g. of a file that got shorter after Describe measured it, stops the attempt
  // instead of sending a partial chunk.
  if (static_cast<std::size_t>(a.in.gcount()) != n) {
    return velk::Error("read " + velk::U8String(a.path) + ": unexpected end of file");
  }
  return velk::Status::Ok();
}

velk::Result<std::string> Sha256Hex(Archive& a) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
  constexpr std::size_t kBuf = 1 << 20;
  std::vector<char> buf(kBuf);
  a.in.clear();
  a.in.seekg(0);
  // The loop ends when a read reaches end of file or fails; the last partial block is still hashed
  // because gcount counts it.
  while (a.in) {
    a.in.read(buf.data(), kBuf);
    std::streamsize got = a.in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got));
  }
  // Only bad() is a read error; end of file and the fail bit set with it end every complete pass.
  if (a.in.bad()) return velk::Error("read " + velk::U8String(a.path) + ": " + SysError(errno != 0 ? errno : EIO));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // Two lower-case hex digits per byte give the 64 characters that CheckedSha256Hex demands of a
  // checksum handed in by the caller.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A checksum handed in by the caller, as the vault expects it.
velk::Result<std::string> CheckedSha256Hex(const std::string& hex) {
  // Upper-case digits are refused even though they name the same digest.
  bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!ok) return velk::Error("invalid SHA-256 \"" + hex + "\": not 64 lower-case hexadecimal digits");
  return hex;
}

// What the upload knows about its archive from the file system.
struct Described {
  std::string name;
  std::int64_t size = 0;
  std::string fingerprint;
};

velk::Result<Described> Describe(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return velk::Error("stat " + velk::U8String(p) + ": " + ec.message());
  // UploadFingerprint stats the file again and takes its modification time too; Described keeps
  // both results together.
  auto fp = UploadFingerprint(p);
  if (!fp.ok()) return fp.error();
  return Described{velk::U8String(p.filename()), static_cast<std::int64_t>(size), std::move(*fp)};
}

std::vector<HttpHeader> KeyHeader(const std::string& apiKey) { return {{"X-ApiKey", apiKey}}; }

// One attempt: chunks from offset until the archive's end. Returns the
// offset reached on success; the attempt's error otherwise, with *offset
// left at the last offset the vault confirmed.
velk::Status SendChunks(Archive& a, const std::string& uploadURL, const std::string& apiKey, std::int64_t size,
                        std::int64_t* offset, std::vector<char>& buf, ProgressQueue& progress) {
  while (*offset < size) {
    // For a 10 MiB archive the chunks are 4, 4 and 2 MiB at offsets 0, 4 MiB and 8 MiB; buf holds
    // kChunkSize or the whole archive, whichever is smaller, so n always fits.
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, size - *offset));
    if (auto st = ReadAt(a, *offset, buf.data(), n); !st.ok()) return st;
    auto next = tus::Patch(uploadURL, KeyHeader(apiKey), *offset, std::string_view(buf.data(), n));
    if (!next.ok()) return next.error();
    // A vault may keep fewer bytes than it was sent, but it must keep some
    // and no more than it got; anything else would loop or skip bytes.
    if (*next <= *offset || *next > *offset + static_cast<std::int64_t>(n)) {
      return velk::Error(tus::kErrOffsetMismatch);
    }
    *offset = *next;
    // Reported only after the offset has moved; Put may block here until the consumer takes the
    // previous report.
    progress.Put(UploadProgress(*offset, size));
  }
  return velk::Status::Ok();
}

velk::Result<std::int64_t> QueryOffset(const std::string& uploadURL, const std::string& apiKey, std::int64_t size) {
  auto off = tus::Offset(uploadURL, KeyHeader(apiKey));
  if (!off.ok()) return off.error();
  // A negative offset, or one beyond the archive's size, would make SendChunks read outside the
  // file.
  if (*off < 0 || *off > size) return velk::Error(tus::kErrOffsetMismatch);
  return *off;
}

}  // namespace

// ---- fingerprint ----

velk::Result<std::string> UploadFingerprint(const fs::path& filePath) {
  std::error_code ec;
  auto size = fs::file_size(filePath, ec);
  if (ec) return velk::Error("stat " + velk::U8String(filePath) + ": " + ec.message());
  auto mtime = fs::last_write_time(filePath, ec);
  if (ec) return velk::Error("stat " + velk::U8String(filePath) + ": " + ec.message());
  auto sys = std::chrono::file_clock::to_sys(mtime);
  // The time is split into whole seconds, which are formatted in local time, and the nanoseconds
  // that remain.
  auto secs = std::chrono::floor<std::chrono::seconds>(sys);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sys - secs).count();
  const auto t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm = platform::LocalTime(t);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string fraction;
  // 120000000 ns formats as ".120000000" and then loses its trailing zeros to ".12"; a time on a
  // whole second gets no fraction.
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  // The same unchanged file gives the same text in any process, which is how a later upload finds
  // the store entry; a change of name, size or modification time gives a new key.
  return fmt::format("{}-{}-{}{} {}", velk::U8String(filePath.filename()), size, when, fraction,
                     platform::ZoneOf(tm, t));
}

// ---- operations ----

velk::Result<std::string> CreateRespaldoInformacion(const std::string& apiKey, const std::string& idTrevla,
                                                    const fs::path& filePath, const std::string& password,
                                                    const std::optional<std::string>& sha256Hex) {
  auto archive = OpenArchive(filePath);
  if (!archive.ok()) return velk::Error::Wrap("Failed to open file", archive.error());
  // A checksum handed in is only checked for its form; it is never compared with the file.
  velk::Result<std::string> digest = sha256Hex ? CheckedSha256Hex(*sha256Hex) : Sha256Hex(**archive);
  if (!digest.ok()) return velk::Error::Wrap("Failed to calculate hash", digest.error());
  // Opened before the creation request, so a store that cannot be opened stops the call before the
  // vault is contacted.
  if (auto st = createStore(); !st.ok()) return st.error();

  std::string collection = CollectionURL(idTrevla);
  // An idTrevla holding blanks, control characters or a stray '%' makes the collection URL
  // unparsable, and the call stops before any request.
  if (!ParseUrl(collection)) {
    return velk::Error::Wrap("Failed to create client", velk::Error(tus::kErrUrlNotRecognized));
  }
  // Checksum and password go with the creation only; offset queries and PATCHes later carry just
  // the API key from KeyHeader.
  std::vector<HttpHeader> headers{{"X-ApiKey", apiKey}, {"X-Checksum", *digest}, {"X-Password", password}};

  auto described = Describe(filePath);
  if (!described.ok()) return velk::Error::Wrap("Failed to create upload", described.error());
  std::string metadata =
      tus::EncodeMetadata({{"filename", described->name}, {"apikey", apiKey}, {"idrespaldo", idTrevla}});

  auto url = tus::Create(collection, std::move(headers), described->size, metadata);
  if (!url.ok()) return velk::Error::Wrap("Failed to create upload", url.error());
  // A URL whose last segment is empty (".../informacion-resguardada/") names
  // no upload: the run would record an upload it can never resume or mark.
  std::string uuid = GetUUIDFromURL(*url);
  if (uuid.empty()) {
    return velk::Error::Wrap("Failed to create upload", velk::Error("no upload identifier in \"" + *url + "\""));
  }
  // Without its entry the upload could never be resumed, so a failed write
  // fails the creation rather than the upload later.
  if (auto st = internal::StorePut(described->fingerprint, *url); !st.ok()) {
    return velk::Error::Wrap("Failed to create upload", st.error());
  }
  // This identifier is what SetErrorRespaldoInformacion takes to mark the upload.
  return uuid;
}

velk::Status UploadRespaldoInformacion(const std::string& apiKey, const std::string& nombreRespaldo,
                                       const std::string& idTrevla, const fs::path& filePath, int attemps,
                                       ProgressQueue& uploadProgress) {
  (void)idTrevla;  // the upload URL comes from the store
  auto archive = OpenArchive(filePath);
  if (!archive.ok()) return velk::Error::Wrap("Failed to open file", archive.error());
  if (auto st = createStore(); !st.ok()) return st.error();

  auto described = Describe(filePath);
  if (!described.ok()) return velk::Error::Wrap("Failed to create upload", described.error());
  const std::int64_t size = described->size;

  auto stored = internal::StoreGet(described->fingerprint);
  // A missing entry, from a file changed since its creation or never announced, is "upload not
  // found.".
  if (!stored.ok()) return velk::Error::Wrap("Failer to creade uploader", stored.error());
  if (!stored->has_value()) {
    return velk::Error::Wrap("Failer to creade uploader", velk::Error(tus::kErrUploadNotFound));
  }
  const std::string uploadURL = **stored;
  // A failure of this first query ends the call at once, outside the retry loop.
  auto first = QueryOffset(uploadURL, apiKey, size);
  if (!first.ok()) return velk::Error::Wrap("Failer to creade uploader", first.error());
  std::int64_t offset = *first;

  if (attemps < 1) attemps = 1;
  // Allocated once and reused by every attempt; an empty archive gets an empty buffer, and
  // SendChunks, whose loop never runs, succeeds at once.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, size)));
  velk::Status last;
  for (int attempt = 1; attempt <= attemps; ++attempt) {
    app::LoggerInfo().Printf("Subiendo respaldo {}, Intento {} de {}. Archivo {}\n", nombreRespaldo, attempt, attemps,
                             velk::U8String(filePath));
    // Reset so the error of the previous attempt does not skip this one's chunks.
    last = velk::Status::Ok();
    if (attempt > 1) {
      // The previous attempt may have ended after the vault stored a chunk
      // but before its answer arrived; its offset is the only truth.
      auto again = QueryOffset(uploadURL, apiKey, size);
      if (again.ok()) {
        offset = *again;
      } else {
        // A failed query again counts as this attempt's failure: no chunks are sent, and it is
        // logged and waited on.
        last = again.error();
      }
    }
    if (last.ok()) last = SendChunks(**archive, uploadURL, apiKey, size, &offset, buf, uploadProgress);
    if (last.ok()) return velk::Status::Ok();
    app::LoggerError().Printf("Falla al subir respaldo {}, archivo {}: {}\n", nombreRespaldo, velk::U8String(filePath),
                              last.error().Text());
    // The wait also follows the last failed attempt, before its error is returned.
    std::this_thread::sleep_for(GetUploadSettings().retryWait);
  }
  return last;
}

RestResult SetErrorRespaldoInformacion(const std::string& apikey, const std::string& idTrevla, const std::string& uuid,
                                       const std::string& errorMsg) {
  nlohmann::ordered_json j;
  j["estatus"] = 3;
  j["errormsg"] = errorMsg;
  // The replace handler puts a replacement character for invalid UTF-8 in errorMsg instead of
  // throwing.
  std::string body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string url = BaseURL() + "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/" + uuid;
  HttpResult r = HttpDo(HttpRequest{"PUT", url, {{"X-Apikey", apikey}}, body});
  // Body and status are kept even when an error is also set.
  RestResult out{std::move(r.response.body), r.response.status, velk::Status::Ok()};
  if (!r.err.ok()) {
    // No answer at all: the request failed. An answer cut short: its body
    // could not be read.
    if (r.response.status == 0) {
      out.statusCode = 0;
      out.err = velk::Error::Wrap("Failed to do request", r.err.error());
    } else {
      out.err = velk::Error::Wrap("Failes to read body", r.err.error());
    }
  }
  return out;
}

std::string GetUUIDFromURL(const std::string& urlRespaldoInformacion) {
  auto u = ParseUrl(urlRespaldoInformacion);
  if (!u) return "";
  std::size_t slash = u->path.rfind('/');
  // Escapes in the last segment are decoded before it is cut.
  std::string last = PercentDecode(slash == std::string::npos ? u->path : u->path.substr(slash + 1));
  // A segment longer than 32 characters yields its first 32, a shorter one all of it; a URL ending
  // in '/' gives "", which CreateRespaldoInformacion refuses.
  return last.substr(0, 32);
}

}  // namespace api
