// velkbkup: the backup agent's entry point.
#include "app/config.h"
#include "app/logger.h"

int main() {
  app::InitLoggers();
  app::LoadConfig();
  return 0;
}
