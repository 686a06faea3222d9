/*
 * Defines the global middleware that wraps every request and the function that builds the engine
 * with its routes. Each middleware calls c.Next() to run the rest of the chain, and anything after
 * that call runs on the way back out, so the order of Use decides which one sees the others'
 * results. Errors recorded by handlers are turned into JSON error envelopes on the way out.
 * Failures thrown by handlers become a logged 500 answer instead of escaping to the server.
 */
#include <chrono>
#include <exception>

#include "app/logger.h"
#include "app/version.h"
#include "common/describe.h"
#include "controllers/cuentas.h"
#include "controllers/login.h"
#include "controllers/logs.h"
#include "controllers/respaldos_programados.h"
#include "platform/platform.h"
#include "router/assets.h"
#include "router/auth.h"
#include "router/router.h"

namespace router {

// Headers are set before Next, so they are already on the answer when a later middleware stops the
// chain early.
void CORSMiddleware(Context& c) {
  auto& res = c.Response();
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Expose-Headers", "Content-Disposition");
  res.set_header("Access-Control-Allow-Headers", "Origin, Content-Type, Accept, X-Token, X-RFC");
  res.set_header("Access-Control-Allow-Methods", "POST, GET, PUT, PATCH, DELETE, OPTIONS");
  c.Next();
}

// No route is registered for OPTIONS, so a preflight reaches this through ServeHTTP's not-found
// chain; aborting with 200 here stops that chain before its 404 text.
void OptionMiddleware(Context& c) {
  if (c.Request().method == "OPTIONS") {
    c.AbortWithStatus(200);
    return;
  }
  c.Next();
}

namespace {

// What LogErrors does once the rest of the chain has run.
void LogLastError(Context& c) {
  int status = c.Status();
  // Only statuses from 400 to 500 inclusive that carry a recorded error are rewritten: a 404 with
  // an error is logged and answered as JSON, while a 503 or a 200 with errors keeps its answer.
  if (status < 400 || status > 500 || c.Errors().empty()) return;
  const RecordedError& last = c.Errors().back();
  app::LoggerError().Printf("[{}] {}: {}\n{}", status, last.msg, last.err.Text(), DumpRequest(c.Request()));
  c.Abort();
  // Whatever the handler already put in the answer is dropped, so the envelope of the last
  // recorded error is the whole body.
  c.ResetAnswer();
  c.JSON(status, ErrorEnvelope(last.msg, last.err.Text()));
}

}  // namespace

// Catches anything thrown further down the chain. It logs the description, the request dump and a
// stack trace, then replaces the answer with a 500 envelope.
void Recovery(Context& c) {
  try {
    c.Next();
  } catch (...) {
    std::string what = velk::DescribeException(std::current_exception());
    app::LoggerError().Printf("Ha ocurrido un panic en el router: {}\n{}{}", what, DumpRequest(c.Request()),
                              platform::StackTrace());
    c.Abort();
    c.ResetAnswer();
    c.JSON(500, ErrorEnvelope("Error Interno del Servidor", what));
  }
}

void LogErrors(Context& c) {
  try {
    c.Next();
  } catch (...) {
    // Cut short by a failure: the error recorded so far is still logged,
    // then Recovery answers for the failure.
    LogLastError(c);
    throw;
  }
  LogLastError(c);
}

void RequestPrinter(Context& c) {
  // Taken before Next so the time covers every handler after this one.
  auto start = std::chrono::steady_clock::now();
  c.Next();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto& req = c.Request();
  std::string client = req.remote_addr;
  std::string fwd = req.get_header_value("X-Forwarded-For");
  if (fwd.empty()) fwd = req.get_header_value("X-Real-Ip");
  if (!fwd.empty()) {
    client = fwd.substr(0, fwd.find(','));
    while (!client.empty() && client.front() == ' ') client.erase(0, 1);
    while (!client.empty() && client.back() == ' ') client.pop_back();
  }
  std::string when = app::LogTimestamp();
  // Replaces the single character at index 10 with " - ", so LogTimestamp must return at least ten
  // characters.
  when.replace(10, 1, " - ");
  bool color = platform::IsTerminal(stdout);
  // Fixed widths keep the columns aligned: the status is padded to three characters, and the
  // method is left-aligned in seven.
  std::string status = fmt::format("{:3}", c.Status()), method = fmt::format("{:<7}", req.method);
  if (color) {
    // Terminal output only: green for below 300, white for 3xx, yellow for 4xx, red for 500 and
    // up, so logs redirected to a file stay plain.
    const char* sc = c.Status() < 300   ? "\033[97;42m"
                     : c.Status() < 400 ? "\033[90;47m"
                     : c.Status() < 500 ? "\033[90;43m"
                                        : "\033[97;41m";
    status = std::string(sc) + " " + status + " \033[0m";
    method = "\033[97;44m " + method + " \033[0m";
  }
  std::string line = fmt::format("[VELK] {} |{}| {:>12.3f}ms | {:>15} |{} \"{}\"\n", when, status, took, client, method,
                                 req.target.empty() ? req.path : req.target);
  // Every recorded error follows the request line, one per line.
  for (const auto& e : c.Errors()) line += fmt::format("Error: {}: {}\n", e.msg, e.err.Text());
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::unique_ptr<Engine> SetupRouter() {
  if (GetMode() == Mode::kDebug) {
    std::fputs("[VELK-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n", stdout);
  }
  auto engine = std::make_unique<Engine>();
  engine->Use(CORSMiddleware);
  engine->Use(OptionMiddleware);
  // Recovery is registered before LogErrors so it wraps it: LogErrors logs and rethrows, then
  // Recovery answers with 500.
  engine->Use(Recovery);
  engine->Use(LogErrors);
  // Read once here, so SetPrintRequests must be called before SetupRouter to affect this engine.
  if (PrintRequests()) engine->Use(RequestPrinter);

  RouterGroup root = engine->Root();
  root.GET("/hello", [](Context& c) { c.JSON(200, Msg("Hola Mundo")); });
  root.GET("/", indexServe);
  root.GET("/index.html", indexServe);
  // Each ":file" matches exactly one segment, so nested paths under these folders are not served.
  root.GET("/css/:file", boxServe);
  root.GET("/img/:file", boxServe);
  root.GET("/js/:file", boxServe);

  RouterGroup api = root.Group(kAPIPrefix);
  api.POST("/login", controllers::Login);
  api.POST("/reset-pswd", controllers::ResetPswd);
  api.GET("/is-pswd-setted", controllers::IsPswdSetted);
  api.GET("/version", [](Context& c) { c.JSON(200, nlohmann::json{{"version", app::kVersion}}); });

  // Same prefix as api, but Authentication runs before every handler of this group and of groups
  // made from it.
  RouterGroup priv = root.Group(kAPIPrefix, {Authentication});
  priv.GET("/logs/info", controllers::GetLogInfo);
  priv.DELETE("/logs/info", controllers::DeleteLogInfo);
  priv.GET("/logs/error", controllers::GetLogError);
  priv.DELETE("/logs/error", controllers::DeleteLogError);
  priv.POST("/cuentas", controllers::AddCuenta);
  priv.GET("/cuentas", controllers::ListCuentas);

  RouterGroup respaldos = priv.Group("/respaldos-programados");
  // An empty relative path registers the group prefix itself; the same path with a trailing slash
  // is answered by ServeHTTP's redirect.
  respaldos.POST("", controllers::AddRespaldoProgamado);
  respaldos.GET("", controllers::ListRespaldosProgramados);
  respaldos.GET("/:id", controllers::GetRespaldoProgramado);
  respaldos.PUT("/:id", controllers::UpdateRespaldoProgramado);
  respaldos.DELETE("/:id", controllers::DeleteRespaldoProgramado);
  respaldos.PATCH("/:id", controllers::StartRespaldoProgramado);

  return engine;
}

}  // namespace router
