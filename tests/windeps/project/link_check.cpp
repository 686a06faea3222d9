// Calls every library the agent links once and checks the answer, so that a
// prefix that links but misbehaves at run time (wrong TLS backend, no random
// source, a library built without threads) fails here. One line per library;
// status 0 only when all of them pass.
#include <curl/curl.h>
#include <fmt/format.h>
#include <leveldb/db.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by every check: Report adds one per failed check, and main's last line and exit status
// depend only on whether it is still zero.
int failures = 0;

// Pads "ok  " to the width of "FAIL" so the library names line up in one column.
void Report(const char* name, bool ok, const std::string& detail) {
  std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", name, detail.c_str());
  if (!ok) ++failures;
}

// Runs one check; an exception is that check's failure.
void Check(const char* name, const std::function<std::string(bool&)>& body) {
  // Starts false, so a body that returns early or throws counts as a failure unless it set ok
  // itself.
  bool ok = false;
  std::string detail;
  try {
    detail = body(ok);
  } catch (const std::exception& e) {
    // Reset because the body may have set ok to true before the throw.
    ok = false;
    detail = std::string("exception: ") + e.what();
  }
  Report(name, ok, detail);
}

// Two lowercase hex digits per byte, so bytes 0x0a and 0xff give "0aff".
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // One exec runs three statements on an in-memory database; the callback fires once, for the
  // single SELECT row, and stores 40 + 2 into sum.
  Check("sqlite3", [](bool& ok) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return std::string("open failed");
    int sum = 0;
    char* err = nullptr;
    const int rc = sqlite3_exec(
        db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (40), (2); SELECT sum(x) FROM t;",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &sum, &err);
    std::string detail = fmt::format("{} threadsafe={} sum={}", sqlite3_libversion(), sqlite3_threadsafe(), sum);
    if (rc != SQLITE_OK) detail += fmt::format(" error={}", err ? err : "?");
    // sqlite3_free accepts null, so this runs whether or not an error message was set.
    sqlite3_free(err);
    sqlite3_close(db);
    // sqlite3_threadsafe() must be 1, the serialized mode, so a library built without threads (0)
    // fails.
    ok = rc == SQLITE_OK && sum == 42 && sqlite3_threadsafe() == 1;
    return detail;
  });

  Check("leveldb", [](bool& ok) {
    namespace fs = std::filesystem;
    // The steady clock's tick count keeps the folder name apart from other runs.
    const fs::path dir = fs::temp_directory_path() /
                         fmt::format("velk-windeps-{}", std::chrono::steady_clock::now().time_since_epoch().count());
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(options, dir.string(), &raw);
    // Nothing was opened, so there is nothing to destroy; ok stays false.
    if (!s.ok()) return "open " + dir.string() + ": " + s.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::string value;
    s = db->Put(leveldb::WriteOptions(), "key", "value");
    if (s.ok()) s = db->Get(leveldb::ReadOptions(), "key", &value);
    // The database is closed first, so that DestroyDB and remove_all find no files still held
    // open.
    db.reset();
    leveldb::DestroyDB(dir.string(), options);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ok = s.ok() && value == "value";
    return fmt::format("{} get={} ({})", s.ToString(), value, dir.string());
  });

  Check("curl", [](bool& ok) {
    // Each early return leaves ok false.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::string("global init failed");
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    const std::string tls = v->ssl_version ? v->ssl_version : "";
    const bool https = (v->features & CURL_VERSION_SSL) != 0;
    const bool zlib = v->libz_version != nullptr;
    CURL* h = curl_easy_init();
    if (h == nullptr) return std::string("easy init failed");
    // The protocols the agent allows must all be there.
    const CURLcode proto = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    // One real exchange with a loopback server: sockets, the resolver thread,
    // the transfer.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free loopback port, which the next line reads back for the
    // URL.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket peer(io);
      acceptor.accept(peer, ec);
      if (ec) return;
      std::string request;
      std::array<char, 1024> buf{};
      // Reads until the blank line that ends the request headers, capped at 64 KiB so an endless
      // request cannot grow the buffer without bound.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const size_t n = peer.read_some(boost::asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf.data(), n);
      }
      // Content-Length 5 matches "hello", and "Connection: close" lets curl finish when the socket
      // closes.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      boost::asio::write(peer, boost::asio::buffer(answer), ec);
    });
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, fmt::format("http://127.0.0.1:{}/hello", port).c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) acceptor.close();  // frees a server still waiting
    // Joined before the lambda ends, because the thread uses io and acceptor by reference.
    server.join();
    curl_easy_cleanup(h);
    curl_global_cleanup();
    // Beyond a 200 answer with body "hello", the build must have HTTPS, zlib, and Schannel as its
    // TLS backend.
    ok = proto == CURLE_OK && rc == CURLE_OK && status == 200 && body == "hello" && https && zlib &&
         tls.find("Schannel") != std::string::npos;
    return fmt::format("libcurl {} tls={} zlib={} GET 127.0.0.1 -> {} {} ({})", v->version, tls,
                       zlib ? v->libz_version : "none", status, body, curl_easy_strerror(rc));
  });

  Check("openssl", [](bool& ok) {
    const std::string abc = "abc";
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // The digest of "abc" is compared below with a fixed value, so a broken hash shows.
    const bool digest = EVP_Digest(abc.data(), abc.size(), md.data(), &len, EVP_sha256(), nullptr) == 1;
    const std::string hex = Hex(md.data(), len);
    std::array<unsigned char, 32> r1{}, r2{};
    // Two 32-byte draws must both succeed and differ; equal draws would point to a missing random
    // source.
    const bool rand = RAND_bytes(r1.data(), r1.size()) == 1 && RAND_bytes(r2.data(), r2.size()) == 1 && r1 != r2;
    // A fetch by name with a null library context shows that the default provider offers
    // AES-256-ECB; the cast drops const only so the cipher can be freed.
    const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(aes));
    ok = digest && rand && aes != nullptr && hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    return fmt::format("{} sha256(abc)={} rand={} aes256={}", OpenSSL_version(OPENSSL_VERSION), hex, rand,
                       aes != nullptr);
  });

  Check("zlib", [](bool& ok) {
    const std::string text(1000, 'z');
    // compressBound sizes the buffer for any input of this length, so compress cannot run out of
    // room.
    std::vector<Bytef> packed(compressBound(text.size()));
    uLongf packed_len = packed.size();
    int rc = compress(packed.data(), &packed_len, reinterpret_cast<const Bytef*>(text.data()), text.size());
    std::string back(text.size(), '\0');
    uLongf back_len = back.size();
    // uncompress runs only when compress succeeded; back_len comes back as the restored length,
    // and back must then equal the original 1000 bytes.
    if (rc == Z_OK) rc = uncompress(reinterpret_cast<Bytef*>(back.data()), &back_len, packed.data(), packed_len);
    ok = rc == Z_OK && back == text;
    return fmt::format("{} {} -> {} bytes", zlibVersion(), text.size(), packed_len);
  });

  Check("yaml-cpp", [](bool& ok) {
    // Checks both a map lookup and a sequence index: b[1] must be "y".
    const YAML::Node n = YAML::Load("a: 1\nb: [x, y]\n");
    const int a = n["a"].as<int>();
    const std::string b1 = n["b"][1].as<std::string>();
    ok = a == 1 && b1 == "y";
    return fmt::format("a={} b[1]={}", a, b1);
  });

  Check("nlohmann-json", [](bool& ok) {
    const auto j = nlohmann::json::parse(R"({"k": [1, 2, 3], "s": "\u00e9"})");
    ok = j["k"].size() == 3 && j["s"].get<std::string>() == "\xc3\xa9";
    return j.dump();
  });

  Check("fmt", [](bool& ok) {
    // 42 right-aligned in width 5, 3.14159 rounded to two decimals, then a plain string.
    const std::string s = fmt::format("{:>5}|{:.2f}|{}", 42, 3.14159, "x");
    ok = s == "   42|3.14|x";
    return s;
  });

  Check("toml++", [](bool& ok) {
    const toml::table t = toml::parse("x = 3\n[s]\nname = \"n\"\n");
    // value() gives an empty optional when the key is missing or of another type, shown in the
    // detail as -1 or "?".
    const auto x = t["x"].value<int64_t>();
    const auto name = t["s"]["name"].value<std::string>();
    ok = x == 3 && name == "n";
    return fmt::format("x={} s.name={}", x.value_or(-1), name.value_or("?"));
  });

  Check("boost-asio", [](bool& ok) {
    boost::asio::io_context io;
    bool ran = false;
    // The posted handler runs only inside run(), so ran shows the event loop dispatched it.
    boost::asio::post(io, [&] { ran = true; });
    io.run();
    // Binding to port 0 checks the socket layer without a client; a nonzero port means the bind
    // succeeded.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    ok = ran && port != 0;
    return fmt::format("handler ran={} listening on 127.0.0.1:{}", ran, port);
  });

  Check("CLI11", [argv](bool& ok) {
    CLI::App app{"link check"};
    int n = 0;
    app.add_option("-n", n);
    std::vector<std::string> args{"7", "-n"};  // reversed, as parse() wants
    app.parse(args);
    // n becomes 7 only if "-n" was matched to the value that follows it.
    ok = n == 7;
    return fmt::format("-n 7 -> {} (program {})", n, argv[0]);
  });

  // The final summary line; a failure count replaces the success text.
  std::printf("%s\n", failures == 0 ? "all libraries work" : fmt::format("{} failed", failures).c_str());
  (void)argc;
  // Nonzero when any check failed, so a caller can test the exit status alone.
  return failures == 0 ? 0 : 1;
}
