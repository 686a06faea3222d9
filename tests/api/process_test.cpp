// Uploads across processes: a killed upload resumes in a new process from
// the stored URL, and the store's own failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakevault/fake_vault.h"
#include "test_util.h"

namespace {

using fakevault::FakeVault;
using testutil::Child;
using testutil::kMiB;
namespace fs = std::filesystem;

struct Line {
  std::string kind;  // "uuid", "progress", "done", "error"
  std::string rest;
};

// The driver's own lines (log lines are skipped).
std::vector<Line> Parse(const std::vector<std::string>& lines) {
  std::vector<Line> out;
  for (const auto& l : lines) {
    for (const char* kind : {"uuid", "progress", "done", "error"}) {
      std::string k = kind;
      if (l == k || l.rfind(k + " ", 0) == 0) out.push_back({k, l.size() > k.size() ? l.substr(k.size() + 1) : ""});
    }
  }
  return out;
}

std::int64_t OffsetOf(const Line& l) { return std::stoll(l.rest.substr(0, l.rest.find(' '))); }

std::vector<std::string> Driver(const std::vector<std::string>& args, const fs::path& cwd, int* status) {
  std::vector<std::string> argv{UPLOAD_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, cwd);
  auto lines = c.ReadAll();
  *status = c.Wait();
  return lines;
}

TEST(UploadAcrossProcesses, KilledUploadResumesFromTheVaultsOffset) {
  FakeVault vault;
  vault.AddAccount("key-1", "1", "R", "N");
  std::string id = vault.AddDefinition("key-1", "Diario");
  fs::path dir = testutil::FreshDir("killed");
  fs::path archive = dir / "respaldo.zip";
  std::string data = testutil::MakeFile(archive, 40 * kMiB + 17, 7);

  int status = 0;
  auto created = Parse(Driver({"create", vault.BaseURL(), "key-1", id, archive.string(), "pw"}, dir, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(created[0].kind, "uuid");
  std::string uuid = created[0].rest;

  // A slow consumer keeps the first process mid-upload; kill it there.
  std::int64_t confirmed = 0;
  {
    Child first({UPLOAD_DRIVER, "upload", vault.BaseURL(), "key-1", id, archive.string(), "15", "200"}, dir);
    std::string line;
    while (first.ReadLine(&line)) {
      auto parsed = Parse({line});
      if (!parsed.empty() && parsed[0].kind == "progress") {
        confirmed = OffsetOf(parsed[0]);
        break;
      }
    }
    first.Kill();
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  ASSERT_GT(confirmed, 0);
  ASSERT_LT(confirmed, static_cast<std::int64_t>(data.size()));

  vault.ClearRequests();
  auto second = Parse(Driver({"upload", vault.BaseURL(), "key-1", id, archive.string(), "15"}, dir, &status));
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().kind, "done");

  auto reqs = vault.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  // Resumed where the vault stood: nothing it had confirmed went out again,
  // and every byte went out once.
  std::int64_t start = std::stoll(reqs[1].Header("Upload-Offset"));
  EXPECT_GE(start, confirmed);
  std::int64_t expect = start, sent = 0;
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    ASSERT_EQ(reqs[i].method, "PATCH");
    EXPECT_EQ(std::stoll(reqs[i].Header("Upload-Offset")), expect);
    expect += static_cast<std::int64_t>(reqs[i].bodySize);
    sent += static_cast<std::int64_t>(reqs[i].bodySize);
  }
  EXPECT_EQ(start + sent, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(vault.GetUpload(uuid)->data, data);
}

TEST(UploadAcrossProcesses, StoreFailures) {
  FakeVault vault;
  vault.AddAccount("key-1", "1", "R", "N");
  std::string id = vault.AddDefinition("key-1", "Diario");
  int status = 0;

  // The store's directory cannot be made.
  fs::path blocked = testutil::FreshDir("store-blocked");
  testutil::MakeFile(blocked / "upload-status", 3);
  testutil::MakeFile(blocked / "a.zip", 100);
  auto out =
      Parse(Driver({"create", vault.BaseURL(), "key-1", id, (blocked / "a.zip").string(), "pw"}, blocked, &status));
  EXPECT_EQ(status, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rest.rfind("Failed to create store: ", 0), 0u) << out[0].rest;
  EXPECT_TRUE(vault.Requests().empty());

  // A store deleted between the announcement and the upload: not found.
  fs::path lost = testutil::FreshDir("store-lost");
  testutil::MakeFile(lost / "a.zip", 100);
  out = Parse(Driver({"create", vault.BaseURL(), "key-1", id, (lost / "a.zip").string(), "pw"}, lost, &status));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(fs::is_directory(lost / "upload-status"));
  fs::remove_all(lost / "upload-status");
  out = Parse(Driver({"upload", vault.BaseURL(), "key-1", id, (lost / "a.zip").string(), "15"}, lost, &status));
  EXPECT_EQ(status, 1);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().kind + " " + out.back().rest, "error Failer to creade uploader: upload not found.");
}

// The upload URL store's folder is its owner's only: made so, and an
// existing one (from an earlier version) is tightened when the store opens.
TEST(UploadAcrossProcesses, StoreFolderIsTheOwnersOnly) {
  FakeVault vault;
  vault.AddAccount("key-1", "1", "R", "N");
  std::string id = vault.AddDefinition("key-1", "Diario");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    fs::path dir = testutil::FreshDir(existing ? "store-mode-existing" : "store-mode-new");
    if (existing) {
      fs::create_directory(dir / "upload-status");
      fs::permissions(dir / "upload-status", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    }
    testutil::MakeFile(dir / "a.zip", 100);
    int status = 0;
    auto out = Parse(Driver({"create", vault.BaseURL(), "key-1", id, (dir / "a.zip").string(), "pw"}, dir, &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fs::status(dir / "upload-status").permissions(), fs::perms::owner_all);
  }
}

}  // namespace
