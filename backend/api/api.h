// The agent's client of the vault server's plain REST calls, and the vault
// server's base URL that every vault call prefixes to its path.
//
// Each call makes exactly one request through the process-wide HTTP client
// (api/http_client.h), reads the whole answer and hands back the status and
// the raw body; callers decide what a status means. Errors are returned as
// the encoder, the HTTP client or the decoder wrote them, without context;
// when the vault cannot be reached the status is 0. All calls may run on
// several threads at once.
#pragma once

#include <string>

#include "common/error.h"

namespace api {

// The vault server's origin with no trailing "/": the build-time default
// until InitBaseURLFromEnv (or a test) replaces it.
std::string BaseURL();
void SetBaseURL(std::string url);

// Start-up: when the environment variable TREVLA_SERVER is set, its value
// (even an empty one) replaces the base URL; then writes "VELK BKUP Server:",
// a blank and the base URL in force through app::LoggerStderr(). The entry
// point calls it once, after the configuration is loaded.
void InitBaseURLFromEnv();

// The vault's view of an account. Other members of its answer are ignored.
struct Cuenta {
  std::string idcta;
  std::string rfc;
  std::string nombre;
};

// Body of AddRespaldo and UpdateRespaldo, sent as
// {"nombre":...,"frecuencia":...,"limitearchivos":...}.
struct RespaldoRequest {
  std::string nombre;
  int frecuencia = 0;
  int limitearchivos = 0;
};

struct RestResult {
  std::string body;
  long statusCode = 0;
  velk::Status err;
};

struct AddRespaldoResult {
  std::string id;  // the new definition's id on the vault; empty unless 201
  std::string body;
  long statusCode = 0;
  velk::Status err;
};

struct ValidateApikeyResult {
  Cuenta cuenta;
  std::string body;
  long statusCode = 0;
  velk::Status err;
};

// POST {BaseURL}/api/velk-bkup/v1/respaldos with "X-Apikey". On 201 the
// body is decoded as an object of strings and id is its member "id" (empty
// when missing); a body that does not decode gives the decoding error with
// status 201. Any other status: empty id, the body and the status, no error.
AddRespaldoResult AddRespaldo(const std::string& apikey, const RespaldoRequest& respaldoRequest);

// PUT {BaseURL}/api/velk-bkup/v1/respaldos/{id} with "X-Apikey". The status
// is not judged here (callers take 200 as success).
RestResult UpdateRespaldo(const std::string& apikey, const std::string& id, const RespaldoRequest& respaldoRequest);

// DELETE {BaseURL}/api/velk-bkup/v1/respaldos/{id} with "X-Apikey", no body.
RestResult DeleteRespaldo(const std::string& apikey, const std::string& id);

// POST {BaseURL}/api/velk-bkup/v1/validate-apikey with {"apikey":...} and no
// key header. Once the body has been read it is decoded into cuenta whatever
// the status: a body that is not a JSON object (an empty one, say) gives the
// decoding error with the status, and cuenta stays empty.
ValidateApikeyResult ValidateApikey(const std::string& apikey);

}  // namespace api
