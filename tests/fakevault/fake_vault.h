// An in-process stand-in for the vault server, for tests and local runs.
//
// It serves HTTP on 127.0.0.1 and speaks the vault side of the agent's
// calls: the REST calls (API-key validation, backup definitions, failure
// marks of uploads) and a tus 1.0.0 server (creation, HEAD, PATCH) below
// /api/velk-bkup/v1/respaldos/{id}/informacion-resguardada. It keeps
// everything in memory, records every request it gets, and injects faults
// into chunks (PATCH requests) on demand. All members are safe to call from
// any thread while requests are served. Linux only: connections are cut by
// finding their sockets in /proc/self/fd.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakevault {

// One request as the vault received it.
struct Request {
  std::string method;
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, ordered by name
  std::string body;                                          // whole body, except for PATCH (see bodySize)
  std::size_t bodySize = 0;                                  // bytes of body received
  int status = 0;      // status answered; 0 when the connection was cut or left unanswered
  int clientPort = 0;  // the client's end of the connection it came on
  // Body bytes of a streamed answer (TrickleAnswer, HugeAnswer) written to
  // the connection so far.
  std::uint64_t answerBytes = 0;

  // First value of the named header (case-insensitive); "" when absent.
  std::string Header(std::string_view name) const;
  // How many times the named header came (case-insensitive).
  std::size_t HeaderCount(std::string_view name) const;
  bool Has(std::string_view name) const { return HeaderCount(name) > 0; }
};

// A backup definition created through the REST calls.
struct Definition {
  std::string id;
  std::string apikey;
  std::string nombre;
  std::int64_t frecuencia = 0;
  std::int64_t limitearchivos = 0;
};

// An upload created through the tus creation request.
struct Upload {
  std::string id;          // last segment of its URL: 32 hex digits and any suffix
  std::string respaldoId;  // the backup definition it belongs to
  std::int64_t length = 0;
  std::string metadata;     // "Upload-Metadata" as sent
  std::string checksum;     // "X-Checksum"
  std::string password;     // "X-Password"
  std::string apikey;       // "X-ApiKey"
  std::int64_t offset = 0;  // bytes received and confirmed so far
  std::string data;         // those bytes, unless the vault keeps none (SetKeepUploadBytes)
};

// A failure mark: PUT .../informacion-resguardada/{uuid}.
struct FailureMark {
  std::string respaldoId;
  std::string uuid;  // may be empty
  std::string apikey;
  std::string body;  // as sent
};

// How the creation answer writes "Location".
enum class LocationStyle {
  kAbsolute,       // http://127.0.0.1:PORT/api/.../informacion-resguardada/ID
  kNoScheme,       // //127.0.0.1:PORT/api/.../ID
  kAbsolutePath,   // /api/.../ID
  kRelative,       // informacion-resguardada/ID (relative to the collection URL)
  kTrailingSlash,  // http://127.0.0.1:PORT/api/.../informacion-resguardada/ID/ (the last segment is empty)
};

class FakeVault {
 public:
  // Starts serving on 127.0.0.1 at port (0: a free port chosen by the
  // system). Throws std::runtime_error when the port cannot be bound.
  explicit FakeVault(int port = 0);
  // Stops serving; requests left stalled are released first.
  ~FakeVault();
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:PORT"

  // ---- REST side ----
  // An account the vault knows: its key is accepted in "X-Apikey",
  // "X-ApiKey" and validate-apikey, which answers with these fields.
  void AddAccount(const std::string& apikey, const std::string& idcta, const std::string& rfc,
                  const std::string& nombre);
  // Creates a definition directly (as if AddRespaldo had run); returns its id.
  std::string AddDefinition(const std::string& apikey, const std::string& nombre);
  std::optional<Definition> GetDefinition(const std::string& id) const;
  std::vector<FailureMark> FailureMarks() const;

  // The next `times` requests (times < 0: all) with this method ("*": any)
  // whose path starts with pathPrefix are answered with status and body
  // before anything else looks at them. Scripts are tried in the order
  // they were added.
  void ScriptAnswer(const std::string& method, const std::string& pathPrefix, int status, const std::string& body,
                    int times = 1, const std::vector<std::pair<std::string, std::string>>& headers = {});

  // ---- faults of any request, each for the next `times` requests (times < 0:
  // all) with this method ("*": any) whose path starts with pathPrefix ----
  // Handle the request as usual (what it creates or changes stays), then cut
  // the connection without answering.
  void CutBeforeAnswer(const std::string& method, const std::string& pathPrefix, int times = 1);
  // Answer status, then a chunked body that comes `bytes` bytes at once and
  // then every `every`, until total bytes have gone (total 0: for as long as the client
  // reads, or until the vault stops).
  void TrickleAnswer(const std::string& method, const std::string& pathPrefix, int status, std::size_t bytes,
                     std::chrono::milliseconds every, int times = 1, std::uint64_t total = 0);
  // Answer status with a body of size bytes, sent as fast as the client
  // reads it, with "Content-Length" when declareLength, chunked otherwise.
  void HugeAnswer(const std::string& method, const std::string& pathPrefix, int status, std::uint64_t size,
                  bool declareLength, int times = 1);

  // ---- tus side ----
  void SetLocationStyle(LocationStyle style);
  // Characters appended to the identifier in the last segment of the next
  // uploads' URLs (the upload is then known by the whole segment).
  void SetUploadIdSuffix(const std::string& suffix);
  // Whether chunks' bytes are kept in Upload::data (the default). When not,
  // the vault only counts them: a long run then costs neither the memory
  // nor the copying of the whole archive.
  void SetKeepUploadBytes(bool keep);
  std::optional<Upload> GetUpload(const std::string& id) const;
  std::vector<Upload> Uploads() const;
  // Drops stored bytes beyond size, as a vault that lost them would.
  void TruncateUpload(const std::string& id, std::int64_t size);

  // ---- faults, each for the next n chunks (PATCH requests) ----
  // Answer status; nothing is stored.
  void FailNextChunks(int status, int n);
  // Read about half of the chunk's body, store nothing, cut the connection.
  void CutNextChunks(int n);
  // Store the whole chunk, then cut the connection without answering (the
  // vault has the bytes; the client never learns it).
  void LoseNextChunkAnswers(int n);
  // Store the chunk, then wait `delay` before answering.
  void DelayNextChunks(std::chrono::milliseconds delay, int n);
  // Store nothing and never answer (until the vault is destroyed or
  // ReleaseStalled is called); the connection stays open.
  void StallNextChunks(int n);
  void ReleaseStalled();
  // Answer the next n offset queries (HEAD) with this text in
  // "Upload-Offset" instead of the real offset.
  void BreakNextOffsetQueries(const std::string& text, int n);
  // Store the next n chunks but answer them with this text in
  // "Upload-Offset" instead of the new offset.
  void BreakNextChunkOffsets(const std::string& text, int n);

  // ---- what happened ----
  std::vector<Request> Requests() const;
  // Requests with the given method, in arrival order.
  std::vector<Request> Requests(const std::string& method) const;
  void ClearRequests();
  // Waits until at least n requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakevault
