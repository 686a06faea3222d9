#pragma once

namespace app {
// The agent's version text, shown by the `version` command and the API.
inline constexpr const char* kVersion = "1.1.1";
}  // namespace app
