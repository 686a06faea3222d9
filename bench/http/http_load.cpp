// A small HTTP/1.1 load client: N clients, each on one keep-alive
// connection, send the same request back to back for a while. Prints
// requests per second, latency percentiles and the peak resident memory of a
// watched process.
//
//   http_load --port P --path /hello [--method POST --body TEXT]
//             [--header "X-Token: t"] [--clients N] [--seconds S] [--pid PID]
//
// Output, one line: rps=... p50_ms=... p90_ms=... p99_ms=... max_ms=...
//                   ok=... errors=... rss_peak_kib=...
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Parsed from --key value pairs. The defaults give one GET client on /hello for 5 seconds, and pid
// 0 means no memory sampling.
struct Options {
  int port = 0;
  std::string method = "GET", path = "/hello", body;
  std::vector<std::string> headers;
  int clients = 1;
  double seconds = 5;
  int pid = 0;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // Disables Nagle so each small request goes out at once. The 10-second receive timeout makes a
  // silent server fail the read instead of hanging the client.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one answer; false on a closed or broken connection. in keeps bytes
// past the answer. *status gets the status code.
bool ReadAnswer(int fd, std::string& in, int* status) {
  char buf[16384];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  *status = std::atoi(in.c_str() + 9);
  size_t length = 0;
  // Scans each header line, each starting after a CRLF before the blank line; i + 17 skips the
  // CRLF and the 15-character name. Without the header, length stays 0 and no body is read.
  for (size_t i = in.find("\r\n"); i < end; i = in.find("\r\n", i + 2)) {
    if (strncasecmp(in.c_str() + i + 2, "Content-Length:", 15) == 0)
      length = std::strtoul(in.c_str() + i + 17, nullptr, 10);
  }
  while (in.size() < end + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  // Leaves any bytes past this answer in in for the next call.
  in.erase(0, end + 4 + length);
  return true;
}

// Reads VmRSS in KiB from the process's /proc status, or returns -1 if the file or line is
// missing.
long RSS(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments come in key-value pairs. Unknown keys and a trailing lone key are ignored, and
  // atoi/atof turn bad numbers into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--path")
      o.path = v;
    else if (k == "--method")
      o.method = v;
    else if (k == "--body")
      o.body = v;
    else if (k == "--header")
      o.headers.push_back(v);
    else if (k == "--clients")
      o.clients = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--pid")
      o.pid = std::atoi(v.c_str());
  }
  std::string request = o.method + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : o.headers) request += h + "\r\n";
  // A POST gets a Content-Type and Content-Length even with an empty body, which then sends
  // Content-Length: 0.
  if (!o.body.empty() || o.method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  request += "\r\n" + o.body;

  std::vector<std::vector<double>> lat(static_cast<size_t>(o.clients));
  std::atomic<long> errors{0}, non2xx{0};
  std::atomic<bool> stop{false};
  // The main thread is the extra party, so timing starts only after each client has tried its
  // first connection.
  std::barrier ready(o.clients + 1);
  std::vector<std::thread> th;
  for (int c = 0; c < o.clients; ++c) {
    th.emplace_back([&, c] {
      int fd = Connect(o.port);
      ready.arrive_and_wait();  // every client connected before the clock starts
      std::string in;
      auto& mine = lat[static_cast<size_t>(c)];
      mine.reserve(100000);
      while (!stop) {
        // Each pass without a connection adds one error before reconnecting, and retries are
        // spaced 10 ms apart.
        if (fd < 0) {
          ++errors;
          fd = Connect(o.port);
          if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
        }
        auto t0 = Clock::now();
        int status = 0;
        // A short send or unread answer drops the connection and its buffered bytes. No latency is
        // recorded, and the error is counted on the next pass.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !ReadAnswer(fd, in, &status)) {
          close(fd);
          fd = -1;
          in.clear();
          continue;
        }
        // Non-2xx answers still count as ok and add their latency.
        if (status < 200 || status > 299) ++non2xx;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (fd >= 0) close(fd);
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  long peak = 0;
  // Samples the watched process every 50 ms; peak stays 0 without --pid.
  while (Clock::now() - start < std::chrono::duration<double>(o.seconds)) {
    if (o.pid > 0) peak = std::max(peak, RSS(o.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  // Elapsed time stops here, before the joins, so requests finishing during shutdown add to the
  // count but not to the time.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : th) t.join();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Nearest-rank index clamped to the last sample: with 1000 sorted latencies, p = 0.99 picks
  // index 990.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "rps=%.0f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f ok=%zu non2xx=%ld errors=%ld rss_peak_kib=%ld\n",
      all.size() / took, pct(0.50), pct(0.90), pct(0.99), all.empty() ? 0.0 : all.back(), all.size(), non2xx.load(),
      errors.load(), peak);
  return 0;
}
