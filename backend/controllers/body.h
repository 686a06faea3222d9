// Reading the JSON of a request body that may carry a secret (a password,
// an API key).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace controllers {

// The body parsed as JSON: "EOF" when it is empty or blank, an error when
// it nests deeper than the readers allow or does not parse. The errors give
// an offset, never the text read, which may be the secret itself.
velk::Result<nlohmann::json> ParseSecretBody(const std::string& body);

}  // namespace controllers
