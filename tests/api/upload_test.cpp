// Announcing, uploading and failure marking against the fake vault, with
// injected faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "api/api.h"
#include "api/http_client.h"
#include "api/upload.h"
#include "fakevault/fake_vault.h"
#include "test_util.h"

namespace {

using fakevault::FakeVault;
using testutil::kMiB;
namespace fs = std::filesystem;

// Collects every report of an upload on a thread of its own.
class Reports {
 public:
  // The consumer thread starts in the constructor body, after every member, including mu_ and
  // got_, has been constructed. It loops until Take yields an empty value, which Finish brings
  // about by closing the queue.
  explicit Reports(std::chrono::milliseconds delay = {}) : delay_(delay) {
    thread_ = std::thread([this] {
      for (;;) {
        // A nonzero delay makes this a slow reader. With the queue's capacity of 1, this holds
        // back the uploader that puts the reports.
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        auto p = queue.Take();
        if (!p) return;
        // got_ is appended here on the consumer thread and read by Finish on the test thread, so
        // both sides take mu_.
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(*p);
      }
    });
  }
  // Finish runs here too, so a test that leaves early through a failed ASSERT still closes the
  // queue and joins. Destroying a joinable std::thread would end the program.
  ~Reports() { Finish(); }
  // Ends the consumer once every report has been taken.
  std::vector<api::UploadProgress> Finish() {
    // Closing must come before the join; otherwise the consumer could wait in Take forever.
    queue.Close();
    // The joinable check makes the destructor's second call harmless after a test has already
    // called Finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Public so tests can hand it to the upload call. Its capacity of 1 means the uploader waits
  // whenever one report is still untaken.
  api::ProgressQueue queue{1};

 private:
  std::chrono::milliseconds delay_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<api::UploadProgress> got_;
};

class UploadTest : public ::testing::Test {
 protected:
  // Each test gets one account and one backup definition. The metadata check in the first test
  // relies on that definition's id being "1".
  void SetUp() override {
    vault.AddAccount("key-1", "17", "XAXX010101000", "Cuenta Uno");
    idTrevla = vault.AddDefinition("key-1", "Diario");
    api::SetBaseURL(vault.BaseURL());
    // A zero retry wait keeps the tests that fail many attempts from sleeping between them.
    api::SetUploadSettings({std::chrono::milliseconds(0)});
    api::SetHttpClientSettings({});
    // Each test works in its own fresh directory, named after the test, so archives from different
    // tests never share a path.
    dir = testutil::FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The HTTP client settings are set through a free function and some tests shorten them.
  // Resetting here keeps those values out of the next test.
  void TearDown() override { api::SetHttpClientSettings({}); }

  // An archive of size bytes, announced; returns its upload identifier.
  std::string Announce(const fs::path& p, std::size_t size) {
    // The size doubles as the content seed. The generated bytes stay in data so the vault's copy
    // can be compared with them later.
    data = testutil::MakeFile(p, size, static_cast<unsigned>(size));
    auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "s3cr3t-Passw0rd");
    // EXPECT is used rather than ASSERT because a fatal gtest assertion cannot return a
    // std::string. On failure the empty string makes the caller's size check fail.
    EXPECT_TRUE(uuid.ok()) << uuid.error().Text();
    return uuid.ok() ? *uuid : "";
  }

  velk::Status Upload(const fs::path& p, int attempts, Reports& reports) {
    // "Diario" is the name that appears in the attempt and failure lines that several tests search
    // for in stdout.
    return api::UploadRespaldoInformacion("key-1", "Diario", idTrevla, p, attempts, reports.queue);
  }

  // The offsets of the PATCH requests the vault received.
  std::vector<std::string> PatchOffsets() {
    std::vector<std::string> out;
    for (const auto& r : vault.Requests("PATCH")) out.push_back(r.Header("Upload-Offset"));
    return out;
  }

  FakeVault vault;
  std::string idTrevla;
  fs::path dir;
  std::string data;
};

// 10 MiB goes out as chunks of 4, 4 and 2 MiB. That gives three PATCH requests and progress
// reports of 40, 80 and 100 percent.
TEST_F(UploadTest, TenMiBGoesOutInThreeChunksWithProgress) {
  fs::path p = dir / "respaldo.zip";
  std::string uuid = Announce(p, 10 * kMiB);
  ASSERT_EQ(uuid.size(), 32u);

  // The creation request: empty body, the announcement's headers and
  // nothing else but the transport's own.
  auto posts = vault.Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  const auto& c = posts[0];
  EXPECT_EQ(c.path, "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada");
  EXPECT_EQ(c.bodySize, 0u);
  EXPECT_EQ(c.Header("Content-Length"), "0");
  EXPECT_EQ(c.HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(c.Header("Upload-Length"), std::to_string(10 * kMiB));
  EXPECT_EQ(c.Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(c.Header("X-ApiKey"), "key-1");
  EXPECT_EQ(c.Header("X-Checksum"), testutil::Sha256Sum(p));
  EXPECT_EQ(c.Header("X-Password"), "s3cr3t-Passw0rd");
  // The expected Upload-Metadata string below encodes the definition id, so it only holds when
  // idTrevla is "1".
  ASSERT_EQ(idTrevla, "1");
  EXPECT_EQ(c.Header("Upload-Metadata"), "filename cmVzcGFsZG8uemlw,apikey a2V5LTE=,idrespaldo MQ==");
  for (const char* absent : {"Content-Type", "Expect", "Accept"}) EXPECT_FALSE(c.Has(absent)) << absent;
  // Header names are compared in lower case because HTTP header names are case-insensitive. Any
  // header outside the allow-list fails the test and names the header.
  for (const auto& [k, v] : c.headers) {
    std::string l = k;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    static const std::set<std::string> allowed = {"host",     "content-length", "upload-length", "tus-resumable",
                                                  "x-apikey", "x-checksum",     "x-password",    "upload-metadata"};
    EXPECT_TRUE(allowed.count(l)) << k;
  }

  // Requests are cleared here so that only the upload's own requests are counted from this point
  // on.
  vault.ClearRequests();
  Reports reports;
  velk::Status st = Upload(p, 15, reports);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto got = reports.Finish();

  // Each chunk's offset is the sum of the sizes sent before it: 0, then 4 MiB, then 8 MiB.
  EXPECT_EQ(PatchOffsets(), (std::vector<std::string>{"0", std::to_string(4 * kMiB), std::to_string(8 * kMiB)}));
  auto patches = vault.Requests("PATCH");
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].bodySize, 4 * kMiB);
  EXPECT_EQ(patches[1].bodySize, 4 * kMiB);
  EXPECT_EQ(patches[2].bodySize, 2 * kMiB);
  // Every request after the announcement, the offset query included, goes to the collection path
  // followed by the upload identifier. None of them repeats the creation-only headers.
  for (const auto& r : vault.Requests()) {
    EXPECT_EQ(r.path, "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/" + uuid);
    EXPECT_EQ(r.Header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(r.Header("X-ApiKey"), "key-1");
    EXPECT_FALSE(r.Has("X-Checksum"));
    EXPECT_FALSE(r.Has("X-Password"));
    EXPECT_FALSE(r.Has("Expect"));
    if (r.method == "PATCH") {
      EXPECT_EQ(r.Header("Content-Type"), "application/offset+octet-stream");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.bodySize));
    }
  }
  // One offset query, before the chunks.
  auto all = vault.Requests();
  // The four requests are one HEAD plus the three PATCHes, in that order.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].method, "HEAD");

  ASSERT_EQ(got.size(), 3u);
  // Progress is the confirmed offset as a percentage of the size: 4 MiB of 10 MiB gives 40.
  EXPECT_EQ(got[0].Progress(), 40);
  EXPECT_EQ(got[1].Progress(), 80);
  EXPECT_EQ(got[2].Progress(), 100);
  EXPECT_EQ(got[2].Offset(), static_cast<std::int64_t>(10 * kMiB));
  EXPECT_EQ(got[2].Size(), static_cast<std::int64_t>(10 * kMiB));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

// The vault returns the Location header in each of these forms in turn. Each form gets a new
// archive of kMiB + 3 bytes, which fits in one chunk.
TEST_F(UploadTest, EveryLocationFormLeadsToTheUpload) {
  const fakevault::LocationStyle styles[] = {fakevault::LocationStyle::kAbsolute, fakevault::LocationStyle::kNoScheme,
                                             fakevault::LocationStyle::kAbsolutePath,
                                             fakevault::LocationStyle::kRelative};
  int n = 0;
  for (auto style : styles) {
    vault.SetLocationStyle(style);
    fs::path p = dir / ("a" + std::to_string(n++) + ".zip");
    std::string uuid = Announce(p, kMiB + 3);
    Reports reports;
    velk::Status st = Upload(p, 1, reports);
    // The style is printed as an integer so a failure shows which form broke.
    ASSERT_TRUE(st.ok()) << static_cast<int>(style) << ": " << st.error().Text();
    EXPECT_EQ(vault.GetUpload(uuid)->data, data);
  }
}

TEST_F(UploadTest, IdentifierIsTheFirst32CharactersOfTheSegment) {
  // The vault appends this suffix to the upload id in its URL. The client must keep only the first
  // 32 characters as the identifier.
  vault.SetUploadIdSuffix("-extra-characters");
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 100);
  ASSERT_EQ(uuid.size(), 32u);
  auto ups = vault.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].id, uuid + "-extra-characters");
  Reports reports;
  ASSERT_TRUE(Upload(p, 1, reports).ok());  // the stored URL keeps the whole segment
  EXPECT_EQ(vault.Uploads()[0].data, data);
}

// Each case scripts a single answer to the creation POST. After the refusal nothing is recorded
// for the archive, so the later upload fails on lookup, before any request.
TEST_F(UploadTest, CreationRefusals) {
  const std::string collection = "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada";
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string err;
  } cases[] = {
      {412, {}, "Failed to create upload: protocol version mismatch."},
      {413, {}, "Failed to create upload: upload body is to large."},
      {500, {}, "Failed to create upload: unexpected status code: 500"},
      {200,
       {{"Location", "/x/0123456789abcdef0123456789abcdef"}},
       "Failed to create upload: unexpected status code: 200"},
      {201, {{"Location", "http://[::1/bad"}}, "Failed to create upload: url not recognized"},
      {201, {}, "Failed to create upload: url not recognized"},
  };
  int n = 0;
  for (const auto& c : cases) {
    vault.ScriptAnswer("POST", collection, c.status, "", 1, c.headers);
    fs::path p = dir / ("r" + std::to_string(n++) + ".zip");
    // A separate archive for each case means no stored upload from an earlier case can be found
    // for it.
    testutil::MakeFile(p, 10);
    auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw");
    ASSERT_FALSE(uuid.ok()) << c.status;
    EXPECT_EQ(uuid.error().Text(), c.err);
    // Nothing was stored for it: its upload is not found.
    Reports reports;
    velk::Status st = Upload(p, 1, reports);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "Failer to creade uploader: upload not found.");
  }
  // An unknown definition is the vault's 404.
  fs::path p = dir / "unknown.zip";
  testutil::MakeFile(p, 10);
  // Definition "999" was never added to the vault, so the vault answers the creation with 404.
  auto uuid = api::CreateRespaldoInformacion("key-1", "999", p, "pw");
  ASSERT_FALSE(uuid.ok());
  EXPECT_EQ(uuid.error().Text(), "Failed to create upload: unexpected status code: 404");
}

TEST_F(UploadTest, MissingArchive) {
  fs::path p = dir / "nowhere.zip";
  // The archive is never created. Both calls fail while opening it, and the last check shows that
  // no request was sent.
  auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw");
  ASSERT_FALSE(uuid.ok());
  EXPECT_EQ(uuid.error().Text(), "Failed to open file: open " + p.string() + ": No such file or directory");
  Reports reports;
  velk::Status st = Upload(p, 3, reports);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failed to open file: open " + p.string() + ": No such file or directory");
  EXPECT_TRUE(vault.Requests().empty());
}

TEST_F(UploadTest, OffsetQueryRefusals) {
  struct Case {
    // Each case either scripts the HEAD status or, for 0, makes the offset query answer 200 with
    // the offset "4x".
    int status;  // 0: a 200 with a broken offset
    std::string err;
  } cases[] = {
      {403, "Failer to creade uploader: upload not found."},
      {404, "Failer to creade uploader: upload not found."},
      {410, "Failer to creade uploader: upload not found."},
      {412, "Failer to creade uploader: protocol version mismatch."},
      {500, "Failer to creade uploader: unexpected status code: 500"},
      {0, "Failer to creade uploader: parsing \"4x\": invalid syntax"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("h" + std::to_string(n++) + ".zip");
    std::string uuid = Announce(p, 10);
    if (c.status == 0) {
      vault.BreakNextOffsetQueries("4x", 1);
    } else {
      // The scripted HEAD answer must match the upload URL, which lies under this prefix, for each
      // case's expected error to appear.
      vault.ScriptAnswer("HEAD", "/api/", c.status, "");
    }
    Reports reports;
    velk::Status st = Upload(p, 15, reports);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.err);
    // When the offset query fails, no chunk goes out and no report is put.
    EXPECT_TRUE(reports.Finish().empty());
    EXPECT_TRUE(vault.Requests("PATCH").empty());
  }
}

TEST_F(UploadTest, ChangedArchiveIsNotFound) {
  fs::path p = dir / "a.zip";
  Announce(p, 1000);
  // Same size, another modification time: another fingerprint.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3));
  Reports reports;
  velk::Status st = Upload(p, 15, reports);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failer to creade uploader: upload not found.");
  EXPECT_TRUE(vault.Requests("HEAD").empty());
}

TEST_F(UploadTest, ServerErrorOnEveryChunkGivesFifteenAttempts) {
  fs::path p = dir / "a.zip";
  Announce(p, 5 * kMiB);
  // 1000 failures is more than 15 attempts can use, so every attempt fails on its first chunk. The
  // second chunk of the 5 MiB archive is never sent.
  vault.FailNextChunks(500, 1000);
  vault.ClearRequests();
  Reports reports;
  // The attempt and failure lines go to stdout, so stdout is captured around the upload call.
  testing::internal::CaptureStdout();
  velk::Status st = Upload(p, 15, reports);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  // The returned error is the last attempt's own, without the log line's prefix.
  EXPECT_EQ(st.error().Text(), "unexpected status code: 500");

  int tries = 0, failures = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    // The " de 15" suffix in the searched text keeps "Intento 1" from also matching "Intento 11".
    for (int i = 1; i <= 15; ++i) {
      if (l.find("Subiendo respaldo Diario, Intento " + std::to_string(i) + " de 15. Archivo " + p.string()) !=
          std::string::npos) {
        ++tries;
      }
    }
    if (l.find("Falla al subir respaldo Diario, archivo " + p.string() + ": unexpected status code: 500") !=
        std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(tries, 15) << out;
  EXPECT_EQ(failures, 15) << out;
  // Each attempt sent the first chunk once; every attempt after the first
  // asked for the offset first.
  EXPECT_EQ(vault.Requests("PATCH").size(), 15u);
  // Fifteen HEADs for fifteen attempts: each attempt, the first included, queried the offset
  // before its chunk.
  EXPECT_EQ(vault.Requests("HEAD").size(), 15u);
  EXPECT_TRUE(reports.Finish().empty());
}

TEST_F(UploadTest, RetryWaitIsTheSetting) {
  api::SetUploadSettings({std::chrono::milliseconds(150)});
  fs::path p = dir / "a.zip";
  Announce(p, 10);
  // Two scripted failures for two attempts, so every attempt fails.
  vault.FailNextChunks(500, 2);
  Reports reports;
  auto t0 = std::chrono::steady_clock::now();
  velk::Status st = Upload(p, 2, reports);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  // A wait after each of the two failed attempts.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The setting reads back as it was set.
  EXPECT_EQ(api::GetUploadSettings().retryWait, std::chrono::milliseconds(150));
}

// Method and "Upload-Offset" of each request after the announcement.
std::vector<std::string> Sequence(const FakeVault& vault) {
  std::vector<std::string> seq;
  for (const auto& r : vault.Requests()) {
    if (r.method == "PATCH") {
      seq.push_back("PATCH " + r.Header("Upload-Offset") + (r.status == 0 ? " (no answer)" : ""));
    } else {
      seq.push_back(r.method);
    }
  }
  return seq;
}

// These are the offsets of the second and third 4 MiB chunks, as strings for comparison with
// Upload-Offset values.
const std::string k4 = std::to_string(4 * kMiB), k8 = std::to_string(8 * kMiB);

// Also with the standalone fake vault's mode, which counts chunks without
// keeping them: its offsets must still follow the bytes.
TEST_F(UploadTest, ChunkStoredButAnswerLostIsNotSentAgain) {
  // Both runs share one fixture. Each run uses its own archive name so the second run's
  // fingerprint does not find the first run's upload.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "vault keeps the bytes" : "vault only counts them");
    vault.SetKeepUploadBytes(keep);
    fs::path p = dir / (keep ? "a.zip" : "a2.zip");
    std::string uuid = Announce(p, 10 * kMiB);
    vault.ClearRequests();
    // The first chunk is stored but its answer is lost. The next attempt's HEAD reports 4 MiB, so
    // the chunk at 0 is not sent again.
    vault.LoseNextChunkAnswers(1);
    Reports reports;
    velk::Status st = Upload(p, 15, reports);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(Sequence(vault),
              (std::vector<std::string>{"HEAD", "PATCH 0 (no answer)", "HEAD", "PATCH " + k4, "PATCH " + k8}));
    auto up = vault.GetUpload(uuid);
    EXPECT_EQ(up->offset, static_cast<std::int64_t>(10 * kMiB));
    // A vault that only counts keeps no bytes but still reaches the full offset.
    EXPECT_EQ(up->data, keep ? data : std::string());
    // Only confirmed chunks are reported; the queried offset is not.
    auto got = reports.Finish();
    // Only two reports: the chunks at 4 MiB and 8 MiB were confirmed by answers, giving 80 and 100
    // percent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Progress(), 80);
    EXPECT_EQ(got[1].Progress(), 100);
    EXPECT_EQ(got.back().Offset(), static_cast<std::int64_t>(10 * kMiB));
  }
}

// A vault that lost bytes (and keeps none) is asked for the offset and sent
// the rest again.
TEST_F(UploadTest, VaultThatKeepsNoBytesResendsWhatItLost) {
  vault.SetKeepUploadBytes(false);
  fs::path q = dir / "b.zip";
  // 6 MiB is sent as chunks at 0 and 4 MiB. After truncation to 1 MiB, the HEAD returns 1 MiB and
  // chunks follow at 1 MiB and 5 MiB, the last one holding the final 1 MiB.
  std::string second = Announce(q, 6 * kMiB);
  // One Reports object serves both uploads; its reports are never checked here.
  Reports more;
  ASSERT_TRUE(Upload(q, 1, more).ok());
  vault.TruncateUpload(second, kMiB);
  vault.ClearRequests();
  ASSERT_TRUE(Upload(q, 1, more).ok());
  EXPECT_EQ(Sequence(vault),
            (std::vector<std::string>{"HEAD", "PATCH " + std::to_string(kMiB), "PATCH " + std::to_string(5 * kMiB)}));
  EXPECT_EQ(vault.GetUpload(second)->offset, static_cast<std::int64_t>(6 * kMiB));
}

TEST_F(UploadTest, ConnectionCutInTheMiddleOfAChunk) {
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 10 * kMiB);
  vault.ClearRequests();
  // The cut chunk is not stored. The next attempt's HEAD returns 0 and the first chunk is sent
  // again, so exactly two attempts are logged.
  vault.CutNextChunks(1);
  Reports reports;
  testing::internal::CaptureStdout();
  velk::Status st = Upload(p, 15, reports);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Sequence(vault),
            (std::vector<std::string>{"HEAD", "PATCH 0 (no answer)", "HEAD", "PATCH 0", "PATCH " + k4, "PATCH " + k8}));
  EXPECT_NE(out.find("Intento 2 de 15"), std::string::npos) << out;
  EXPECT_EQ(out.find("Intento 3 de 15"), std::string::npos) << out;
  // The failure line carries the transport error, which starts with the method and the quoted URL.
  EXPECT_NE(out.find("Falla al subir respaldo Diario, archivo " + p.string() + ": Patch \""), std::string::npos) << out;
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

TEST_F(UploadTest, StalledVaultEndsTheAttemptInBoundedTime) {
  // Going by the message the trickling test expects, the second field is the low-speed byte limit
  // and the third is its time window.
  api::SetHttpClientSettings({std::chrono::milliseconds(2000), 1, std::chrono::seconds(1)});
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 6 * kMiB);
  vault.ClearRequests();
  // The stalled chunk is recorded without an answer and is not kept. The following HEAD returns 0,
  // so the chunk at 0 is sent again. 6 MiB then needs only one more chunk, at 4 MiB.
  vault.StallNextChunks(1);
  Reports reports;
  testing::internal::CaptureStdout();
  velk::Status st = Upload(p, 15, reports);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_NE(out.find("Operation too slow"), std::string::npos) << out;
  EXPECT_EQ(Sequence(vault),
            (std::vector<std::string>{"HEAD", "PATCH 0 (no answer)", "HEAD", "PATCH 0", "PATCH " + k4}));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

TEST_F(UploadTest, AnswerTooLateCountsAsLostAndIsNotSentAgain) {
  api::SetHttpClientSettings({std::chrono::milliseconds(2000), 1, std::chrono::seconds(1)});
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 6 * kMiB);
  vault.ClearRequests();
  // libcurl measures speed over a window of a few seconds, so the stall is
  // noticed some seconds after the burst of the chunk itself.
  vault.DelayNextChunks(std::chrono::seconds(15), 1);
  Reports reports;
  velk::Status st = Upload(p, 15, reports);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Sequence(vault), (std::vector<std::string>{"HEAD", "PATCH 0 (no answer)", "HEAD", "PATCH " + k4}));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

TEST_F(UploadTest, ChunkRefusals) {
  struct Case {
    int status;
    std::string err;
  } cases[] = {
      {409, "upload offset mismatch."},
      {412, "protocol version mismatch."},
      {413, "upload body is to large."},
      {502, "unexpected status code: 502"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("c" + std::to_string(n++) + ".zip");
    std::string uuid = Announce(p, 5 * kMiB);
    // Two scripted failures against two attempts, so both attempts fail and no chunk is stored.
    vault.FailNextChunks(c.status, 2);
    Reports reports;
    velk::Status st = Upload(p, 2, reports);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.err);  // the last attempt's error, unwrapped
    EXPECT_EQ(vault.GetUpload(uuid)->data.size(), 0u);
    // Clears any fault count left over, so that none reaches the next case's chunks.
    vault.FailNextChunks(0, 0);
  }
}

TEST_F(UploadTest, ChunkAnswersWithAnUnusableOffset) {
  struct Case {
    std::string offset;
    std::string err;
  } cases[] = {
      {"abc", "parsing \"abc\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"0", "upload offset mismatch."},                       // no progress: would send the same chunk forever
      {std::to_string(9 * kMiB), "upload offset mismatch."},  // more than was sent
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("o" + std::to_string(n++) + ".zip");
    std::string uuid = Announce(p, 6 * kMiB);
    vault.ClearRequests();
    vault.BreakNextChunkOffsets(c.offset, 1);
    Reports reports;
    testing::internal::CaptureStdout();
    velk::Status st = Upload(p, 15, reports);
    std::string out = testing::internal::GetCapturedStdout();
    // The attempt fails with the answer's fault; the next one asks for the
    // offset and completes.
    ASSERT_TRUE(st.ok()) << c.offset << ": " << st.error().Text();
    // The trailing "\n" checks that the failure line ends right after the expected error text.
    EXPECT_NE(out.find("Falla al subir respaldo Diario, archivo " + p.string() + ": " + c.err + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Sequence(vault), (std::vector<std::string>{"HEAD", "PATCH 0", "HEAD", "PATCH " + k4}));
    EXPECT_EQ(vault.GetUpload(uuid)->data, data);
  }
}

TEST_F(UploadTest, VaultThatLostBytesIsResumedFromWhatItHolds) {
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 10 * kMiB);
  {
    Reports reports;
    ASSERT_TRUE(Upload(p, 1, reports).ok());
  }
  // The vault then loses all but 1000 bytes.
  vault.TruncateUpload(uuid, 1000);
  vault.ClearRequests();
  Reports reports;
  ASSERT_TRUE(Upload(p, 1, reports).ok());
  EXPECT_EQ(Sequence(vault), (std::vector<std::string>{"HEAD", "PATCH 1000", "PATCH " + std::to_string(1000 + 4 * kMiB),
                                                       "PATCH " + std::to_string(1000 + 8 * kMiB)}));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

TEST_F(UploadTest, SlowConsumerHoldsTheUploadBack) {
  fs::path p = dir / "a.zip";
  Announce(p, 20 * kMiB);
  vault.ClearRequests();
  // The test thread takes the reports itself, so it decides when the uploader may go on.
  api::ProgressQueue queue(1);
  velk::Status st;
  // 20 MiB is five 4 MiB chunks, each worth 20 percent of the progress.
  std::thread upload([&] { st = api::UploadRespaldoInformacion("key-1", "Diario", idTrevla, p, 1, queue); });
  // Nobody takes yet: the first report fills the queue, the second chunk's
  // report waits for room, so no third chunk goes out.
  ASSERT_TRUE(vault.WaitForRequests(3, std::chrono::seconds(30)));  // HEAD and two chunks
  // The pause gives a third PATCH time to show up if the uploader were not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(vault.Requests("PATCH").size(), 2u);
  std::vector<std::int64_t> got;
  for (int i = 0; i < 5; ++i) {
    auto r = queue.Take();
    ASSERT_TRUE(r);
    got.push_back(r->Progress());
    // At most one chunk beyond the report taken, plus one being put.
    EXPECT_LE(vault.Requests("PATCH").size(), static_cast<std::size_t>(i + 3));
  }
  upload.join();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(got, (std::vector<std::int64_t>{20, 40, 60, 80, 100}));
}

TEST_F(UploadTest, UploadsRunSideBySide) {
  const int kUploads = 4;
  std::vector<fs::path> paths;
  std::vector<std::string> contents, uuids(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".zip"));
    contents.push_back(testutil::MakeFile(paths.back(), 5 * kMiB + static_cast<std::size_t>(i), 100 + i));
  }
  std::vector<std::thread> ts;
  std::vector<velk::Status> results(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    // Each thread writes only its own element of results and uuids. The joins below come before
    // any read, so those vectors need no lock.
    ts.emplace_back([&, i] {
      auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, paths[i], "pw");
      if (!uuid.ok()) {
        results[i] = uuid.error();
        return;
      }
      uuids[i] = *uuid;
      Reports reports;
      // The distinct names R0 to R3 keep each upload's log lines apart.
      results[i] =
          api::UploadRespaldoInformacion("key-1", "R" + std::to_string(i), idTrevla, paths[i], 3, reports.queue);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().Text();
    EXPECT_EQ(vault.GetUpload(uuids[i])->data, contents[i]);
  }
}

TEST_F(UploadTest, EmptyArchiveNeedsNoChunk) {
  fs::path p = dir / "empty.zip";
  // A zero-byte archive reaches its full size at offset 0, so no chunk is sent and no report is
  // put.
  std::string uuid = Announce(p, 0);
  Reports reports;
  ASSERT_TRUE(Upload(p, 1, reports).ok());
  EXPECT_TRUE(vault.Requests("PATCH").empty());
  EXPECT_TRUE(reports.Finish().empty());
  // The expected checksum is the one for the zero-byte archive.
  EXPECT_EQ(vault.Requests("POST")[0].Header("X-Checksum"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UploadTest, SetErrorRespaldoInformacion) {
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 10);
  vault.ClearRequests();
  // The message contains quotes and angle brackets so the test can check how they are escaped in
  // the JSON body.
  auto r = api::SetErrorRespaldoInformacion("key-1", idTrevla, uuid, "Failed to open file: \"x\" <y>");
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.statusCode, 200);
  // An empty identifier still sends a request, to the collection path ending in "/". The 404 is
  // returned in statusCode, not as an error in err.
  auto empty = api::SetErrorRespaldoInformacion("key-1", idTrevla, "", "otro");
  ASSERT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.statusCode, 404);  // judged by the caller
  EXPECT_FALSE(empty.body.empty());

  auto reqs = vault.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/" + uuid);
  // The failure mark is estatus 3 together with the message, with inner quotes escaped.
  EXPECT_EQ(reqs[0].body, R"({"estatus":3,"errormsg":"Failed to open file: \"x\" <y>"})");
  EXPECT_EQ(reqs[0].Header("X-Apikey"), "key-1");
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_FALSE(reqs[0].Has("Tus-Resumable"));
  EXPECT_EQ(reqs[1].path, "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/");
  auto marks = vault.FailureMarks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].uuid, uuid);

  // A 303 would be followed by the same PUT without its text, answered
  // 200: the mark would look delivered. It is a failed call instead.
  const std::string markPath = "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/" + uuid;
  vault.ClearRequests();
  // The 303 points to a path scripted to answer 200. The client must refuse the redirect, so only
  // the PUT is recorded.
  vault.ScriptAnswer("PUT", markPath, 303, "", 1, {{"Location", "/api/velk-bkup/v1/elsewhere"}});
  vault.ScriptAnswer("*", "/api/velk-bkup/v1/elsewhere", 200, R"({"message":"ok"})");
  auto seeOther = api::SetErrorRespaldoInformacion("key-1", idTrevla, uuid, "fallo");
  ASSERT_FALSE(seeOther.err.ok());
  // statusCode stays 0 whenever the call itself failed.
  EXPECT_EQ(seeOther.statusCode, 0);
  EXPECT_EQ(seeOther.err.error().Text(),
            "Failed to do request: Put \"" + vault.BaseURL() +
                "/api/velk-bkup/v1/elsewhere\": redirect with status 303 refused for a PUT request");
  EXPECT_EQ(vault.Requests().size(), 1u);

  int port = 0;
  {
    // A vault started and destroyed at once leaves a port with, as the test expects, nothing
    // listening.
    FakeVault closed;
    port = closed.Port();
  }
  // The base URL points at that port. SetUp sets it again for the next test.
  api::SetBaseURL("http://127.0.0.1:" + std::to_string(port));
  auto down = api::SetErrorRespaldoInformacion("key-1", idTrevla, uuid, "x");
  ASSERT_FALSE(down.err.ok());
  EXPECT_EQ(down.statusCode, 0);
  // Only the prefix is checked; the rest of the transport error is not fixed.
  EXPECT_EQ(down.err.error().Text().rfind("Failed to do request: Put \"http://127.0.0.1:", 0), 0u)
      << down.err.error().Text();
}

TEST_F(UploadTest, UnreachableVault) {
  fs::path p = dir / "a.zip";
  testutil::MakeFile(p, 10);
  int port = 0;
  {
    FakeVault closed;
    port = closed.Port();
  }
  api::SetBaseURL("http://127.0.0.1:" + std::to_string(port));
  auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw");
  ASSERT_FALSE(uuid.ok());
  EXPECT_EQ(uuid.error().Text().rfind("Failed to create upload: Post \"http://127.0.0.1:", 0), 0u)
      << uuid.error().Text();
}

// The creation's connection is cut after the vault created the upload but
// before it answered: the creation went out once (on a connection of its
// own, so no stale pooled one is to blame), the client reports the failure,
// and nothing is stored for a later run to resume.
TEST_F(UploadTest, CreationCutBeforeItsAnswerIsSentOnce) {
  fs::path p = dir / "a.zip";
  testutil::MakeFile(p, 100);
  // This call leaves a connection in the pool, so the test can show the creation did not go out on
  // it.
  ASSERT_EQ(api::ValidateApikey("key-1").statusCode, 200);  // a pooled connection to reuse
  vault.ClearRequests();
  vault.CutBeforeAnswer("POST", "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada");
  auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw");
  ASSERT_FALSE(uuid.ok());
  EXPECT_EQ(uuid.error().Text().rfind("Failed to create upload: Post \"" + vault.BaseURL(), 0), 0u)
      << uuid.error().Text();
  EXPECT_EQ(vault.Requests("POST").size(), 1u);
  // The vault created one upload. The client, having no answer, did not announce again and stored
  // nothing, so the later upload is not found.
  EXPECT_EQ(vault.Uploads().size(), 1u);  // the vault's one, never announced twice
  Reports reports;
  velk::Status st = Upload(p, 1, reports);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failer to creade uploader: upload not found.");
}

// An upload URL that ends in "/" holds no identifier: a failed creation,
// with nothing stored.
TEST_F(UploadTest, CreationWithoutAnIdentifierFails) {
  // Every Location now ends in "/", so no identifier can be taken from it even though the vault
  // created the upload.
  vault.SetLocationStyle(fakevault::LocationStyle::kTrailingSlash);
  fs::path p = dir / "a.zip";
  testutil::MakeFile(p, 100);
  auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw");
  ASSERT_FALSE(uuid.ok());
  ASSERT_EQ(vault.Uploads().size(), 1u);
  // The error quotes the full URL the vault returned, including the vault-side id and the trailing
  // slash.
  EXPECT_EQ(uuid.error().Text(), "Failed to create upload: no upload identifier in \"" + vault.BaseURL() +
                                     "/api/velk-bkup/v1/respaldos/" + idTrevla + "/informacion-resguardada/" +
                                     vault.Uploads()[0].id + "/\"");
  Reports reports;
  velk::Status st = Upload(p, 1, reports);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Failer to creade uploader: upload not found.");
  EXPECT_TRUE(vault.Requests("HEAD").empty());
}

// A checksum the caller computed while writing the archive is sent as
// given; without one the file is hashed. A value that is not a SHA-256 in
// the vault's form is refused before anything is sent.
TEST_F(UploadTest, PrecomputedChecksum) {
  fs::path p = dir / "a.zip";
  testutil::MakeFile(p, 3 * kMiB + 5);
  // 64 lower-case hex digits is the accepted form, so this value passes the check even though it
  // is not the file's hash.
  const std::string given(64, 'a');  // deliberately not the file's
  auto uuid = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw", given);
  ASSERT_TRUE(uuid.ok()) << uuid.error().Text();
  EXPECT_EQ(vault.GetUpload(*uuid)->checksum, given);

  fs::path q = dir / "b.zip";
  testutil::MakeFile(q, 3 * kMiB + 6);
  // With no value given, the file is hashed and the vault receives its SHA-256.
  auto hashed = api::CreateRespaldoInformacion("key-1", idTrevla, q, "pw", std::nullopt);
  ASSERT_TRUE(hashed.ok()) << hashed.error().Text();
  EXPECT_EQ(vault.GetUpload(*hashed)->checksum, testutil::Sha256Sum(q));

  vault.ClearRequests();
  // The bad values are upper-case, one digit short, not hexadecimal and empty. Each is refused
  // with the same message, and no request goes out.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    auto r = api::CreateRespaldoInformacion("key-1", idTrevla, p, "pw", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "Failed to calculate hash: invalid SHA-256 \"" + bad + "\": not 64 lower-case hexadecimal digits");
  }
  EXPECT_TRUE(vault.Requests().empty());
}

// A chunk whose answer trickles in ends its attempt once a whole window
// passes with too little progress; the next attempt finishes the upload.
TEST_F(UploadTest, TricklingAnswerEndsTheAttempt) {
  api::SetHttpClientSettings({std::chrono::milliseconds(2000), 512, std::chrono::seconds(1)});
  fs::path p = dir / "a.zip";
  std::string uuid = Announce(p, 5 * kMiB);
  vault.ClearRequests();
  // The trickled answer keeps the transfer below 512 bytes in each 1-second window, so the attempt
  // ends on the speed limit. The next HEAD returns 0 and the first chunk is sent again.
  vault.TrickleAnswer("PATCH", "/api/velk-bkup/v1/respaldos/", 200, 8, std::chrono::milliseconds(100));
  Reports reports;
  testing::internal::CaptureStdout();
  velk::Status st = Upload(p, 2, reports);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_NE(out.find("Operation too slow. Less than 512 bytes moved in the last 1 seconds"), std::string::npos) << out;
  // The first PATCH has a status, since the trickled answer had started. The repeat at 0 shows the
  // vault did not keep that chunk.
  EXPECT_EQ(Sequence(vault), (std::vector<std::string>{"HEAD", "PATCH 0", "HEAD", "PATCH 0", "PATCH " + k4}));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

// The upload URL store's folder is its owner's only.
TEST_F(UploadTest, StoreFolderIsTheOwnersOnly) {
  // Only the folder at DBPath is checked: no permission bits for group or others, and all three
  // for the owner.
  ASSERT_TRUE(api::createStore().ok());
  auto perms = fs::status(api::DBPath).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);
}

// The fingerprint in chosen time zones (POSIX zone rules need no zone files).
TEST(UploadFingerprint, NameSizeAndLocalModificationTime) {
  auto dir = testutil::FreshDir("fingerprint");
  fs::path p = dir / "respaldo 1.zip";
  testutil::MakeFile(p, 1234);
  // TZ is saved so it can be put back after the cases change it.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  struct Case {
    const char* tz;
    // The fraction is printed with trailing zeros dropped: 500000000 ns gives ".5", 1000 ns gives
    // ".000001", and 0 ns gives no fraction at all.
    long long nanos;  // past 2024-03-01 10:20:30 UTC
    std::string want;
  } cases[] = {
      {"UTC0", 0, "respaldo 1.zip-1234-2024-03-01 10:20:30 +0000 UTC"},
      {"UTC0", 500000000, "respaldo 1.zip-1234-2024-03-01 10:20:30.5 +0000 UTC"},
      {"UTC0", 123456789, "respaldo 1.zip-1234-2024-03-01 10:20:30.123456789 +0000 UTC"},
      {"UTC0", 1000, "respaldo 1.zip-1234-2024-03-01 10:20:30.000001 +0000 UTC"},
      {"CST6", 250000000, "respaldo 1.zip-1234-2024-03-01 04:20:30.25 -0600 CST"},
      {"<-03>3", 0, "respaldo 1.zip-1234-2024-03-01 07:20:30 -0300 -03"},
      {"IST-5:30", 0, "respaldo 1.zip-1234-2024-03-01 15:50:30 +0530 IST"},
  };
  const auto base = std::chrono::sys_seconds(std::chrono::seconds(1709288430));  // 2024-03-01 10:20:30 UTC
  for (const auto& c : cases) {
    // tzset makes the C library reread TZ before the fingerprint formats local time.
    setenv("TZ", c.tz, 1);
    tzset();
    auto when = base + std::chrono::nanoseconds(c.nanos);
    // file_clock::from_sys turns the system time into the file clock that last_write_time takes.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
    auto fp = api::UploadFingerprint(p);
    ASSERT_TRUE(fp.ok());
    EXPECT_EQ(*fp, c.want) << c.tz;
  }
  // TZ is put back as it was, or removed if it was unset, and then reread.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
