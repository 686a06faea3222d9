// velkbkup: the backup agent's entry point. Creates the process-wide state,
// then runs the start-up sequence and serves the HTTP API until killed.
#include "app/config.h"
#include "app/logger.h"
#include "model/schema.h"
#include "router/router.h"

int main() {
  // Initialisation phase.
  app::InitLoggers();

  // Main sequence.
  model::OpenConnection();
  router::SetMode(router::Mode::kRelease);
  app::LoadConfig();
  auto engine = router::SetupRouter();
  velk::Status st = engine->Run(static_cast<int>(app::Config().APIPort));
  app::LoggerError().Fatalln("Falla al iniciar el router servicio:",
                             st.ok() ? velk::Error("the server stopped") : st.error());
}
