// Password generation with an exchangeable random source, for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"

namespace zip {

using RandomSource = std::function<velk::Status(void* buf, std::size_t n)>;

// The password of RandomPassword drawn from rnd: 22 letters, each inserted
// at a uniform position of the string built so far, then 10 digits the same
// way. Every draw is uniform by rejection (no modulo bias).
velk::Result<std::string> GeneratePassword(const RandomSource& rnd);

}  // namespace zip
