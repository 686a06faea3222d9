#pragma once

#include <string>

namespace app {
// 36 characters "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of upper-case hex,
// 128 random bits from the secure random source. If the source fails the
// error goes to standard error and the process ends with exit status 1.
std::string PseudoUUID();
}  // namespace app
