#include "fakevault/fake_vault.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace fakevault {

namespace {

using nlohmann::json;

constexpr const char* kPrefix = "/api/velk-bkup/v1";
// TusChecks demands this exact value in the client's Tus-Resumable header and sends it back on
// every tus answer.
constexpr const char* kTusVersion = "1.0.0";

// Compares two strings letter by letter, ignoring ASCII case. Strings of different lengths are
// unequal at once. The cast to unsigned char keeps tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The whole string must be a number. "12a", " 12" and "" give nullopt, while "-5" parses to -5, so
// each caller must reject negative values itself.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Cuts the server side of the connection whose client port is clientPort,
// so the client sees it closed in the middle of its exchange. httplib does
// not hand its sockets to handlers, so the socket is found among the
// process's descriptors by its two ends.
// clientPort 0 cuts every connection to the server.
void CutConnection(int serverPort, int clientPort) {
  // With the error_code overload, a missing or unreadable /proc/self/fd ends the loop quietly
  // instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    std::string name = entry.path().filename().string();
    // Entries whose names are not numbers are skipped, since only numbered entries name
    // descriptors.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not IPv4 sockets fail here and are skipped. The listening socket fails
    // the getpeername check below, so it is never cut.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The server port must be the local end and the client port the remote end. With clientPort 0,
    // every accepted connection on the server port matches.
    if (ntohs(local.sin_port) == serverPort && (clientPort == 0 || ntohs(peer.sin_port) == clientPort)) {
      // shutdown ends the exchange in both directions but leaves the descriptor open, so its owner
      // can still close it as usual.
      shutdown(fd, SHUT_RDWR);
      // A client port identifies a single connection, so the search stops at the first match.
      if (clientPort != 0) return;
    }
  }
}

// A canned reply, or, in the cuts list, a cut. times counts the uses left; a value of 0 or less is
// never used up, because TakeMatch only counts down positive values. The fields under kind matter
// only for the trickled and huge kinds.
struct Script {
  enum class Kind { kAnswer, kTrickle, kHuge };
  std::string method;
  std::string pathPrefix;
  int status;
  std::string body;
  int times;
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::kAnswer;
  std::size_t bytes = 0;  // kTrickle: bytes per step
  std::chrono::milliseconds every{0};
  std::uint64_t size = 0;  // kHuge: the whole body; kTrickle: the whole body, 0 for no end
  bool declareLength = false;

  // "*" matches any method. The path test is a plain prefix test, so "/respaldos" also matches
  // "/respaldos/7/...".
  bool Matches(const httplib::Request& req) const {
    return (method == "*" || method == req.method) && req.path.starts_with(pathPrefix);
  }
};

// The next match in scripts, used up by one; false when none matches.
bool TakeMatch(std::vector<Script>& scripts, const httplib::Request& req, Script* out) {
  // Scripts are searched in the order they were added, so an earlier match hides later ones for
  // the same request. A script with times 2 is erased on its second use.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->Matches(req)) {
      *out = *it;
      if (it->times > 0 && --it->times == 0) scripts.erase(it);
      return true;
    }
  }
  return false;
}

// The single fault applied to one PATCH request; Patch chooses it from the counters armed on Impl.
enum class ChunkFault { kNone, kFail, kCut, kLoseAnswer, kDelay, kStall };

struct Cuenta {
  std::string idcta, rfc, nombre;
};

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); }));
}

// The vault's state, plus the server and the thread that runs it. Everything marked as guarded
// must only be touched with mu held, because handlers run on many worker threads at once.
struct FakeVault::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request recorded, stall released, stopping
  bool stopping = false;               // guarded by mu
  std::uint64_t stallGeneration = 0;   // guarded by mu; bumped by ReleaseStalled

  std::deque<Request> requests;                            // guarded by mu
  std::size_t cleared = 0;                                 // requests dropped by ClearRequests; guarded by mu
  std::map<std::string, Cuenta> accounts;                  // by apikey; guarded by mu
  std::map<std::string, Definition> definitions;           // by id; guarded by mu
  std::map<std::string, Upload> uploads;                   // by id; guarded by mu
  std::vector<FailureMark> marks;                          // guarded by mu
  std::vector<Script> scripts;                             // guarded by mu
  std::vector<Script> cuts;                                // CutBeforeAnswer; guarded by mu
  std::int64_t nextDefinition = 1;                         // guarded by mu
  LocationStyle locationStyle = LocationStyle::kAbsolute;  // guarded by mu
  std::string idSuffix;                                    // guarded by mu
  bool keepBytes = true;                                   // guarded by mu
  // Produces the random hex digits of upload ids; it is only used from Create, which holds mu.
  std::mt19937_64 rng{std::random_device{}()};             // guarded by mu

  // Chunk faults, each with the number of chunks left; guarded by mu.
  int failStatus = 0, failLeft = 0;
  // Each counter is decremented by one for every PATCH it affects and is replaced, not added to,
  // by its setter.
  int cutLeft = 0, loseLeft = 0, stallLeft = 0, delayLeft = 0;
  std::chrono::milliseconds delay{0};
  // The texts sent back in Upload-Offset while brokenQueryLeft (for HEAD) or brokenChunkLeft (for
  // PATCH) is above zero.
  std::string brokenQuery, brokenChunk;
  int brokenQueryLeft = 0, brokenChunkLeft = 0;

  // Records the request at its arrival; returns its index.
  std::size_t Record(const httplib::Request& req) {
    // The copy is built before taking the lock, so the lock is held only for the push.
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these for itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.bodySize = req.body.size();
    r.clientPort = req.remote_port;
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
    // Indices are absolute, counted across every clear: if 3 requests were cleared and the deque
    // was empty, this request gets index 3.
    return cleared + requests.size() - 1;
  }

  // The recorded request of an index Record gave, unless it has been
  // cleared since. Caller holds mu.
  Request* At(std::size_t index) {
    // Returns null for indices from before the last clear. With cleared at 3, index 2 yields null,
    // so late updates from handlers are silently dropped.
    if (index < cleared || index - cleared >= requests.size()) return nullptr;
    return &requests[index - cleared];
  }

  void Answered(std::size_t index, int status) {
    std::lock_guard<std::mutex> lock(mu);
    if (Request* r = At(index)) r->status = status;
  }

  // Counts the bytes a streamed answer has actually written, so tests can see how far a client
  // read before it stopped.
  void AddAnswerBytes(std::size_t index, std::size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    if (Request* r = At(index)) r->answerBytes += n;
  }

  // A scripted answer for this request (recorded under index), if one
  // matches; consumes it.
  bool Scripted(const httplib::Request& req, httplib::Response& res, std::size_t index) {
    // mu is held only while the script is taken. The providers built below lock mu on their own
    // when httplib calls them during sending.
    Script sc;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!TakeMatch(scripts, req, &sc)) return false;
    }
    res.status = sc.status;
    for (const auto& [k, v] : sc.headers) res.set_header(k, v);
    switch (sc.kind) {
      case Script::Kind::kAnswer:
        // An empty body leaves the response without content, so only the status and headers are
        // sent.
        if (!sc.body.empty()) res.set_content(sc.body, "application/json");
        break;
      case Script::Kind::kTrickle: {
        // The remaining count and the first-step flag sit behind shared pointers, so every call of
        // the provider, and every copy of it, works on the same state.
        auto left = std::make_shared<std::uint64_t>(sc.size);
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/plain", [this, index, left, first, endless = sc.size == 0, bytes = sc.bytes, every = sc.every](
                              std::size_t, httplib::DataSink& sink) {
              // Once a finite body is used up, the stream is finished. An endless one (total 0)
              // runs until the client leaves or the vault stops.
              if (!endless && *left == 0) {
                sink.done();
                return true;
              }
              // Each step but the first waits before it sends.
              if (!*first) {
                std::unique_lock<std::mutex> lock(mu);
                // Every step after the first waits `every` before sending. If the wait ends
                // because the vault is stopping, returning false aborts the stream.
                if (cv.wait_for(lock, every, [&] { return stopping; })) return false;
              }
              *first = false;
              // Each step sends at most `bytes`. For example, a total of 10 sent 4 at a time goes
              // out as 4, 4 and 2, and the next call finishes the stream.
              std::size_t n = endless ? bytes : static_cast<std::size_t>(std::min<std::uint64_t>(*left, bytes));
              std::string piece(n, 't');
              // A failed write means the client went away, so the provider stops without counting
              // the bytes.
              if (!sink.write(piece.data(), piece.size())) return false;
              if (!endless) *left -= n;
              AddAnswerBytes(index, piece.size());
              return true;
            });
        break;
      }
      case Script::Kind::kHuge: {
        // One 64 KiB block of filler is reused for every write, so even a very large answer needs
        // no large buffer.
        auto block = std::make_shared<std::string>(64 * 1024, 'h');
        if (sc.declareLength) {
          // With a declared length, httplib asks for the bytes still missing and this sends at
          // most one block each time. A size of 100000 goes out as 65536, then 34464.
          res.set_content_provider(static_cast<std::size_t>(sc.size), "application/octet-stream",
                                   [this, index, block](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     std::size_t n = std::min(length, block->size());
                                     if (!sink.write(block->data(), n)) return false;
                                     AddAnswerBytes(index, n);
                                     return true;
                                   });
        } else {
          // Without a declared length, the body is chunked and ends when the remaining count
          // reaches zero; a size of 0 sends an empty body.
          auto left = std::make_shared<std::uint64_t>(sc.size);
          res.set_chunked_content_provider(
              "application/octet-stream", [this, index, block, left](std::size_t, httplib::DataSink& sink) {
                if (*left == 0) {
                  sink.done();
                  return true;
                }
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, block->size()));
                if (!sink.write(block->data(), n)) return false;
                *left -= n;
                AddAnswerBytes(index, n);
                return true;
              });
        }
        break;
      }
    }
    return true;
  }

  // Whether this request's connection is to be cut instead of answered;
  // consumes the fault.
  bool CutHere(const httplib::Request& req) {
    // Uses the cuts list with the same matching and counting as scripts; only the method, path
    // prefix and times of a cut are read.
    std::lock_guard<std::mutex> lock(mu);
    Script sc;
    return TakeMatch(cuts, req, &sc);
  }

  // Every request ends here once handled: recorded as answered, or cut.
  void Finish(const httplib::Request& req, std::size_t index, int status) {
    // The handler has already built its answer and applied its effects; cutting here, before
    // httplib sends the answer, means the client never sees it. Status 0 records that nothing was
    // answered.
    if (CutHere(req)) {
      CutConnection(port, req.remote_port);
      status = 0;
    }
    Answered(index, status);
  }

  // The account of a key, if known. Caller holds mu.
  const Cuenta* AccountOf(const std::string& key) const {
    auto it = accounts.find(key);
    return it == accounts.end() ? nullptr : &it->second;
  }

  // Sets the status and sends the JSON with an application/json content type.
  static void Json(httplib::Response& res, int status, const json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  }

  // 32 random hex digits followed by the configured suffix. Callers must hold mu because of rng.
  std::string NewUploadId() {
    std::string id;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) id += hex[rng() % 16];
    return id + idSuffix;
  }

  std::string LocationFor(const std::string& respaldo, const std::string& id) const {
    std::string path = std::string(kPrefix) + "/respaldos/" + respaldo + "/informacion-resguardada/" + id;
    switch (locationStyle) {
      case LocationStyle::kAbsolute:
        return "http://127.0.0.1:" + std::to_string(port) + path;
      case LocationStyle::kNoScheme:
        return "//127.0.0.1:" + std::to_string(port) + path;
      case LocationStyle::kAbsolutePath:
        return path;
      case LocationStyle::kRelative:
        return "informacion-resguardada/" + id;
      case LocationStyle::kTrailingSlash:
        return "http://127.0.0.1:" + std::to_string(port) + path + "/";
    }
    // Reached only by a value outside the enumerators handled above.
    return path;
  }

  // ---- handlers ----

  void ValidateApikey(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails
    // is_object. Any missing key, wrong type or unknown key then answers 401.
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mu);
    const Cuenta* c = body.is_object() && body.contains("apikey") && body["apikey"].is_string()
                          ? AccountOf(body["apikey"].get<std::string>())
                          : nullptr;
    if (c == nullptr) return Json(res, 401, {{"message", "apikey invalida"}});
    Json(res, 200, {{"idcta", c->idcta}, {"rfc", c->rfc}, {"nombre", c->nombre}, {"activa", true}});
  }

  // Validates a definition body; fills d's fields.
  static bool ReadDefinition(const std::string& text, Definition& d) {
    // All three fields must be present with the right types. The checks run before any assignment,
    // so d is left untouched when the function returns false.
    json b = json::parse(text, nullptr, false);
    if (!b.is_object() || !b.contains("nombre") || !b["nombre"].is_string() || !b.contains("frecuencia") ||
        !b["frecuencia"].is_number_integer() || !b.contains("limitearchivos") ||
        !b["limitearchivos"].is_number_integer()) {
      return false;
    }
    d.nombre = b["nombre"];
    d.frecuencia = b["frecuencia"];
    d.limitearchivos = b["limitearchivos"];
    return true;
  }

  // mu is held for the whole handler. The id comes from the same counter as AddDefinition, so ids
  // are unique across both paths.
  void AddRespaldo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    std::string key = req.get_header_value("X-Apikey");
    if (AccountOf(key) == nullptr) return Json(res, 401, {{"message", "apikey invalida"}});
    Definition d;
    if (!ReadDefinition(req.body, d)) return Json(res, 400, {{"message", "cuerpo invalido"}});
    d.id = std::to_string(nextDefinition++);
    d.apikey = key;
    definitions[d.id] = d;
    Json(res, 201, {{"id", d.id}, {"nombre", d.nombre}});
  }

  void UpdateOrDeleteRespaldo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    std::string key = req.get_header_value("X-Apikey");
    if (AccountOf(key) == nullptr) return Json(res, 401, {{"message", "apikey invalida"}});
    auto it = definitions.find(req.matches[1]);
    // A definition owned by another key answers 404, exactly like one that does not exist.
    if (it == definitions.end() || it->second.apikey != key) return Json(res, 404, {{"message", "no encontrado"}});
    if (req.method == "DELETE") {
      definitions.erase(it);
      return Json(res, 200, {{"message", "eliminado"}});
    }
    // The update works on a copy that keeps the stored id and apikey. It is written back only once
    // the body has passed validation.
    Definition d = it->second;
    if (!ReadDefinition(req.body, d)) return Json(res, 400, {{"message", "cuerpo invalido"}});
    it->second = d;
    Json(res, 200, {{"message", "actualizado"}});
  }

  void MarkFailure(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    std::string key = req.get_header_value("X-Apikey");
    // The mark is stored before any check, so FailureMarks also lists calls that are then
    // rejected.
    marks.push_back(FailureMark{req.matches[1], req.matches[2], key, req.body});
    if (AccountOf(key) == nullptr) return Json(res, 401, {{"message", "apikey invalida"}});
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_object() || !b.contains("estatus") || !b["estatus"].is_number_integer() || !b.contains("errormsg") ||
        !b["errormsg"].is_string()) {
      return Json(res, 400, {{"message", "cuerpo invalido"}});
    }
    // The upload must exist and belong to the respaldo named in the path. The route accepts an
    // empty upload id, which ends up here as 404.
    auto up = uploads.find(req.matches[2]);
    if (up == uploads.end() || up->second.respaldoId != req.matches[1]) {
      return Json(res, 404, {{"message", "no encontrado"}});
    }
    Json(res, 200, {{"message", "actualizado"}});
  }

  // tus: common checks. Caller holds mu. Returns false after answering.
  bool TusChecks(const httplib::Request& req, httplib::Response& res) {
    // Tus-Resumable is set before the checks, so it goes out on 412 and 401 answers too. A version
    // mismatch also advertises the one supported version in Tus-Version.
    res.set_header("Tus-Resumable", kTusVersion);
    if (req.get_header_value("Tus-Resumable") != kTusVersion) {
      res.set_header("Tus-Version", kTusVersion);
      res.status = 412;
      return false;
    }
    if (AccountOf(req.get_header_value("X-ApiKey")) == nullptr) {
      res.status = 401;
      return false;
    }
    return true;
  }

  // mu is held throughout. The checks run in order: tus, then definition (404 if it is missing or
  // owned by another key), then Upload-Length. Upload-Length must be a non-negative integer and
  // the body must be empty; otherwise the answer is 400. A length of "0" is accepted.
  void Create(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (!TusChecks(req, res)) return;
    std::string respaldo = req.matches[1];
    auto def = definitions.find(respaldo);
    if (def == definitions.end() || def->second.apikey != req.get_header_value("X-ApiKey")) {
      res.status = 404;
      return;
    }
    auto length = ParseInt(req.get_header_value("Upload-Length"));
    if (!length || *length < 0 || !req.body.empty()) {
      res.status = 400;
      return;
    }
    Upload u;
    u.id = NewUploadId();
    u.respaldoId = respaldo;
    u.length = *length;
    u.metadata = req.get_header_value("Upload-Metadata");
    u.checksum = req.get_header_value("X-Checksum");
    u.password = req.get_header_value("X-Password");
    u.apikey = req.get_header_value("X-ApiKey");
    // Location is built with the style set at this moment; the upload is stored only once every
    // check has passed.
    res.set_header("Location", LocationFor(respaldo, u.id));
    uploads[u.id] = u;
    res.status = 201;
  }

  // Caller holds mu.
  Upload* FindUpload(const httplib::Request& req) {
    auto it = uploads.find(req.matches[2]);
    if (it == uploads.end() || it->second.respaldoId != req.matches[1]) return nullptr;
    return &it->second;
  }

  // The "Upload-Offset" to answer, broken on demand. Caller holds mu.
  static std::string OffsetText(const Upload& u, std::string& broken, int& left) {
    if (left > 0) {
      --left;
      return broken;
    }
    return std::to_string(u.offset);
  }

  // Unlike a 200 GET, it answers 404 when the upload is missing or belongs to another respaldo.
  // Cache-Control: no-store is sent with the offset.
  void Head(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    if (!TusChecks(req, res)) return;
    Upload* u = FindUpload(req);
    if (u == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Upload-Offset", OffsetText(*u, brokenQuery, brokenQueryLeft));
    res.set_header("Upload-Length", std::to_string(u->length));
    res.set_header("Cache-Control", "no-store");
    res.status = 200;
  }

  // Returns the status answered (0: none).
  int Patch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
            std::size_t index) {
    // At most one fault applies to each chunk, in this priority: fail, cut, lose, stall, delay. A
    // counter is used up as soon as the chunk arrives, even if the chunk is later rejected. With
    // one armed fail and one armed cut, the first PATCH fails and the second is cut.
    ChunkFault fault = ChunkFault::kNone;
    std::chrono::milliseconds wait{0};
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (failLeft > 0) {
        --failLeft;
        fault = ChunkFault::kFail;
      } else if (cutLeft > 0) {
        --cutLeft;
        fault = ChunkFault::kCut;
      } else if (loseLeft > 0) {
        --loseLeft;
        fault = ChunkFault::kLoseAnswer;
      } else if (stallLeft > 0) {
        --stallLeft;
        fault = ChunkFault::kStall;
        // The current generation is saved so that only a ReleaseStalled called after this chunk
        // arrived can free it; earlier releases do not count.
        generation = stallGeneration;
      } else if (delayLeft > 0) {
        --delayLeft;
        fault = ChunkFault::kDelay;
        wait = delay;
      }
    }
    // A missing or unreadable Content-Length counts as 0. The cut fault then fires on the first
    // piece received, since any count is at least 0 / 2.
    std::size_t declared = static_cast<std::size_t>(ParseInt(req.get_header_value("Content-Length")).value_or(0));
    bool keep = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      // keepBytes is read once, so a change during the upload does not split one chunk.
      keep = keepBytes;
    }
    std::string body;
    std::int64_t received = 0;
    bool cut = false;
    // With a declared length of 1000, a cut fault shuts the connection once 500 or more bytes have
    // arrived. The callback then returns false to stop reading.
    bool whole = reader([&](const char* data, std::size_t len) {
      if (keep) body.append(data, len);
      received += static_cast<std::int64_t>(len);
      if (fault == ChunkFault::kCut && static_cast<std::size_t>(received) >= declared / 2) {
        CutConnection(port, req.remote_port);
        cut = true;
        return false;
      }
      return true;
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      // The request's recorded size becomes the number of bytes actually received, which can be
      // less than declared.
      if (Request* r = At(index)) r->bodySize = static_cast<std::size_t>(received);
    }
    // A client that went away mid-body stored nothing.
    if (cut || !whole) return 0;
    // The fail fault answers before any upload check, so the upload's offset and data stay as they
    // were.
    if (fault == ChunkFault::kFail) {
      std::lock_guard<std::mutex> lock(mu);
      res.status = failStatus;
      res.set_header("Tus-Resumable", kTusVersion);
      return res.status;
    }
    // The chunk body has been read, but the answer waits until ReleaseStalled or shutdown. The
    // connection is then cut with nothing sent and nothing stored.
    if (fault == ChunkFault::kStall) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return stopping || stallGeneration != generation; });
      CutConnection(port, req.remote_port);
      return 0;
    }
    {
      // The checks run in order: tus, then the upload (404), then the content type (415), then the
      // offset (409 unless it equals the stored one), then the size (413). For example, length
      // 100, offset 90 and a 20-byte chunk give 413.
      std::lock_guard<std::mutex> lock(mu);
      if (!TusChecks(req, res)) return res.status;
      Upload* u = FindUpload(req);
      if (u == nullptr) {
        res.status = 404;
        return res.status;
      }
      if (req.get_header_value("Content-Type") != "application/offset+octet-stream") {
        res.status = 415;
        return res.status;
      }
      auto offset = ParseInt(req.get_header_value("Upload-Offset"));
      if (!offset || *offset != u->offset) {
        res.status = 409;
        return res.status;
      }
      if (*offset + received > u->length) {
        res.status = 413;
        return res.status;
      }
      // The offset always advances by the bytes received. Data is kept only when keepBytes is on,
      // so with it off the data can be shorter than the offset.
      if (keep) u->data += body;
      u->offset += received;
      res.set_header("Upload-Offset", OffsetText(*u, brokenChunk, brokenChunkLeft));
      res.status = 204;
    }
    // The chunk has been stored, but the client never sees the 204; it has to ask for the offset
    // to learn that.
    if (fault == ChunkFault::kLoseAnswer) {
      CutConnection(port, req.remote_port);
      return 0;
    }
    // The stored answer is held back for the configured delay. Only shutdown ends the wait early.
    if (fault == ChunkFault::kDelay) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, wait, [&] { return stopping; });
    }
    return res.status;
  }

  // httplib tries routes in the order they are registered. The catch-all ".*" routes at the end
  // therefore only take requests that no route above matched. The capture groups become
  // req.matches[1] (respaldo) and req.matches[2] (upload id).
  void Routes() {
    const std::string p = kPrefix;
    const std::string info = p + R"(/respaldos/([^/]+)/informacion-resguardada)";
    // Every handler records its request first, then lets a script answer.
    auto wrap = [this](auto fn) {
      // Record runs before anything else, so even requests answered by a script or cut are visible
      // to WaitForRequests.
      return [this, fn](const httplib::Request& req, httplib::Response& res) {
        std::size_t i = Record(req);
        if (!Scripted(req, res, i)) (this->*fn)(req, res);
        Finish(req, i, res.status);
      };
    };
    server.Post(p + "/validate-apikey", wrap(&Impl::ValidateApikey));
    server.Post(p + "/respaldos", wrap(&Impl::AddRespaldo));
    server.Put(p + R"(/respaldos/([^/]+))", wrap(&Impl::UpdateOrDeleteRespaldo));
    server.Delete(p + R"(/respaldos/([^/]+))", wrap(&Impl::UpdateOrDeleteRespaldo));
    server.Post(info, wrap(&Impl::Create));
    server.Put(info + "/([^/]*)", wrap(&Impl::MarkFailure));
    // httplib routes HEAD to the GET handlers.
    server.Get(info + "/([^/]+)", wrap(&Impl::Head));
    // PATCH uses a content reader, so the body streams through Patch piece by piece. A scripted
    // answer still drains the body with a discarding reader before answering.
    server.Patch(info + "/([^/]+)",
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   std::size_t i = Record(req);
                   int status = 0;
                   if (Scripted(req, res, i)) {
                     reader([](const char*, std::size_t) { return true; });
                     status = res.status;
                   } else {
                     status = Patch(req, res, reader, i);
                   }
                   Finish(req, i, status);
                 });
    // Anything else is recorded and answered 404.
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t i = Record(req);
      if (!Scripted(req, res, i)) res.status = 404;
      Finish(req, i, res.status);
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Patch(".*", unknown);
    server.Delete(".*", unknown);
  }
};

// The worker pool is sized for many idle keep-alive connections. Port 0 takes any free port; a
// failed bind is turned into -1 so the check below throws.
FakeVault::FakeVault(int port) : impl_(std::make_unique<Impl>()) {
  // Idle keep-alive connections each hold a worker; give plenty.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl_->server.set_keep_alive_max_count(100000);
  impl_->server.set_keep_alive_timeout(5);
  impl_->server.set_read_timeout(30, 0);
  impl_->Routes();
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("fake vault: cannot bind 127.0.0.1:" + std::to_string(port));
  // The server binds before this thread starts, so the port is known as soon as the constructor
  // returns.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is ignored until the server runs, so a vault destroyed at once
  // would never stop: return only once it serves.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Setting stopping first and notifying wakes handlers that are stalled, delayed or trickling, so
// they return. Otherwise stop and join would wait on them.
FakeVault::~FakeVault() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  // Idle keep-alive connections would hold their workers (and so the join)
  // until they time out; no new one can come once the server stopped.
  CutConnection(impl_->port, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeVault::Port() const { return impl_->port; }
// Built from the port bound in the constructor, so it is valid as soon as the vault exists.
std::string FakeVault::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Adding a key that already exists replaces its account.
void FakeVault::AddAccount(const std::string& apikey, const std::string& idcta, const std::string& rfc,
                           const std::string& nombre) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accounts[apikey] = Cuenta{idcta, rfc, nombre};
}

// Shares the id counter with POST /respaldos and fills the two integer fields with 0 and 1.
std::string FakeVault::AddDefinition(const std::string& apikey, const std::string& nombre) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Definition d{std::to_string(impl_->nextDefinition++), apikey, nombre, 0, 1};
  impl_->definitions[d.id] = d;
  return d.id;
}

// Returns a copy, so later changes on the server do not show through it.
std::optional<Definition> FakeVault::GetDefinition(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->definitions.find(id);
  if (it == impl_->definitions.end()) return std::nullopt;
  return it->second;
}

std::vector<FailureMark> FakeVault::FailureMarks() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->marks;
}

// Adds a plain answer; a times value of 0 or less keeps it in force until the vault ends.
void FakeVault::ScriptAnswer(const std::string& method, const std::string& pathPrefix, int status,
                             const std::string& body, int times,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(Script{method, pathPrefix, status, body, times, headers});
}

// The handler still runs and its effects stay in place; only its answer is lost, because Finish
// cuts the connection.
void FakeVault::CutBeforeAnswer(const std::string& method, const std::string& pathPrefix, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cuts.push_back(Script{method, pathPrefix, 0, "", times, {}});
}

// A total of 0 streams forever, one step of `bytes` every `every` milliseconds.
void FakeVault::TrickleAnswer(const std::string& method, const std::string& pathPrefix, int status, std::size_t bytes,
                              std::chrono::milliseconds every, int times, std::uint64_t total) {
  Script sc{method, pathPrefix, status, "", times, {}};
  sc.kind = Script::Kind::kTrickle;
  sc.bytes = bytes;
  sc.every = every;
  sc.size = total;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(std::move(sc));
}

// With declareLength set, a Content-Length of size is sent; otherwise the body is chunked.
void FakeVault::HugeAnswer(const std::string& method, const std::string& pathPrefix, int status, std::uint64_t size,
                           bool declareLength, int times) {
  Script sc{method, pathPrefix, status, "", times, {}};
  sc.kind = Script::Kind::kHuge;
  sc.size = size;
  sc.declareLength = declareLength;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts.push_back(std::move(sc));
}

// Affects only the Location of uploads created afterwards.
void FakeVault::SetLocationStyle(LocationStyle style) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->locationStyle = style;
}

void FakeVault::SetUploadIdSuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->idSuffix = suffix;
}

// With this off, PATCH still advances offsets but stores no bytes; this keeps large uploads from
// filling memory.
void FakeVault::SetKeepUploadBytes(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keepBytes = keep;
}

std::optional<Upload> FakeVault::GetUpload(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->uploads.find(id);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}

// In id order, since uploads is an ordered map.
std::vector<Upload> FakeVault::Uploads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Upload> out;
  for (const auto& [id, u] : impl_->uploads) out.push_back(u);
  return out;
}

// Only moves an upload back. A size at or above the current offset, or an unknown id, changes
// nothing, and data is cut only if it is longer than size.
void FakeVault::TruncateUpload(const std::string& id, std::int64_t size) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->uploads.find(id);
  if (it != impl_->uploads.end() && size < it->second.offset) {
    it->second.offset = size;
    if (it->second.data.size() > static_cast<std::size_t>(size)) it->second.data.resize(static_cast<std::size_t>(size));
  }
}

// Replaces the count and the status instead of adding to them; n of 0 disarms the fault.
void FakeVault::FailNextChunks(int status, int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failStatus = status;
  impl_->failLeft = n;
}

void FakeVault::CutNextChunks(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cutLeft = n;
}

void FakeVault::LoseNextChunkAnswers(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->loseLeft = n;
}

void FakeVault::DelayNextChunks(std::chrono::milliseconds delay, int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->delay = delay;
  impl_->delayLeft = n;
}

void FakeVault::StallNextChunks(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stallLeft = n;
}

// Frees every chunk stalled so far at once. Chunks that stall afterwards need another call.
void FakeVault::ReleaseStalled() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ++impl_->stallGeneration;
  impl_->cv.notify_all();
}

void FakeVault::BreakNextOffsetQueries(const std::string& text, int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->brokenQuery = text;
  impl_->brokenQueryLeft = n;
}

void FakeVault::BreakNextChunkOffsets(const std::string& text, int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->brokenChunk = text;
  impl_->brokenChunkLeft = n;
}

// Returns copies of the requests since the last ClearRequests, in arrival order.
std::vector<Request> FakeVault::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<Request> FakeVault::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

// cleared grows by the number dropped, so indices already handed out by Record stay absolute.
// Handlers still running on a dropped request then find nothing to update.
void FakeVault::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cleared += impl_->requests.size();
  impl_->requests.clear();
}

// Counts only the requests since the last clear. Record's notify wakes the wait, and other
// notifications just recheck the count.
bool FakeVault::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace fakevault
