// The agent's configuration file: "config.<ext>" in "." or "..", one key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace app {

struct config {
  int64_t APIPort = 0;  // TCP port of the HTTP API; 0 lets the system choose
};

// The process's configuration; all zero until LoadConfig has run.
const config& Config();

// Finds, reads and decodes the configuration file into Config(). A second
// call returns at once. On failure the error goes to standard error and the
// process ends with exit status 2.
void LoadConfig();

// Extensions tried in each folder, in order.
const std::vector<std::string>& ConfigExtensions();

// The first folder/config.<ext> that exists, or the "Config File ... Not
// Found in ..." error. Folders are used as given (LoadConfig makes them
// absolute).
velk::Result<std::filesystem::path> FindConfigFile(const std::vector<std::filesystem::path>& folders);

// Reads and decodes one configuration file in the format its extension names.
velk::Result<config> ReadConfigFile(const std::filesystem::path& file);

// Decodes text in the given format ("json", "toml", ...) into a config.
velk::Result<config> ParseConfig(const std::string& text, const std::string& ext);

// Go's %q of a text: double quotes, backslash escapes.
std::string Quote(const std::string& s);

}  // namespace app
