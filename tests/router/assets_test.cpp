/*
 * Tests the embedded-file Box, MediaTypeByName and the console routes. Fixture gzips a few
 * contents at run time and builds an EmbeddedFile table that points into its own strings, so a
 * table is usable only while its Fixture lives. The Box tests check name lookup rules, one shared
 * inflated copy across threads, and errors for bad streams. ConsoleRoutesTest checks the set
 * compiled into the binary through ConsoleBox and drives SetupRouter's engine in memory through
 * ServeHTTP, with no sockets.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

#include "app/logger.h"
#include "router/assets.h"
#include "router/router.h"

namespace {

// windowBits 15+16 makes zlib write a gzip wrapper instead of a zlib one. Memory level 8 is zlib's
// default.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus 32 spare bytes is enough for one deflate call with Z_FINISH to complete. The
  // string is then cut to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A small set: names, contents, and the compressed streams the table points at.
struct Fixture {
  // big.png is 300003 bytes of almost one byte value, so it compresses small and gives a large
  // inflate to share across threads.
  std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<!DOCTYPE html><title>t</title>"},
      {"js/App.0123abcd.js", "console.log('app')"},
      {"docs/index.html", "<p>docs</p>"},
      {"img/big.png", std::string(300000, 'x') + "end"},
  };
  // The gzip streams the table points at, in the same order as files.
  std::vector<std::string> gz;
  // Each entry holds a name, a pointer to a stream, the stream's size and the size the content
  // should have once inflated.
  std::vector<router::EmbeddedFile> table;

  Fixture() {
    // Every gz entry is added before any pointer is taken. Reallocation of gz during push_back
    // therefore cannot invalidate the data() pointers stored in table.
    for (const auto& [name, data] : files) gz.push_back(Gzip(data));
    for (size_t i = 0; i < files.size(); ++i) {
      table.push_back({files[i].first.c_str(), reinterpret_cast<const unsigned char*>(gz[i].data()), gz[i].size(),
                       files[i].second.size()});
    }
  }
};

// Together the cases show the rules: a leading slash is optional, case and backslash separators
// don't matter, and an extensionless name or a trailing slash means that folder's index.html.
// Query strings, "..", "//" and percent escapes are neither stripped nor cleaned, so those names
// fail.
TEST(BoxTest, LookupRules) {
  Fixture f;
  router::Box box(f.table);
  struct Case {
    const char* name;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {"index.html", "<!DOCTYPE html><title>t</title>"},
      {"/index.html", "<!DOCTYPE html><title>t</title>"},
      {"/js/App.0123abcd.js", "console.log('app')"},
      {"/JS/APP.0123ABCD.JS", "console.log('app')"},
      {"/js/app.0123abcd.js", "console.log('app')"},
      {"\\js\\app.0123abcd.js", "console.log('app')"},
      {"docs", "<p>docs</p>"},  // a name without extension is a folder with index.html
      {"/docs/", "<p>docs</p>"},
      {"/js/App.0123abcd.js?v=1", nullptr},  // the query string is part of the name
      {"/js/App.0123abcd.js%3Fv", nullptr},
      {"/js/../index.html", nullptr},  // names are not cleaned
      {"//index.html", nullptr},
      {"/css/missing.css", nullptr},
      {"js", nullptr},
      {"", "<!DOCTYPE html><title>t</title>"},  // the root folder's index.html
  };
  // Every expected failure must carry "does not exist" in its text.
  for (const auto& tc : cases) {
    auto got = box.Open(tc.name);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got.ok()) << "'" << tc.name << "'";
      if (!got.ok()) {
        EXPECT_NE(got.error().Text().find("does not exist"), std::string::npos) << got.error().Text();
      }
    } else {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().Text();
      EXPECT_EQ(**got, tc.want) << tc.name;
    }
  }
}

// Eight threads open the large file at once, half with each spelling of the name.
TEST(BoxTest, InflatedOnceAndSharedAcrossThreads) {
  Fixture f;
  router::Box box(f.table);
  const std::string& want = f.files[3].second;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // An odd i uses the lower-case path and an even i the upper-case one without a slash. All of
      // them must reach the same cache entry.
      auto r = box.Open(i % 2 ? "/img/big.png" : "IMG/BIG.PNG");
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // A failed Open stored nothing, so it shows up here as a null pointer.
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i].get(), got[0].get()) << "every opener shares the one cached copy";
  }
  EXPECT_EQ(*got[0], want);
  // A later open after the threads must still return the cached pointer rather than inflate again.
  auto again = box.Open("img/big.png");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), got[0].get());
}

// Four kinds of bad entry: not gzip at all, a stream cut in half, a whole stream inflating to
// 300003 bytes against a declared 1000, and a whole stream 5 bytes shorter than declared.
TEST(BoxTest, CorruptEntryIsAnErrorEveryTime) {
  Fixture f;
  std::string garbage = "not a gzip stream";
  std::string truncated = f.gz[1].substr(0, f.gz[1].size() / 2);
  std::vector<router::EmbeddedFile> table = {
      {"a.js", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), 10},
      {"b.js", reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size(), f.files[1].second.size()},
      // The stream is whole but says more bytes than the table promises.
      {"c.js", reinterpret_cast<const unsigned char*>(f.gz[3].data()), f.gz[3].size(), 1000},
      {"d.js", reinterpret_cast<const unsigned char*>(f.gz[1].data()), f.gz[1].size(), f.files[1].second.size() + 5},
  };
  router::Box box(table);
  for (const char* name : {"a.js", "b.js", "c.js", "d.js"}) {
    // Each name is opened twice, so a failed inflate must not leave anything cached that a second
    // open would return as success.
    for (int i = 0; i < 2; ++i) {
      auto r = box.Open(name);
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_NE(r.error().Text().find("corrupt"), std::string::npos) << r.error().Text();
    }
  }
}

// The extension after the last dot decides, without regard to case. An unknown extension such as
// ".map", one followed by a query string, or ".ico" gives an empty string, and a dot in a folder
// name does not count.
TEST(MediaTypeTest, ByExtension) {
  struct Case {
    const char *name, *want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/css/app.1.css", "text/css; charset=utf-8"},
      {"/js/app.1.js", "application/javascript"},
      {"/JS/APP.1.JS", "application/javascript"},
      {"/img/logo.1.PNG", "image/png"},
      {"/js/app.1.js.map", ""},
      {"/js/app.1.js?x=1", ""},
      {"favicon.ico", ""},
      {"/css.d/noext", ""},
  };
  // The empty string is the answer for "no known type".
  for (const auto& tc : cases) EXPECT_EQ(router::MediaTypeByName(tc.name), tc.want) << tc.name;
}

// The console built into this binary, through the agent's own routes.
class ConsoleRoutesTest : public ::testing::Test {
 protected:
  // The routes log through the app loggers, so they are set up once for the whole suite.
  static void SetUpTestSuite() { app::InitLoggers(); }

  // Builds the request as a server would: path is the target up to the first '?', and query is
  // everything after it.
  static router::Response Get(const router::Engine& e, const std::string& target) {
    router::Request req;
    req.method = "GET";
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
    req.version = "HTTP/1.1";
    router::Response res;
    e.ServeHTTP(req, res);
    return res;
  }

  // The embedded name that starts with prefix and ends with suffix.
  static std::string Find(const std::string& prefix, const std::string& suffix) {
    // Returns the first embedded name with that prefix and suffix. "js/app." with ".js" cannot
    // match a ".js.map" name, because the suffix must end the name.
    for (const auto& n : router::ConsoleBox().Names()) {
      if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        return n;
    }
    ADD_FAILURE() << "no embedded " << prefix << "*" << suffix;
    return "";
  }
};

// The embedded set must hold exactly 10 names, all under the served folders or at the top level.
TEST_F(ConsoleRoutesTest, EmbeddedSetHasTheBuildLayout) {
  auto names = router::ConsoleBox().Names();
  EXPECT_EQ(names.size(), 10u);
  for (const auto& n : names) {
    bool ok = n == "index.html" || n == "favicon.ico" || n.rfind("css/", 0) == 0 || n.rfind("js/", 0) == 0 ||
              n.rfind("img/", 0) == 0;
    EXPECT_TRUE(ok) << n;
    // One path segment below the folders the routes serve.
    EXPECT_LE(std::count(n.begin(), n.end(), '/'), 1) << n;
  }
  // Each of the eight hashed build outputs must exist; Find records the failure itself.
  for (auto [prefix, suffix] :
       std::vector<std::pair<std::string, std::string>>{{"js/app.", ".js"},
                                                        {"js/chunk-vendors.", ".js"},
                                                        {"js/app.", ".js.map"},
                                                        {"js/chunk-vendors.", ".js.map"},
                                                        {"css/app.", ".css"},
                                                        {"css/chunk-vendors.", ".css"},
                                                        {"img/logo_velk_blanco.", ".png"},
                                                        {"img/Trevla_Editable_blanco.", ".png"}}) {
    Find(prefix, suffix);
  }
}

// "/" and "/index.html" must give the same page with the HTML type and the CORS header.
TEST_F(ConsoleRoutesTest, ServesThePageAndFiles) {
  auto e = router::SetupRouter();
  auto root = Get(*e, "/"), index = Get(*e, "/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(root.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body, index.body);
  EXPECT_NE(root.body.find("<title>VELK Trevla Backup</title>"), std::string::npos);
  EXPECT_EQ(root.get_header_value("Access-Control-Allow-Origin"), "*");

  std::string app = Find("js/app.", ".js");
  // The page links both scripts and both style sheets.
  for (const auto& n : router::ConsoleBox().Names()) {
    if (!(n.ends_with(".js") || n.ends_with(".css"))) continue;
    EXPECT_NE(root.body.find("/" + n), std::string::npos) << "index.html links " << n;
  }

  std::string upper = app;
  // Changes the case of everything after "js/", so only the file part differs in case from the
  // embedded name.
  std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3, ::toupper);  // "js/" stays
  struct Case {
    std::string target;
    int status;
    std::string type;
  } cases[] = {
      {"/" + app, 200, "application/javascript"},
      {"/" + upper, 200, "application/javascript"},
      {"/" + Find("css/app.", ".css"), 200, "text/css; charset=utf-8"},
      {"/" + Find("img/logo_velk_blanco.", ".png"), 200, "image/png"},
      {"/" + app + ".map", 200, "text/plain; charset=utf-8"},
      {"/" + app + "?v=1", 500, "text/plain; charset=utf-8"},
      {"/css/missing.css", 500, "text/plain; charset=utf-8"},
      {"/JS/" + app.substr(3), 404, "text/plain"},
      {"/favicon.ico", 404, "text/plain"},
  };
  // A case-changed file name is still found, while an upper-case "/JS/" prefix matches no route
  // and gets the engine's 404. A ".map" is served as plain text. A query on a file target and a
  // missing file both answer 500 with the Box's "does not exist" text. favicon.ico has no route
  // and gets the engine's 404.
  for (const auto& tc : cases) {
    auto res = Get(*e, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    if (!tc.type.empty()) {
      EXPECT_EQ(res.get_header_value("Content-Type"), tc.type) << tc.target;
    }
    if (tc.status == 500) {
      EXPECT_NE(res.body.find("does not exist"), std::string::npos) << res.body;
    }
  }
  // Both spellings must give the same bytes, equal to the Box's inflated content.
  auto js = Get(*e, "/" + app), js2 = Get(*e, "/" + upper);
  EXPECT_EQ(js.body, js2.body);
  EXPECT_EQ(js.body, *router::ConsoleBox().Open(app).value());
}

}  // namespace
