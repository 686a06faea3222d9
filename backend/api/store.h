// The upload URL store's entries (see api/upload.h for the store itself).
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace api::internal {

// Both need createStore to have succeeded first.
velk::Status StorePut(const std::string& fingerprint, const std::string& url);
// nullopt when the fingerprint has no entry.
velk::Result<std::optional<std::string>> StoreGet(const std::string& fingerprint);

}  // namespace api::internal
