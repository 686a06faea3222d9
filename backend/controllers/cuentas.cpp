/*
 * Handles account registration and listing. AddCuenta decodes the key, asks api::ValidateApikey
 * who owns it, then looks the RFC up in the store to choose between inserting a new account and
 * updating the known one. Every failure ends the request through c.Error or c.Data before anything
 * is written. ListCuentas turns each stored account into JSON through that type's own conversion.
 */
#include "controllers/cuentas.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "app/logger.h"
#include "controllers/body.h"
#include "model/cuenta.h"

namespace controllers {
namespace {

// Checks the lengths first, then compares each byte after std::tolower on its unsigned value, so
// "APIKEY" and "apikey" match.
bool equalFold(const std::string& a, const char* b) {
  std::string_view bv(b);
  return a.size() == bv.size() && std::equal(a.begin(), a.end(), bv.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

velk::Result<std::string> DecodeAPIKeyRequest(const std::string& body) {
  auto parsed = ParseSecretBody(body);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return velk::Error(fmt::format("json: cannot unmarshal {} into ValidateAPIKeyRequest", j.type_name()));
  std::string apikey;
  // Members are visited in the object's key order, which nlohmann::json keeps sorted. For
  // {"apikey":"a","APIKEY":"b"}, "APIKEY" comes first, so "a" is kept. A null member is skipped
  // and leaves any earlier value.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!equalFold(it.key(), "apikey")) continue;
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return velk::Error(
          fmt::format("json: cannot unmarshal {} into ValidateAPIKeyRequest.apikey of type string", it->type_name()));
    }
    apikey = it->get<std::string>();
  }
  return apikey;
}

void AddCuenta(router::Context& c) {
  auto apikey = DecodeAPIKeyRequest(c.Request().body);
  if (!apikey) {
    c.Error(400, "Estructura JSON incorrecta", apikey.error());
    return;
  }
  api::ValidateApikeyResult v = api::ValidateApikey(*apikey);
  // A failed v.err means the vault could not be asked at all; a refusal by the vault comes back as
  // statusCode and body instead.
  if (!v.err) {
    c.Error(500, "Error al validar ApiKey", v.err.error());
    return;
  }
  // The vault's own refusal, passed on as it wrote it.
  if (v.statusCode == 401) {
    c.Data(400, "", v.body);
    return;
  }
  if (v.statusCode != 200) {
    c.Data(static_cast<int>(v.statusCode), "", v.body);
    return;
  }
  model::Cuenta cuenta;
  cuenta.RFC = v.cuenta.rfc;
  cuenta.Nombre = v.cuenta.nombre;
  cuenta.APIKey = *apikey;
  cuenta.Activa = 1;

  // NoRows is not a failure here: it selects the insert branch. Any other store error stops before
  // anything is written.
  auto known = model::GetCuentaByRFC(cuenta.RFC);
  if (!known) {
    if (!known.error().IsNoRows()) {
      c.Error(500, "Error al buscar la cuenta en la Base de Datos", known.error());
      return;
    }
    auto id = model::AddCuenta(cuenta);
    if (!id) {
      c.Error(500, "Error al agregar cuenta nueva a la Base de Datos", id.error());
      return;
    }
    app::LoggerInfo().Printf("Se ha agregado la cuenta {}", cuenta.RFC);
    c.JSON(201, nlohmann::json{{"id", *id}, {"msg", "Cuenta creada"}});
    return;
  }
  // The known account is overwritten by RFC with the values just built from the vault's answer and
  // the key sent.
  if (auto st = model::UpdateCuentaByRFC(cuenta.RFC, cuenta); !st) {
    c.Error(500, "Error al actualizar una cuenta", st.error());
    return;
  }
  app::LoggerInfo().Printf("Se ha actualizado la cuenta {}", cuenta.RFC);
  c.JSON(200, nlohmann::json{{"id", known->ID}, {"msg", "Cuenta actualizada"}});
}

void ListCuentas(router::Context& c) {
  auto list = model::ListCuentas();
  if (!list) {
    c.Error(500, "Error al listar cuentas", list.error());
    return;
  }
  // push_back on a null ordered_json turns it into an array, so the answer is null only when the
  // list is empty.
  nlohmann::ordered_json out;  // null when there is no account
  for (const auto& cuenta : *list) out.push_back(cuenta);
  c.JSON(200, out);
}

}  // namespace controllers
