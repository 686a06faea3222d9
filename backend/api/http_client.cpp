#include "api/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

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

// The progress a transfer makes, checked against the least it must make
// over every span of `window`: bytes moved either way, sampled as libcurl
// reports progress (at least about once a second, even when idle). Unlike
// libcurl's own low-speed check, which looks at the speed of the last few
// seconds, a burst now and then does not keep a trickling peer alive.
class ProgressWatch {
 public:
  ProgressWatch(std::chrono::seconds window, std::int64_t minBytes)
      : window_(window),
        minBytes_(minBytes),
        spacing_(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), window / 64)) {}

  // False once the bytes moved over the last window fall short.
  bool Sample(std::int64_t moved) {
    auto now = std::chrono::steady_clock::now();
    if (samples_.empty() || now - samples_.back().first >= spacing_) samples_.emplace_back(now, moved);
    // Keep as the oldest sample the newest one that is a whole window old.
    while (samples_.size() >= 2 && samples_[1].first <= now - window_) samples_.pop_front();
    const auto& ref = samples_.front();
    return ref.first > now - window_ || moved - ref.second >= minBytes_;
  }

  std::chrono::seconds Window() const { return window_; }
  std::int64_t MinBytes() const { return minBytes_; }

 private:
  std::chrono::seconds window_;
  std::int64_t minBytes_;
  std::chrono::steady_clock::duration spacing_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;  // bounded by window/spacing
};

// Why our own callbacks stopped a transfer.
enum class Stop { kNone, kReplay, kBodyTooLarge, kHeadersTooLarge, kTooSlow };

// One request and its answer, as libcurl's callbacks see them.
struct Exchange {
  HttpResponse* res;
  std::string_view body;  // the request's body
  ProgressWatch watch;
  std::size_t sent = 0;         // bytes of body handed to libcurl
  int requests = 0;             // requests libcurl began for this exchange
  std::size_t headerBytes = 0;  // of the answers so far
  Stop stop = Stop::kNone;
};

std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = std::min(size * n, ex->body.size() - ex->sent);
  std::memcpy(buf, ex->body.data() + ex->sent, len);
  ex->sent += len;
  return len;
}

// Redirects are followed by HttpDo itself, so libcurl rewinds a body only
// to send the request again on a fresh connection after a reused one closed
// without an answer: refused (see OnPrereq). Rewinding what was never sent
// is harmless.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin == SEEK_SET && offset == 0 && ex->sent == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// Called before each request libcurl sends. An exchange is one request:
// a second one is libcurl repeating it on its own after a reused connection
// closed with no answer, and the peer may already have acted on the first.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->requests++ > 0) {
    ex->stop = Stop::kReplay;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->watch.Sample(static_cast<std::int64_t>(dlnow + ulnow + static_cast<curl_off_t>(ex->headerBytes)))) return 0;
  ex->stop = Stop::kTooSlow;
  return 1;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // No exception may cross libcurl; a short count aborts the transfer.
  try {
    if (ex->res->body.size() + size * n > kMaxAnswerBody) {
      ex->stop = Stop::kBodyTooLarge;
      return 0;
    }
    ex->res->body.append(data, size * n);
  } catch (...) {
    return 0;
  }
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) try {
  std::string_view line(data, size * n);
  auto* ex = static_cast<Exchange*>(user);
  auto* res = ex->res;
  ex->headerBytes += line.size();
  if (ex->headerBytes > kMaxAnswerHeaders) {
    ex->stop = Stop::kHeadersTooLarge;
    return 0;
  }
  // A new status line starts a new answer (after a 1xx).
  if (line.starts_with("HTTP/")) {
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

// One call's hold on a pooled handle and its header list. The handle goes
// back to the pool only when the call left it clean: a transfer that failed
// half-way may leave state behind (a pending rewind, say) that would make
// the next request on it fail before reaching the network.
struct Transfer {
  Client& client;
  CURL* h;
  curl_slist* headers = nullptr;
  bool clean = true;
  ~Transfer() {
    // The handle must not keep pointers into a finished call's frame.
    curl_easy_reset(h);
    curl_slist_free_all(headers);
    if (clean) {
      client.Release(h);
    } else {
      curl_easy_cleanup(h);
    }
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

// Scheme, host and port of an http or https URL, lower-cased; nullopt for
// any other URL.
std::optional<std::string> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    std::string piece(v);
    curl_free(v);
    for (auto& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (part == CURLUPART_SCHEME && piece != "http" && piece != "https") return std::nullopt;
    origin += piece + "|";
  }
  return origin;
}

// One request of a call: the hop to one URL.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string_view> body;
  bool fresh = false;
};

// Performs one hop on t's handle; *location gets the absolute URL of a
// redirect's target, when the answer names one.
HttpResult Perform(Transfer& t, const Hop& hop, const HttpClientSettings& settings, std::string* location) {
  CURL* h = t.h;
  // Reset keeps the handle's open connections and caches.
  curl_easy_reset(h);

  HttpResult result;
  Exchange ex{&result.response, hop.body.value_or(std::string_view()),
              ProgressWatch(settings.lowSpeedTime, static_cast<std::int64_t>(settings.lowSpeedLimit) *
                                                       static_cast<std::int64_t>(settings.lowSpeedTime.count()))};
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SHARE, t.client.Share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (hop.fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body) {
    // Read from the caller's bytes (not POSTFIELDS, which libcurl may replay
    // on its own; see OnSeek).
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Chunks are megabytes: fewer, larger writes to the socket.
    if (hop.body->size() > kLargeBody) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBody);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.response.status = status;
  if (rc != CURLE_OK) {
    t.clean = false;
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    switch (ex.stop) {
      case Stop::kReplay:
        why = "connection closed before any answer";
        break;
      case Stop::kBodyTooLarge:
        why = fmt::format("answer body larger than {} bytes", kMaxAnswerBody);
        break;
      case Stop::kHeadersTooLarge:
        why = fmt::format("answer headers larger than {} bytes", kMaxAnswerHeaders);
        break;
      case Stop::kTooSlow:
        why = fmt::format("Operation too slow. Less than {} bytes moved in the last {} seconds", ex.watch.MinBytes(),
                          ex.watch.Window().count());
        break;
      case Stop::kNone:
        if (rc == CURLE_SEND_FAIL_REWIND) why = "connection closed before any answer";
        break;
    }
    result.err = velk::Error(fmt::format("{} \"{}\": {}", MethodWord(hop.method), hop.url, why));
    return result;
  }
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) *location = redirect;
  return result;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

  for (const auto& hd : req.headers) {
    // "Name;" sends a header with an empty value; "Name: v" the rest.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // "Name:" with nothing after it removes a header libcurl would add.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!Names(req.headers, own)) t.headers = curl_slist_append(t.headers, (std::string(own) + ":").c_str());
  }

  const std::optional<std::string> origin = OriginOf(req.url);
  Hop hop{req.method, req.url, req.body, req.freshConnection};
  for (long redirects = 0;; ++redirects) {
    std::string location;
    HttpResult result = Perform(t, hop, settings, &location);
    if (!result.err.ok() || !IsRedirect(result.response.status) || location.empty()) return result;

    const long status = result.response.status;
    auto refuse = [&](const std::string& why) {
      HttpResult refused;
      refused.err = velk::Error(fmt::format("{} \"{}\": {}", MethodWord(hop.method), location, why));
      return refused;
    };
    if (redirects + 1 > kMaxRedirects) return refuse(fmt::format("stopped after {} redirects", kMaxRedirects));
    // The request's headers (the API key, the archive's password) are meant
    // for its origin alone; a URL of another kind could read local files.
    if (!origin || OriginOf(location) != origin) return refuse("redirect to another origin refused");
    if (status == 301 || status == 302 || status == 303) {
      if (hop.method == "POST") {
        hop.method = "GET";
        hop.body.reset();
      } else if (hop.method != "GET" && hop.method != "HEAD") {
        // Repeating it as a GET, or with its body dropped, would pass for a
        // delivered request while its content never arrived.
        return refuse(fmt::format("redirect with status {} refused for a {} request", status, hop.method));
      }
    }
    hop.url = location;
    hop.fresh = false;
  }
}

}  // namespace api
