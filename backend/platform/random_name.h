// Shared by the platform layer's implementations; not part of its interface.
#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// prefix, 16 random hexadecimal digits from the secure source, suffix.
velk::Result<std::string> RandomName(const std::string& prefix, const std::string& suffix);

}  // namespace platform
