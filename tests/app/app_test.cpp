/*
 * Checks configuration reading, the unique-id generator and the logger against real files in a
 * fresh temporary folder. TempDir gives a test its own folder named with a PseudoUUID and removes
 * the whole tree when it goes out of scope, so files written through Write vanish even when an
 * assertion ends the test early. Config tests go from text and extension through ParseConfig, then
 * through FindConfigFile's search order and ReadConfigFile. Logger tests open their own FILE
 * handles, pass them to Logger and read back what it wrote.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/config.h"
#include "app/logger.h"
#include "app/uuid.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // The hex-and-dash id keeps repeated or parallel runs from sharing a folder and holds no path
    // separator.
    path_ = fs::temp_directory_path() / ("velk-app-" + app::PseudoUUID());
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const fs::path& rel, const std::string& text) const {
    // Parents are created first so a nested relative path like "parent/work/config.yml" is written
    // in one call. The temporary stream is flushed and closed at the end of the statement.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Reads in binary mode so bytes, line endings included, compare exactly.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct FormatCase {
  const char* ext;
  const char* text;
  int64_t port;
};

// Key lookup ignores case, and both a string and a whole float value become the port. A missing
// key leaves APIPort at 0. In the second TOML case only the top-level key counts, so APIPort = 1
// under [section] does not replace 9000. Properties files accept '=', ':' or a blank as separator.
TEST(ConfigParse, EveryFormatReadsAPIPortWhateverItsCase) {
  const FormatCase cases[] = {
      {"json", R"({"APIPort": 7471})", 7471},
      {"json", R"({"apiport": "7471", "other": [1,2]})", 7471},
      {"json", R"({"APIPORT": 8080.0})", 8080},
      {"json", R"({"nothing": 1})", 0},
      {"toml", "title = \"x\"\nAPIPort = 7471\n", 7471},
      {"toml", "apiport = \"9000\"\n[section]\nAPIPort = 1\n", 9000},
      {"yaml", "APIPort: 7471\nother: x\n", 7471},
      {"yml", "apiport: \"7471\"\n", 7471},
      {"yaml", "", 0},
      {"properties", "# comment\n! another\nAPIPort = 7471\nname: agent\n", 7471},
      {"props", "apiport:7000", 7000},
      {"prop", "APIPORT 7100\n", 7100},
      {"hcl", "# c\n// c\n/* block\n comment */\nAPIPort = 7471\nname = \"x\"\n", 7471},
      {"hcl", "apiport = \"7200\" # trailing\nblock { x = 1 }\n", 7200},
  };
  for (const auto& c : cases) {
    auto got = app::ParseConfig(c.text, c.ext);
    // The streamed message, including got.error(), is evaluated only when the assertion fails, so
    // it never reads the error of a good result.
    ASSERT_TRUE(got.ok()) << c.ext << ": " << c.text << " -> " << got.error().Text();
    EXPECT_EQ(got->APIPort, c.port) << c.ext << ": " << c.text;
  }
}

// Syntax errors start with "While parsing config: ". A file that parses but holds an APIPort that
// cannot become a number fails with a message naming the key and without that prefix, which keeps
// the two kinds apart.
TEST(ConfigParse, BrokenFilesAndUndecodableValuesFail) {
  const std::pair<const char*, const char*> parse_errors[] = {
      {"json", "{\"APIPort\": "}, {"json", "[1]"},      {"toml", "APIPort = = 1"},
      {"yaml", "a: [1, 2"},       {"hcl", "APIPort 7"}, {"hcl", "x = \"unterminated\n"},
  };
  for (const auto& [ext, text] : parse_errors) {
    auto got = app::ParseConfig(text, ext);
    ASSERT_FALSE(got.ok()) << ext << ": " << text;
    EXPECT_EQ(got.error().Text().rfind("While parsing config: ", 0), 0u) << got.error().Text();
  }
  auto bad = app::ParseConfig(R"({"APIPort": "seven"})", "json");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("APIPort"), std::string::npos);
  EXPECT_EQ(bad.error().Text().find("While parsing"), std::string::npos);
}

// Folders are searched in the order given, and the first folder holding any config file wins, so
// work's config.yml beats the parent's config.json. Within one folder, json is chosen over yml.
TEST(ConfigSearch, WorkingFolderBeatsParentAndJsonBeatsYaml) {
  TempDir t;
  t.Write("parent/config.json", R"({"APIPort": 1})");
  t.Write("parent/work/config.yml", "APIPort: 2\n");
  std::vector<fs::path> folders = {t.path() / "parent/work", t.path() / "parent"};
  auto found = app::FindConfigFile(folders);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->filename(), "config.yml");
  EXPECT_EQ(app::ReadConfigFile(*found)->APIPort, 2);

  t.Write("parent/work/config.json", R"({"APIPort": 3})");
  found = app::FindConfigFile(folders);
  EXPECT_EQ(found->filename(), "config.json");
  EXPECT_EQ(app::ReadConfigFile(*found)->APIPort, 3);

  // Only the parent has one.
  fs::remove(t.path() / "parent/work/config.json");
  fs::remove(t.path() / "parent/work/config.yml");
  found = app::FindConfigFile(folders);
  EXPECT_EQ(found->parent_path(), t.path() / "parent");
}

// The error names the stem and the folder list, rendered as bracketed, blank-separated paths and
// then quoted. Quote backslash-escapes double quotes, backslashes and newlines, as the last check
// shows.
TEST(ConfigSearch, NotFoundNamesStemAndFoldersQuoted) {
  TempDir t;
  auto found = app::FindConfigFile({t.path() / "a", t.path()});
  ASSERT_FALSE(found.ok());
  std::string dirs = "[" + (t.path() / "a").string() + " " + t.path().string() + "]";
  EXPECT_EQ(found.error().Text(), "Config File \"config\" Not Found in \"" + dirs + "\"");
  EXPECT_EQ(app::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

// All 200 draws must match the uppercase 8-4-4-4-12 hex form, and the set size catches any repeat.
TEST(PseudoUUID, UpperHexInFiveGroupsAndDistinct) {
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = app::PseudoUUID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Eight threads each write 200 lines of 100 copies of one letter. The console and file copies must
// be identical, and every line must be whole. Print adds a newline only when the text lacks one,
// so "two\n" stays one line.
TEST(Logger, EntriesCarryTimestampEndInNewlineAndNeverInterleave) {
  TempDir t;
  fs::path console_path = t.path() / "console", file_path = t.path() / "file";
  std::FILE* console = std::fopen(console_path.c_str(), "w");
  std::FILE* file = std::fopen(file_path.c_str(), "a");
  {
    app::Logger log(console, file);
    log.Print("one");
    log.Print("two\n");
    log.Println("a", 1, velk::Error::Wrap("ctx", velk::Error("cause")));
    log.Printf("[{}] {}", 400, "multi\nline");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&log, i] {
        for (int j = 0; j < 200; ++j) log.Print(std::string(100, static_cast<char>('a' + i)));
      });
    for (auto& th : threads) th.join();
  }
  std::fclose(console);
  std::fclose(file);
  std::string text = ReadAll(file_path);
  EXPECT_EQ(text, ReadAll(console_path));
  // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters, which is why substr(20) gives the message
  // body below.
  const std::regex stamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The first four calls give 5 lines, because the Printf text spans two lines. The threads add 8
  // × 200.
  ASSERT_EQ(lines.size(), 5u + 1600u);
  EXPECT_TRUE(std::regex_search(lines[0], stamp));
  EXPECT_EQ(lines[0].substr(20), "one");
  EXPECT_EQ(lines[1].substr(20), "two");
  EXPECT_EQ(lines[2].substr(20), "a 1 ctx: cause");
  EXPECT_EQ(lines[3].substr(20), "[400] multi");
  // Only the first line of a multi-line entry gets the stamp; the rest follows as written.
  EXPECT_EQ(lines[4], "line");
  for (size_t i = 5; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
    std::string body = lines[i].substr(20);
    // A body made of one repeated letter shows no other thread's output landed inside the line.
    ASSERT_EQ(body, std::string(100, body[0]));
  }
}

// The file is opened in "a" mode, so after truncation to zero the next entry goes to the new end
// instead of past the old 1021 bytes (20 stamp + 1000 + newline). The file then holds just 26
// bytes: the stamp plus "after\n".
TEST(Logger, AppendModeKeepsWritingAtTheEndAfterTruncation) {
  TempDir t;
  fs::path p = t.path() / "log";
  std::FILE* devnull = std::fopen("/dev/null", "w");
  std::FILE* file = std::fopen(p.c_str(), "a");
  app::Logger log(devnull, file);
  log.Print(std::string(1000, 'x'));
  fs::resize_file(p, 0);
  log.Print("after");
  std::string text = ReadAll(p);
  EXPECT_EQ(text.size(), 26u);
  EXPECT_EQ(text.substr(20), "after\n");
  std::fclose(file);
  std::fclose(devnull);
}

}  // namespace
