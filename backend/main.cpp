// velkbkup: the backup agent's entry point. Creates the process-wide state,
// then runs the start-up sequence and serves the HTTP API until killed.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "api/api.h"
#include "api/upload.h"
#include "app/config.h"
#include "app/logger.h"
#include "cmd/cmd.h"
#include "cron/cron.h"
#include "jwt/jwt.h"
#include "model/schema.h"
#include "platform/platform.h"
#include "respaldos/respaldos.h"
#include "router/assets.h"
#include "router/router.h"

namespace {

// VELKBKUP_RETRY_WAIT_MS, when set to a number of milliseconds, replaces the
// wait between two upload attempts (tests and demonstrations).
void initRetryWaitFromEnv() {
  const char* v = std::getenv("VELKBKUP_RETRY_WAIT_MS");
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms < 0 || ms > 24LL * 3600 * 1000) return;
  api::UploadSettings s = api::GetUploadSettings();
  s.retryWait = std::chrono::milliseconds(ms);
  api::SetUploadSettings(s);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would otherwise
  // be taken by a log file.
  platform::OpenClosedStdDescriptors();
  platform::TuneAllocator();

  // Initialisation phase.
  app::InitLoggers();
  jwt::SetRandomKey();  // tokens of an earlier run are never accepted
  router::InitBox();

  // Main sequence.
  model::OpenConnection();
  router::SetMode(router::Mode::kRelease);
  // Only with arguments: version, resetpswd, help and errors end the process here.
  if (argc > 1) cmd::ParseFlags(argc, argv);
  app::LoadConfig();
  api::InitBaseURLFromEnv();
  initRetryWaitFromEnv();
  // Archives of runs cut off while packing; then the interrupted uploads and
  // every timer, all before the API serves.
  respaldos::CleanOrphanArchives();
  cron::ResumeLoadingRespaldosProgramados();
  cron::StartAllRespaldosProgramadosTimers();
  auto engine = router::SetupRouter();
  // Checked before narrowing, so no port is ever wrapped into range.
  std::int64_t port = app::Config().APIPort;
  velk::Status st = port >= 0 && port <= 65535
                        ? engine->Run(static_cast<int>(port))
                        : velk::Status(velk::Error(fmt::format("listen tcp: address {}: invalid port", port)));
  app::LoggerError().Fatalln("Falla al iniciar el router servicio:",
                             st.ok() ? velk::Error("the server stopped") : st.error());
}
