#include "controllers/logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/logger.h"

namespace controllers {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kSniffLen = 512;

void getLog(router::Context& c, const char* path) {
  // A folder in the file's place opens as a stream but reads nothing.
  std::error_code ec;
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!in->is_open() || !std::filesystem::is_regular_file(path, ec)) {
    c.Data(200, kTextPlain, "");
    return;
  }
  // The length is the file's as it is now; later entries are not sent.
  in->seekg(0, std::ios::end);
  std::streamoff end = in->tellg();
  in->seekg(0, std::ios::beg);
  if (end <= 0 || !*in) {
    c.Data(200, kTextPlain, "");
    return;
  }
  auto size = static_cast<std::size_t>(end);

  std::string head(std::min(size, kSniffLen), '\0');
  in->read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in->gcount()));
  in->clear();
  in->seekg(0, std::ios::beg);

  // The provider owns the stream; it is closed when the answer is done with,
  // also when the client goes away early.
  c.Stream(200, SniffContentType(head), size, [in](std::size_t offset, std::size_t length, std::string& out) {
    std::size_t want = std::min(length, kChunk);
    std::size_t had = out.size();
    out.resize(had + want);
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    in->read(out.data() + had, static_cast<std::streamsize>(want));
    std::streamsize got = in->gcount();
    out.resize(had + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    // Emptied while being sent: the length announced can no longer be
    // met, so the connection is closed.
    return got > 0;
  });
}

void deleteLog(router::Context& c, const char* path, const char* msg) {
  // "w" creates the file when missing and cuts it to length 0.
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    c.Error(500, msg, velk::Error(fmt::format("open {}: {}", path, std::strerror(errno))));
    return;
  }
  if (std::fclose(f) != 0) {
    c.Error(500, msg, velk::Error(fmt::format("close {}: {}", path, std::strerror(errno))));
    return;
  }
  c.JSON(200, router::Msg("OK"));
}

}  // namespace

const char* SniffContentType(std::string_view head) {
  for (char ch : head) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) return "application/octet-stream";
  }
  return kTextPlain;
}

void GetLogInfo(router::Context& c) { getLog(c, app::kInfoLogPath); }
void GetLogError(router::Context& c) { getLog(c, app::kErrorLogPath); }
void DeleteLogInfo(router::Context& c) { deleteLog(c, app::kInfoLogPath, "Falla al truncar el log informativo"); }
void DeleteLogError(router::Context& c) { deleteLog(c, app::kErrorLogPath, "Falla al truncar el log de errores"); }

}  // namespace controllers
