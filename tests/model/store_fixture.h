// A fresh database file in a temporary folder of its own per test, and the
// sqlite3 shell as an independent reader of that file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "model/db.h"

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "velk-model-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the sqlite3 shell on file with the given SQL (or dot-command) and
// returns its standard output; fails the test when the shell fails.
inline std::string Shell(const fs::path& file, const std::string& sql) {
  std::string quoted;
  for (char c : sql) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  std::string cmd = "sqlite3 '" + file.string() + "' \"" + quoted + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  int rc = pclose(p.release());
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "velkbkup.db";
    auto db = model::OpenConnectionAt(file_.string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
  }

  model::Database& db() { return *db_; }
  std::string Sql(const std::string& sql) { return Shell(file_, sql); }

  TempFolder dir_;
  fs::path file_;
  std::shared_ptr<model::Database> db_;
};
