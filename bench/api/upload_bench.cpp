// Throughput of the vault client's two heavy passes, each next to a
// well-known tool doing the same work in the same run:
//   - the announcement's SHA-256 pass over a 1 GiB archive (creation
//     request included) against `openssl dgst -sha256` on the same file;
//   - the upload of that archive in 4 MiB PATCH chunks to a local server
//     that accepts and discards the bodies, against curl sending the same
//     256 PATCH requests over one connection.
// It also reports how much the process's peak resident memory grew during
// the upload.
//   upload_bench [DIR]   (the archive goes to DIR, default the temp dir)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kSize = std::int64_t{1} << 30;

// A minimal HTTP/1.1 server on 127.0.0.1 that reads and discards request
// bodies: POST answers 201 with a Location, HEAD 200 with Upload-Offset 0,
// PATCH 204 with the request's Upload-Offset advanced by the body's length.
class SinkServer {
 public:
  SinkServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { Serve(c); }).detach();
      }
    }).detach();
  }
  int Port() const { return port_; }

 private:
  static void Serve(int c) {
    std::vector<char> buf(1 << 20);
    std::string head;
    for (;;) {
      // Read up to the end of the header block.
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) {
          close(c);
          return;
        }
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      std::string headers = head.substr(0, end);
      std::string rest = head.substr(end + 4);
      std::int64_t length = 0, offset = 0;
      auto lower = headers;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::atoll(&headers[p + 17]);
      if (auto p = lower.find("\r\nupload-offset:"); p != std::string::npos) offset = std::atoll(&headers[p + 16]);
      std::int64_t have = static_cast<std::int64_t>(rest.size());
      while (have < length) {
        ssize_t n = recv(c, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), length - have)), 0);
        if (n <= 0) {
          close(c);
          return;
        }
        have += n;
      }
      head = have > length ? rest.substr(static_cast<std::size_t>(length)) : std::string();
      std::string answer;
      if (headers.rfind("POST", 0) == 0) {
        answer =
            "HTTP/1.1 201 Created\r\nLocation: /files/0123456789abcdef0123456789abcdef\r\nContent-Length: 0\r\n\r\n";
      } else if (headers.rfind("HEAD", 0) == 0) {
        answer = "HTTP/1.1 200 OK\r\nUpload-Offset: 0\r\nContent-Length: 0\r\n\r\n";
      } else {
        answer = "HTTP/1.1 204 No Content\r\nUpload-Offset: " + std::to_string(offset + length) + "\r\n\r\n";
      }
      if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
        close(c);
        return;
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double GBs(double secs) { return static_cast<double>(kSize) / secs / 1e9; }

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double TimeCommand(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path work = dir / "velk-upload-bench";
  fs::create_directories(work);
  fs::current_path(work);  // the upload URL store goes here too
  fs::path archive = work / "archive.bin";
  fs::path chunkFile = work / "chunk.bin";
  {
    std::ofstream out(archive, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(42);
    for (std::int64_t i = 0; i < kSize / static_cast<std::int64_t>(block.size()); ++i) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        std::uint64_t v = rng();
        std::memcpy(&block[j], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // curl's chunk: the first 4 MiB of the archive.
  {
    std::ifstream in(archive, std::ios::binary);
    std::vector<char> chunk(api::kChunkSize);
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::ofstream(chunkFile, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }

  SinkServer sink;
  std::string base = "http://127.0.0.1:" + std::to_string(sink.Port());
  api::SetBaseURL(base);
  std::string url = base + "/files/0123456789abcdef0123456789abcdef";

  // Warm the page cache so both checksum runs read from memory.
  TimeCommand("cat '" + archive.string() + "' > /dev/null");

  double openssl = TimeCommand("openssl dgst -sha256 '" + archive.string() + "' > /dev/null");
  auto t0 = Clock::now();
  auto uuid = api::CreateRespaldoInformacion("bench-key", "1", archive, "pw");
  double ours = Seconds(Clock::now() - t0);
  if (!uuid.ok()) {
    std::fprintf(stderr, "creation failed: %s\n", uuid.error().Text().c_str());
    return 1;
  }

  // curl: 256 PATCH requests of 4 MiB, one process, one connection.
  fs::path config = work / "curl.cfg";
  {
    std::ofstream cfg(config);
    for (std::int64_t off = 0; off < kSize; off += api::kChunkSize) {
      if (off > 0) cfg << "next\n";
      cfg << "url = \"" << url << "\"\nrequest = \"PATCH\"\nupload-file = \"" << chunkFile.string() << "\"\n"
          << "header = \"Expect:\"\nheader = \"Tus-Resumable: 1.0.0\"\n"
          << "header = \"Content-Type: application/offset+octet-stream\"\n"
          << "header = \"Upload-Offset: " << off << "\"\noutput = \"/dev/null\"\nsilent\n";
    }
  }
  double curl = TimeCommand("curl -K '" + config.string() + "'");

  long rssBefore = PeakRssKiB();
  api::ProgressQueue queue(1);
  std::thread consumer([&] {
    while (queue.Take()) {
    }
  });
  t0 = Clock::now();
  velk::Status st = api::UploadRespaldoInformacion("bench-key", "bench", "1", archive, 1, queue);
  double upload = Seconds(Clock::now() - t0);
  queue.Close();
  consumer.join();
  if (!st.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  long rssAfter = PeakRssKiB();

  std::printf("\nchecksum of 1 GiB: ours %.3f s (%.2f GB/s), openssl dgst %.3f s (%.2f GB/s): ratio %.2f\n", ours,
              GBs(ours), openssl, GBs(openssl), openssl / ours);
  std::printf("upload of 1 GiB in 256 PATCHes: ours %.3f s (%.2f GB/s), curl %.3f s (%.2f GB/s): ratio %.2f\n", upload,
              GBs(upload), curl, GBs(curl), curl / upload);
  std::printf("peak resident memory: %ld KiB before the upload, %ld KiB after (+%ld KiB)\n", rssBefore, rssAfter,
              rssAfter - rssBefore);
  fs::remove(archive);
  fs::remove(chunkFile);
  return 0;
}
