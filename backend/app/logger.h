// The agent's loggers. Each entry is "YYYY/MM/DD HH:MM:SS " + message, with a
// line feed added when the message lacks one, written whole under the
// logger's own lock: first to the console stream, then to the log file.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

template <>
struct fmt::formatter<velk::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velk::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace app {

inline constexpr const char* kInfoLogPath = "./info.log";
inline constexpr const char* kErrorLogPath = "./error.log";

class Logger {
 public:
  // console: where each entry goes first; file: may be null (console only).
  Logger(std::FILE* console, std::FILE* file) : console_(console), file_(file) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One entry with the message as given.
  void Print(std::string_view msg);

  // One entry: the operands converted to text, separated by single blanks.
  template <class... A>
  void Println(const A&... parts) {
    std::string s;
    ((s += (s.empty() ? "" : " "), s += fmt::format("{}", parts)), ...);
    Print(s);
  }

  // One entry from a fmt format.
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Print(fmt::format(f, std::forward<A>(args)...));
  }

  // One entry, then the process ends at once with exit status 1.
  template <class... A>
  [[noreturn]] void Fatalln(const A&... parts) {
    Println(parts...);
    Die();
  }

  // Replaces the file the logger writes to (tests; the log endpoints keep
  // the same file). Takes ownership of nothing.
  void SetFile(std::FILE* file);

 private:
  [[noreturn]] static void Die();

  std::mutex mu_;
  std::FILE* console_;  // guarded by mu_
  std::FILE* file_;     // guarded by mu_
};

// Process-wide loggers. LoggerInfo/LoggerError write to standard output and
// to "./info.log" / "./error.log" once InitLoggers has run (standard output
// only before). LoggerStderr writes to standard error only.
Logger& LoggerInfo();
Logger& LoggerError();
Logger& LoggerStderr();

// Opens both log files in append mode (created when missing) for the life of
// the process. On failure the error goes to standard error and the process
// ends with exit status 2.
void InitLoggers();

// An unrecoverable stop: the text on standard error, exit status 2.
[[noreturn]] void Unrecoverable(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" of the current local time.
std::string LogTimestamp();

}  // namespace app
