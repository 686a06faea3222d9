// velkbkup: the backup agent's entry point. Creates the process-wide state,
// then runs the start-up sequence and serves the HTTP API until killed.
#include "api/api.h"
#include "app/config.h"
#include "app/logger.h"
#include "cmd/cmd.h"
#include "cron/cron.h"
#include "jwt/jwt.h"
#include "model/schema.h"
#include "respaldos/respaldos.h"
#include "router/router.h"

int main(int argc, char** argv) {
  // Initialisation phase.
  app::InitLoggers();
  jwt::SetRandomKey();  // tokens of an earlier run are never accepted

  // Main sequence.
  model::OpenConnection();
  router::SetMode(router::Mode::kRelease);
  // Only with arguments: version, resetpswd, help and errors end the process here.
  if (argc > 1) cmd::ParseFlags(argc, argv);
  app::LoadConfig();
  api::InitBaseURLFromEnv();
  // Archives of runs cut off while packing; then the interrupted uploads and
  // every timer, all before the API serves.
  respaldos::CleanOrphanArchives();
  cron::ResumeLoadingRespaldosProgramados();
  cron::StartAllRespaldosProgramadosTimers();
  auto engine = router::SetupRouter();
  velk::Status st = engine->Run(static_cast<int>(app::Config().APIPort));
  app::LoggerError().Fatalln("Falla al iniciar el router servicio:",
                             st.ok() ? velk::Error("the server stopped") : st.error());
}
