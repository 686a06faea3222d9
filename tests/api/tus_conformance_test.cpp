// The upload client against a reference tus server nobody here wrote
// (@tus/server with @tus/file-store, run by node on 127.0.0.1): create,
// upload in chunks, kill the uploading process, resume from a new one, and
// compare the bytes the server stored with the archive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace {

using testutil::Child;
using testutil::kMiB;
namespace fs = std::filesystem;

const char* kCollection = "/api/velk-bkup/v1/respaldos/7/informacion-resguardada";

std::vector<std::string> DriverLines(Child& c, std::size_t stopAfterProgress = 0) {
  std::vector<std::string> out;
  std::string line;
  std::size_t progress = 0;
  while (c.ReadLine(&line)) {
    if (line.rfind("progress ", 0) == 0 || line.rfind("uuid ", 0) == 0 || line == "done" ||
        line.rfind("error ", 0) == 0) {
      out.push_back(line);
    }
    if (line.rfind("progress ", 0) == 0 && ++progress == stopAfterProgress) break;
  }
  return out;
}

std::int64_t Offset(const std::string& progressLine) { return std::stoll(progressLine.substr(9)); }

class TusConformance : public ::testing::TestWithParam<const char*> {};

TEST_P(TusConformance, CreateUploadKillResume) {
  ASSERT_TRUE(fs::exists(fs::path(TUS_SERVER_DIR) / "node_modules" / "@tus" / "server"))
      << "the reference server is not installed: run tests/api/prepare.sh";
  std::string mode = GetParam();
  fs::path dir = testutil::FreshDir(std::string("tus-") + mode);
  fs::path files = dir / "files";
  Child server(
      {"/usr/bin/env", "node", (fs::path(TUS_SERVER_DIR) / "server.js").string(), files.string(), kCollection, mode});
  std::string port;
  ASSERT_TRUE(server.ReadLine(&port));
  std::string base = "http://127.0.0.1:" + port;

  fs::path archive = dir / "respaldo-2024.zip";
  std::string data = testutil::MakeFile(archive, 30 * kMiB + 5, 3);

  std::string uuid;
  {
    Child c({UPLOAD_DRIVER, "create", base, "key-1", "7", archive.string(), "pw"}, dir);
    auto lines = DriverLines(c);
    ASSERT_EQ(c.Wait(), 0) << (lines.empty() ? "" : lines.back());
    ASSERT_EQ(lines.size(), 1u);
    uuid = lines[0].substr(5);
  }
  ASSERT_EQ(uuid.size(), 32u);
  // The server decoded the metadata as we meant it.
  auto info = nlohmann::json::parse(testutil::ReadFile(files / (uuid + ".json")));
  EXPECT_EQ(info["metadata"]["filename"], "respaldo-2024.zip");
  EXPECT_EQ(info["metadata"]["idrespaldo"], "7");
  EXPECT_EQ(info["metadata"]["apikey"], "key-1");
  EXPECT_EQ(info["size"], static_cast<std::int64_t>(data.size()));

  // First process: a slow consumer; killed after two confirmed chunks.
  std::int64_t confirmed = 0;
  {
    Child c({UPLOAD_DRIVER, "upload", base, "key-1", "7", archive.string(), "15", "150"}, dir);
    auto lines = DriverLines(c, 2);
    ASSERT_EQ(lines.size(), 2u);
    confirmed = Offset(lines[1]);
    c.Kill();
    c.Wait();
  }
  EXPECT_EQ(confirmed, static_cast<std::int64_t>(8 * kMiB));
  EXPECT_GE(static_cast<std::int64_t>(fs::file_size(files / uuid)), confirmed);

  // Second process: asks the server for the offset and finishes.
  std::vector<std::string> lines;
  {
    Child c({UPLOAD_DRIVER, "upload", base, "key-1", "7", archive.string(), "15"}, dir);
    lines = DriverLines(c);
    ASSERT_EQ(c.Wait(), 0) << (lines.empty() ? "" : lines.back());
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "done");
  EXPECT_GT(Offset(lines.front()), confirmed);
  EXPECT_EQ(Offset(lines[lines.size() - 2]), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(testutil::ReadFile(files / uuid), data);
}

INSTANTIATE_TEST_SUITE_P(LocationForms, TusConformance, ::testing::Values("absolute", "relative"));

}  // namespace
