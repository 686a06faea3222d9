// Fixture folders, archive parsing and peer tools for the archive tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ziptest {

namespace fs = std::filesystem;

// A fresh folder under the working directory, removed on destruction.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag) {
    static int counter = 0;
    path_ = fs::absolute(fs::path("tmp") / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(o.good()) << p;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::ostringstream s;
  s << i.rdbuf();
  return s.str();
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 r(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}

// Text that compresses several times over, like a log.
inline std::string LogText(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  static const char* words[] = {"backup", "folder", "upload", "INFO", "WARN", "request", "done", "retry"};
  std::string s;
  while (s.size() < n) {
    s += "2024-03-01T10:00:" + std::to_string(r() % 60) + " " + words[r() % 8] + " " + words[r() % 8] +
         " id=" + std::to_string(r() % 100000) + "\n";
  }
  s.resize(n);
  return s;
}

// Runs a shell command; returns its exit status and puts stdout+stderr in out.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// The 7-Zip command line program: "7z" where installed so, else "7zz".
inline std::string SevenZip() {
  if (RunCommand("command -v 7z") == 0) return "7z";
  return "7zz";
}

// What a folder holds: relative path -> content, directories as "<dir>".
using Tree = std::map<std::string, std::string>;
inline const std::string kDirMark = "<dir>";

inline Tree ReadTree(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      t[rel] = kDirMark;
    } else {
      t[rel] = ReadFile(it->path());
    }
  }
  return t;
}

// Little-endian fields of an archive held in memory.
inline std::uint64_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

struct ParsedEntry {
  std::string name;
  // Central directory record.
  std::uint64_t made_by, needed, flags, method, time, date, crc, csize, usize, internal_attr, external_attr;
  std::uint64_t comment_len, local_offset;
  std::string extra;
  // Local header.
  std::uint64_t l_needed, l_flags, l_method, l_time, l_date, l_crc, l_csize, l_usize;
  std::string l_name, l_extra;
  std::string data;  // stored bytes
  // Data descriptor.
  std::uint64_t d_sig, d_crc, d_csize, d_usize;
};

struct ParsedArchive {
  std::vector<ParsedEntry> entries;
  std::uint64_t comment_len = 0;
  bool zip64_end = false;
};

// Reads the archive back field by field: end record, central directory and,
// for every entry, its local header, data and data descriptor.
inline ParsedArchive Parse(const std::string& b) {
  ParsedArchive a;
  std::size_t eocd = b.size() - 22;
  EXPECT_EQ(Le(b, eocd, 4), 0x06054b50u);
  a.comment_len = Le(b, eocd + 20, 2);
  std::uint64_t count = Le(b, eocd + 10, 2);
  std::uint64_t cd_off = Le(b, eocd + 16, 4);
  if (count == 0xFFFF || cd_off == 0xFFFFFFFFu) {
    std::size_t loc = eocd - 20;
    EXPECT_EQ(Le(b, loc, 4), 0x07064b50u);
    std::size_t e64 = Le(b, loc + 8, 8);
    EXPECT_EQ(Le(b, e64, 4), 0x06064b50u);
    count = Le(b, e64 + 32, 8);
    cd_off = Le(b, e64 + 48, 8);
    a.zip64_end = true;
  }
  std::size_t p = cd_off;
  for (std::uint64_t i = 0; i < count; ++i) {
    ParsedEntry e{};
    EXPECT_EQ(Le(b, p, 4), 0x02014b50u);
    e.made_by = Le(b, p + 4, 2);
    e.needed = Le(b, p + 6, 2);
    e.flags = Le(b, p + 8, 2);
    e.method = Le(b, p + 10, 2);
    e.time = Le(b, p + 12, 2);
    e.date = Le(b, p + 14, 2);
    e.crc = Le(b, p + 16, 4);
    e.csize = Le(b, p + 20, 4);
    e.usize = Le(b, p + 24, 4);
    std::size_t nlen = Le(b, p + 28, 2), xlen = Le(b, p + 30, 2);
    e.comment_len = Le(b, p + 32, 2);
    e.internal_attr = Le(b, p + 36, 2);
    e.external_attr = Le(b, p + 38, 4);
    e.local_offset = Le(b, p + 42, 4);
    e.name = b.substr(p + 46, nlen);
    e.extra = b.substr(p + 46 + nlen, xlen);
    p += 46 + nlen + xlen + e.comment_len;
    // ZIP64 sizes and offset, in their fixed order.
    bool zip64_desc = false;
    for (std::size_t x = 0; x + 4 <= e.extra.size();) {
      std::uint64_t id = Le(e.extra, x, 2), len = Le(e.extra, x + 2, 2);
      if (id == 0x0001) {
        std::size_t q = x + 4;
        if (e.usize == 0xFFFFFFFFu) e.usize = Le(e.extra, q, 8), q += 8, zip64_desc = true;
        if (e.csize == 0xFFFFFFFFu) e.csize = Le(e.extra, q, 8), q += 8;
        if (e.local_offset == 0xFFFFFFFFu) e.local_offset = Le(e.extra, q, 8);
      }
      x += 4 + len;
    }
    std::size_t l = e.local_offset;
    EXPECT_EQ(Le(b, l, 4), 0x04034b50u);
    e.l_needed = Le(b, l + 4, 2);
    e.l_flags = Le(b, l + 6, 2);
    e.l_method = Le(b, l + 8, 2);
    e.l_time = Le(b, l + 10, 2);
    e.l_date = Le(b, l + 12, 2);
    e.l_crc = Le(b, l + 14, 4);
    e.l_csize = Le(b, l + 18, 4);
    e.l_usize = Le(b, l + 22, 4);
    std::size_t lnlen = Le(b, l + 26, 2), lxlen = Le(b, l + 28, 2);
    e.l_name = b.substr(l + 30, lnlen);
    e.l_extra = b.substr(l + 30 + lnlen, lxlen);
    for (std::size_t x = 0; x + 4 <= e.l_extra.size(); x += 4 + Le(e.l_extra, x + 2, 2)) {
      if (Le(e.l_extra, x, 2) == 0x0001) zip64_desc = true;
    }
    std::size_t data = l + 30 + lnlen + lxlen;
    e.data = b.substr(data, e.csize);
    std::size_t d = data + e.csize;
    e.d_sig = Le(b, d, 4);
    e.d_crc = Le(b, d + 4, 4);
    if (zip64_desc) {
      e.d_csize = Le(b, d + 8, 8);
      e.d_usize = Le(b, d + 16, 8);
    } else {
      e.d_csize = Le(b, d + 8, 4);
      e.d_usize = Le(b, d + 12, 4);
    }
    a.entries.push_back(e);
  }
  return a;
}

inline std::string AesExtraRecord() { return std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11); }

// Extracts with 7-Zip and with bsdtar and checks both give back `want`; also
// runs 7-Zip's own test of the archive.
inline void ExpectReadersGiveBack(const std::string& archive, const std::string& pass, const Tree& want) {
  std::string out;
  const std::string pw = pass.empty() ? "" : " -p" + Quote(pass);
  EXPECT_EQ(RunCommand(SevenZip() + " t" + pw + " " + Quote(archive), &out), 0) << out;
  {
    TempFolder dest("7z-out");
    EXPECT_EQ(RunCommand(SevenZip() + " x -y" + pw + " -o" + Quote(dest.str()) + " " + Quote(archive), &out), 0) << out;
    EXPECT_EQ(ReadTree(dest.path()), want) << "7-Zip extraction differs";
  }
  {
    TempFolder dest("bsdtar-out");
    const std::string bpw = pass.empty() ? "" : " --passphrase " + Quote(pass);
    EXPECT_EQ(RunCommand("bsdtar" + bpw + " -xf " + Quote(archive) + " -C " + Quote(dest.str()), &out), 0) << out;
    EXPECT_EQ(ReadTree(dest.path()), want) << "bsdtar extraction differs";
  }
}

// Points the system temporary folder at a fresh folder for each test, so
// that archives and leftovers of one test show there and nowhere else.
class SystemTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempFolder>("systmp");
    ::setenv("TMPDIR", tmp_->str().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    tmp_.reset();
  }
  std::unique_ptr<TempFolder> tmp_;
};

}  // namespace ziptest
