/*
 * Formats 16 bytes from platform::SecureRandom as 32 upper-case hex digits grouped 8-4-4-4-12,
 * printing each byte exactly as drawn.
 */
#include "app/uuid.h"

#include "app/logger.h"
#include "platform/platform.h"

namespace app {

std::string PseudoUUID() {
  unsigned char b[16];
  if (auto st = platform::SecureRandom(b, sizeof b); !st) LoggerStderr().Fatalln(st.error());
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace app
