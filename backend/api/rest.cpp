/*
 * Builds each vault call's JSON body and sends it through HttpDo to BaseURL() plus a fixed path.
 * The base URL is read afresh per call, so a SetBaseURL affects the next request. Only creation
 * and key validation decode the answer.
 */
#include <nlohmann/json.hpp>

#include <map>

#include "api/api.h"
#include "api/http_client.h"
#include "api/json_decode.h"

namespace api {

namespace {

constexpr const char* kRespaldosPath = "/api/velk-bkup/v1/respaldos";
constexpr const char* kValidatePath = "/api/velk-bkup/v1/validate-apikey";

// Compact JSON with members in insertion order; invalid UTF-8 in a text is
// replaced rather than refused, so encoding never fails.
std::string Encode(const nlohmann::ordered_json& j) {
  // dump(-1) emits no whitespace, and the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EncodeRespaldo(const RespaldoRequest& r) {
  // ordered_json keeps insertion order, so the body is always nombre, frecuencia, limitearchivos.
  nlohmann::ordered_json j;
  j["nombre"] = r.nombre;
  j["frecuencia"] = r.frecuencia;
  j["limitearchivos"] = r.limitearchivos;
  return Encode(j);
}

RestResult Send(const std::string& method, const std::string& path, const std::string& apikey,
                std::optional<std::string_view> body, bool freshConnection = false) {
  HttpResult r = HttpDo(HttpRequest{method, BaseURL() + path, {{"X-Apikey", apikey}}, body, freshConnection});
  return RestResult{std::move(r.response.body), r.response.status, r.err};
}

}  // namespace

AddRespaldoResult AddRespaldo(const std::string& apikey, const RespaldoRequest& respaldoRequest) {
  std::string body = EncodeRespaldo(respaldoRequest);
  // A creation: a stale pooled connection must not make it fail.
  RestResult r = Send("POST", kRespaldosPath, apikey, body, true);
  // A transport failure, or any status but 201 (a 200 or 409, say), returns here with an empty id
  // and no decoding.
  AddRespaldoResult out{"", std::move(r.body), r.statusCode, r.err};
  if (!out.err.ok() || out.statusCode != 201) return out;
  std::map<std::string, std::string> members;
  if (auto st = internal::DecodeStringObject(out.body, &members); !st.ok()) {
    out.err = st;
    return out;
  }
  // A 201 body without "id" leaves id empty, since operator[] inserts an empty string.
  out.id = members["id"];
  return out;
}

RestResult UpdateRespaldo(const std::string& apikey, const std::string& id, const RespaldoRequest& respaldoRequest) {
  std::string body = EncodeRespaldo(respaldoRequest);
  return Send("PUT", std::string(kRespaldosPath) + "/" + id, apikey, body);
}

RestResult DeleteRespaldo(const std::string& apikey, const std::string& id) {
  return Send("DELETE", std::string(kRespaldosPath) + "/" + id, apikey, std::nullopt);
}

ValidateApikeyResult ValidateApikey(const std::string& apikey) {
  nlohmann::ordered_json j;
  j["apikey"] = apikey;
  std::string body = Encode(j);
  // The key travels in the body only.
  HttpResult r = HttpDo(HttpRequest{"POST", BaseURL() + kValidatePath, {}, body});
  // Unlike AddRespaldo, decoding runs at any status: a 401 whose JSON object lacks these members
  // yields an empty cuenta and no error.
  ValidateApikeyResult out{{}, std::move(r.response.body), r.response.status, r.err};
  if (!out.err.ok()) return out;
  std::map<std::string, std::string> m;
  if (auto st = internal::DecodeStringMembers(out.body, {"idcta", "rfc", "nombre"}, &m); !st.ok()) {
    out.err = st;
    return out;
  }
  out.cuenta = Cuenta{m["idcta"], m["rfc"], m["nombre"]};
  return out;
}

}  // namespace api
