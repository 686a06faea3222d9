#include <cstdlib>
#include <mutex>

#include "api/api.h"
#include "app/logger.h"

// The build's VELK_VAULT_URL setting; unless it was given, an origin under
// the reserved .invalid domain that reaches no host.
#ifndef VELK_DEFAULT_BASE_URL
#error "VELK_DEFAULT_BASE_URL must be set by the build (cmake -DVELK_VAULT_URL=...)"
#endif

namespace api {

namespace {
std::mutex baseMu;
std::string baseURL = VELK_DEFAULT_BASE_URL;  // guarded by baseMu
}  // namespace

std::string BaseURL() {
  std::lock_guard<std::mutex> lock(baseMu);
  return baseURL;
}

void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(baseMu);
  baseURL = std::move(url);
}

void InitBaseURLFromEnv() {
  // Set but empty still counts: the vault is then deliberately unset.
  if (const char* v = std::getenv("TREVLA_SERVER"); v != nullptr) SetBaseURL(v);
  app::LoggerStderr().Println("VELK BKUP Server:", BaseURL());
}

}  // namespace api
