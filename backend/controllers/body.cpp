/*
 * Turns a request body that may hold a secret into JSON. It checks for a blank body, then nesting
 * depth, then parses, so every error carries an offset or fixed text.
 */
#include "controllers/body.h"

#include <fmt/format.h>

#include "common/json_depth.h"

namespace controllers {

velk::Result<nlohmann::json> ParseSecretBody(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return velk::Error("EOF");
  if (std::size_t at = 0; !velk::JSONDepthWithin(body, velk::kMaxJSONDepth, &at)) {
    return velk::Error(fmt::format("invalid JSON at offset {}: nested deeper than {} levels", at, velk::kMaxJSONDepth));
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // Only e.byte is kept and e.what() is never used, so no text of the body reaches the error.
    return velk::Error(fmt::format("invalid JSON at offset {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return velk::Error("invalid JSON");
  }
}

}  // namespace controllers
