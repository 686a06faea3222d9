#include "api/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace api {

namespace {

constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;
constexpr long kLargeBody = 512 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The process-wide client: libcurl's global state, the share handle and the
// pool of idle transfer handles (each keeps its open connections).
class Client {
 public:
  // Made once and never destroyed: transfers may still run on detached
  // tasks while the process's static objects are torn down.
  static Client& Get() {
    static Client* c = new Client();
    return *c;
  }

  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw std::runtime_error("curl_easy_init failed");
    return h;
  }

  void Release(CURL* h) {
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  CURLSH* Share() const { return share_; }

  HttpClientSettings Settings() {
    std::lock_guard<std::mutex> lock(settingsMu_);
    return settings_;
  }
  void SetSettings(const HttpClientSettings& s) {
    std::lock_guard<std::mutex> lock(settingsMu_);
    settings_ = s;
  }

 private:
  Client() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    share_ = curl_share_init();
    if (share_ == nullptr) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->shareMu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->shareMu_[Slot(data)].unlock();
  }
  static std::size_t Slot(curl_lock_data data) {
    return static_cast<std::size_t>(data) < kShareSlots ? static_cast<std::size_t>(data) : 0;
  }

  static constexpr std::size_t kShareSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareSlots> shareMu_;  // one per kind of shared data

  std::mutex poolMu_;
  std::vector<CURL*> idle_;  // guarded by poolMu_

  std::mutex settingsMu_;
  HttpClientSettings settings_;  // guarded by settingsMu_
};

Client& TheClient() { return Client::Get(); }

struct Exchange {
  HttpResponse* res;
  std::string_view body;  // the request's body
  std::size_t sent = 0;   // bytes of body handed to libcurl
  bool answered = false;  // a status line arrived
};

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = std::min(size * n, ex->body.size() - ex->sent);
  std::memcpy(buf, ex->body.data() + ex->sent, len);
  ex->sent += len;
  return len;
}

// libcurl rewinds a body for two reasons: to follow a redirect, and to send
// a request again on a fresh connection when a reused one closed before any
// answer. The second would replay a request that may have taken effect
// (a chunk stored, a definition created), so only a rewind after an answer
// arrived is allowed.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->answered || origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > ex->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  // No exception may cross libcurl; a short count aborts the transfer.
  try {
    static_cast<Exchange*>(user)->res->body.append(data, size * n);
  } catch (...) {
    return 0;
  }
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) try {
  std::string_view line(data, size * n);
  auto* res = static_cast<Exchange*>(user)->res;
  // A new status line starts a new answer (after a redirect or a 1xx).
  if (line.starts_with("HTTP/")) {
    static_cast<Exchange*>(user)->answered = true;
    res->headers.clear();
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.remove_suffix(1);
    }
    return s;
  };
  res->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
} catch (...) {
  return 0;  // as in OnBody
}

// One transfer's hold on a pooled handle and its header list: given back
// on every way out.
struct Transfer {
  Client& client;
  CURL* h;
  curl_slist* headers = nullptr;
  ~Transfer() {
    // The handle must not keep pointers into a finished call's frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    client.Release(h);
  }
};

// "Post", "Patch", ... as error texts name the method.
std::string MethodWord(const std::string& m) {
  std::string w;
  for (std::size_t i = 0; i < m.size(); ++i) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                  : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return w;
}

bool Names(const std::vector<HttpHeader>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

HttpClientSettings GetHttpClientSettings() { return TheClient().Settings(); }
void SetHttpClientSettings(const HttpClientSettings& s) { TheClient().SetSettings(s); }

HttpResult HttpDo(const HttpRequest& req) {
  // A line break in a header (an API key pasted with one, say) would end
  // the header early and let the rest pass as headers of its own.
  for (const auto& hd : req.headers) {
    if (hd.name.empty() || hd.name.find_first_of(":\r\n", 0) != std::string::npos ||
        hd.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      HttpResult bad;
      bad.err = velk::Error(
          fmt::format("{} \"{}\": invalid header field value for \"{}\"", MethodWord(req.method), req.url, hd.name));
      return bad;
    }
  }
  Client& client = TheClient();
  HttpClientSettings settings = client.Settings();
  Transfer t{client, client.Acquire()};
  CURL* h = t.h;
  // Reset keeps the handle's open connections and caches.
  curl_easy_reset(h);

  HttpResult result;
  Exchange ex{&result.response, req.body.value_or(std::string_view())};
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  for (const auto& hd : req.headers) {
    // "Name;" sends a header with an empty value; "Name: v" the rest.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // "Name:" with nothing after it removes a header libcurl would add.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!Names(req.headers, own)) t.headers = curl_slist_append(t.headers, (std::string(own) + ":").c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, client.Share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.lowSpeedTime.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    // Read from the caller's bytes (not POSTFIELDS, which libcurl may replay
    // on its own; see OnSeek).
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Chunks are megabytes: fewer, larger writes to the socket.
    if (req.body->size() > kLargeBody) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBody);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.response.status = status;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_SEND_FAIL_REWIND && !ex.answered) why = "connection closed before any answer";
    result.err = velk::Error(fmt::format("{} \"{}\": {}", MethodWord(req.method), req.url, why));
  }
  return result;
}

}  // namespace api
