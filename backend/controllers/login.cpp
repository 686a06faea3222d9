#include "controllers/login.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "app/logger.h"
#include "controllers/body.h"
#include "jwt/jwt.h"
#include "model/cuenta.h"

namespace controllers {

namespace {

constexpr const char* kMsgValidar = "Error al validar contraseña";
constexpr const char* kMsgJSON = "Estructura JSON incorrecta";
constexpr const char* kMsgRequerido = "Campo pswd requerido";
constexpr const char* kMsgYaEstablecida = "La contraseña ya esta establecida";
constexpr const char* kMsgSetPswd = "Debe establecer la contraseña del administrador";

const char* typeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

velk::Result<std::string> DecodePswdRequest(const std::string& body, const char* type_name) {
  auto parsed = ParseSecretBody(body);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return velk::Error(fmt::format("json: cannot unmarshal {} into {}", typeName(j), type_name));
  auto p = j.find("pswd");
  if (p == j.end() || p->is_null()) return std::string();
  if (!p->is_string()) {
    return velk::Error(fmt::format("json: cannot unmarshal {} into {}.pswd of type string", typeName(*p), type_name));
  }
  return p->get<std::string>();
}

namespace {

struct PswdRequest {
  std::string pswd;
  bool setted;  // whether an administrator password is stored
};

// The password of a reset or login body and whether one is stored. On
// failure the error is recorded on c and nothing is returned.
std::optional<PswdRequest> readPswdRequest(router::Context& c, const char* type_name) {
  auto pswd = DecodePswdRequest(c.Request().body, type_name);
  if (!pswd) {
    c.Error(400, kMsgJSON, pswd.error());
    return std::nullopt;
  }
  if (pswd->empty()) {
    c.Error(400, kMsgRequerido, velk::Error(kMsgRequerido));
    return std::nullopt;
  }
  auto setted = model::IsPswdSetted();
  if (!setted) {
    c.Error(500, kMsgValidar, setted.error());
    return std::nullopt;
  }
  return PswdRequest{std::move(*pswd), *setted};
}

}  // namespace

void IsPswdSetted(router::Context& c) {
  auto setted = model::IsPswdSetted();
  if (!setted) {
    c.Error(500, kMsgValidar, setted.error());
    return;
  }
  c.JSON(200, nlohmann::json{{"issetted", *setted}});
}

void ResetPswd(router::Context& c) {
  auto req = readPswdRequest(c, "resetRequest");
  if (!req) return;
  if (req->setted) {
    c.Error(400, kMsgYaEstablecida, velk::Error(kMsgYaEstablecida));
    return;
  }
  // The check above answers the common case; two first-time requests racing
  // past it are told apart by the store, which sets only where none is set.
  auto set = model::SetFirstPswd(req->pswd);
  if (!set) {
    c.Error(500, "Error al establecer contraseña", set.error());
    return;
  }
  if (!*set) {
    c.Error(400, kMsgYaEstablecida, velk::Error(kMsgYaEstablecida));
    return;
  }
  app::LoggerInfo().Println("Se ha establecido contraseña de administrador");
  c.JSON(200, router::Msg("OK"));
}

void Login(router::Context& c) {
  auto req = readPswdRequest(c, "loginRequest");
  if (!req) return;
  if (!req->setted) {
    // The console opens its set-password screen on 307; no Location header.
    c.JSON(307, router::Msg(kMsgSetPswd));
    return;
  }
  if (velk::Status st = model::Auth(req->pswd); !st) {
    c.Error(400, "Contraseña de administrador no coindice", st.error());
    return;
  }
  // An empty session: the password never goes into a token.
  auto token = jwt::CreateSession(nlohmann::json::object());
  if (!token) {
    c.Error(500, "Error al crear sesion", token.error());
    return;
  }
  c.JSON(200, nlohmann::json{{"msg", "OK"}, {"token", *token}});
}

}  // namespace controllers
