// Paths travel through the agent as UTF-8 text (JSON bodies, the database,
// log lines, archive entry names). These turn such text into a path and a
// path back into UTF-8 the same way on every system: a plain std::string
// would be read in the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string U8String(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The same with "/" as the separator, the form archive entry names use.
inline std::string U8GenericString(const std::filesystem::path& p) {
  std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace velk
