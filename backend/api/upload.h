// Announcing an archive to the vault, uploading it with the tus protocol
// (resuming within a run and across restarts), and marking a failed one.
//
// The upload URL of each archive is kept in the upload URL store, a LevelDB
// database in DBPath, under the archive's fingerprint (UploadFingerprint):
// an archive that is unchanged between its creation and its upload (even in
// a later process) finds its upload again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "api/api.h"
#include "common/error.h"

namespace api {

// Directory of the upload URL store, relative to the working directory.
inline constexpr const char* DBPath = "./upload-status";

// Bytes of the archive sent per PATCH.
inline constexpr std::int64_t kChunkSize = 4 * 1024 * 1024;

// A snapshot of an upload in progress.
class UploadProgress {
 public:
  UploadProgress(std::int64_t offset, std::int64_t size) : offset_(offset), size_(size) {}
  std::int64_t Offset() const { return offset_; }  // bytes the vault has confirmed
  std::int64_t Size() const { return size_; }      // the archive's size
  // Offset * 100 / Size in whole percent (100 for an empty archive).
  std::int64_t Progress() const { return size_ > 0 ? offset_ * 100 / size_ : 100; }

 private:
  std::int64_t offset_;
  std::int64_t size_;
};

// A bounded queue of progress reports between an upload (which puts) and
// its consumer (which takes). Put waits while the queue is full, so a slow
// consumer slows the upload down. Safe for one or more threads on each side.
class ProgressQueue {
 public:
  explicit ProgressQueue(std::size_t capacity = 1) : capacity_(capacity < 1 ? 1 : capacity) {}
  ProgressQueue(const ProgressQueue&) = delete;
  ProgressQueue& operator=(const ProgressQueue&) = delete;

  // Waits for room, then adds p. After Close, p is dropped at once.
  void Put(const UploadProgress& p);
  // Waits for a report; nullopt once the queue is closed and empty.
  std::optional<UploadProgress> Take();
  // No more reports: wakes every waiting Take and Put.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UploadProgress> items_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  const std::size_t capacity_;
};

struct UploadSettings {
  // Wait after each failed attempt.
  std::chrono::milliseconds retryWait{15000};
};
UploadSettings GetUploadSettings();
// Tests shorten the wait; the agent keeps the default.
void SetUploadSettings(const UploadSettings& s);

// Opens the upload URL store in DBPath (created when missing, readable by
// its owner only; an existing folder is tightened so) unless it is
// already open; it then stays open until the process ends and is shared by
// every upload. Concurrent first calls wait for one opening. A failure is
// wrapped with "Failed to create store" and leaves the store closed, so the
// next call tries again.
velk::Status createStore();

// The archive's fingerprint: its file name, "-", its size in decimal, "-",
// and its modification time in local time as
// "2006-01-02 15:04:05.123456789 -0700 MST" (the fraction only when not
// zero, trailing zeros dropped).
velk::Result<std::string> UploadFingerprint(const std::filesystem::path& filePath);

// Announces the archive at filePath for the vault's backup definition
// idTrevla: sends the tus creation request with "X-Checksum" (the SHA-256
// of the archive), "X-Password" and "X-ApiKey"; sends none of its bytes.
// sha256Hex, when given, is that checksum as 64 lower-case hexadecimal
// digits, computed by the caller as it wrote the archive; the file is then
// not read to hash it. Otherwise it is computed in one streaming pass.
// Stores (fingerprint, upload URL) in the upload URL store and returns the
// upload identifier, GetUUIDFromURL of the upload URL. Errors are wrapped
// with "Failed to open file", "Failed to calculate hash" (also for a given
// checksum that is not 64 lower-case hexadecimal digits), "Failed to create
// client" or "Failed to create upload" (also when the upload URL holds no
// identifier: nothing is stored then); a store failure is returned as
// createStore gives it.
velk::Result<std::string> CreateRespaldoInformacion(const std::string& apiKey, const std::string& idTrevla,
                                                    const std::filesystem::path& filePath, const std::string& password,
                                                    const std::optional<std::string>& sha256Hex = std::nullopt);

// Uploads the archive announced earlier: finds its upload URL by its
// fingerprint, asks the vault for the offset, then sends 4 MiB chunks, each
// read from the file at its offset, in at most attemps attempts. Each
// attempt is logged to the information log; a failed one to the error log,
// followed by the retry wait. Every attempt after the first asks the vault
// for the offset again, so a chunk that was stored but whose answer was
// lost is not sent twice. After each confirmed chunk one report goes into
// uploadProgress (waiting for room); all reports are put before the call
// returns. Returns no error once the vault holds the whole archive; else
// "Failed to open file: ...", "Failed to create upload: ...", "Failer to
// creade uploader: ..." (fingerprint missing from the store, or the first
// offset query failed), a store error, or the last attempt's error
// unwrapped. An attemps below 1 counts as 1.
velk::Status UploadRespaldoInformacion(const std::string& apiKey, const std::string& nombreRespaldo,
                                       const std::string& idTrevla, const std::filesystem::path& filePath, int attemps,
                                       ProgressQueue& uploadProgress);

// PUT {BaseURL}/api/velk-bkup/v1/respaldos/{idTrevla}/informacion-resguardada/{uuid}
// with "X-Apikey" and {"estatus":3,"errormsg":errorMsg}. The status is not
// judged. Errors: "Failed to do request: ..." (status 0) or "Failes to read
// body: ...".
RestResult SetErrorRespaldoInformacion(const std::string& apikey, const std::string& idTrevla, const std::string& uuid,
                                       const std::string& errorMsg);

// The first 32 characters of the last path segment of an upload URL (the
// whole segment when it is shorter), or "" when the text is not a URL.
std::string GetUUIDFromURL(const std::string& urlRespaldoInformacion);

}  // namespace api
