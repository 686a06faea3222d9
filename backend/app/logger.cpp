/*
 * Implements the process loggers. Print stamps each entry with the local time and writes it, under
 * the logger's single lock, first to the console stream and then to the log file InitLoggers
 * attached, so both see entries in the same order across threads.
 */
#include "app/logger.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace app {

std::string LogTimestamp() {
  std::tm tm = platform::LocalTime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void Logger::Print(std::string_view msg) {
  std::string entry = LogTimestamp();
  entry += ' ';
  entry += msg;
  // The timestamp makes entry non-empty, so back() is valid. Formatting happens before the lock,
  // so only the writes are serialized.
  if (entry.back() != '\n') entry += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  // A failed console write skips the file too; other write failures are ignored.
  if (std::fwrite(entry.data(), 1, entry.size(), console_) != entry.size() || std::fflush(console_) != 0) return;
  if (file_ != nullptr) {
    std::fwrite(entry.data(), 1, entry.size(), file_);
    std::fflush(file_);
  }
}

void Logger::SetFile(std::FILE* file) {
  std::lock_guard<std::mutex> lock(mu_);
  file_ = file;
}

void Logger::Die() { platform::ExitNow(1); }

Logger& LoggerInfo() {
  static Logger l(stdout, nullptr);
  return l;
}

Logger& LoggerError() {
  static Logger l(stdout, nullptr);
  return l;
}

Logger& LoggerStderr() {
  static Logger l(stderr, nullptr);
  return l;
}

[[noreturn]] void Unrecoverable(std::string_view text) {
  // Standard output is flushed first so that messages already buffered there appear before the
  // error.
  std::fflush(stdout);
  std::fprintf(stderr, "Error irrecuperable: %.*s\n", static_cast<int>(text.size()), text.data());
  platform::ExitNow(2);
}

namespace {
std::FILE* OpenAppend(const char* path) {
  // "a": every write lands at the current end of file, also after the log
  // endpoints truncate it.
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) Unrecoverable(fmt::format("open {}: {}", path, std::strerror(errno)));
  return f;
}
}  // namespace

void InitLoggers() {
  LoggerInfo().SetFile(OpenAppend(kInfoLogPath));
  LoggerError().SetFile(OpenAppend(kErrorLogPath));
}

}  // namespace app
