// Accounts of the vault service and the administrator password.
//
// Every write runs in a transaction of its own and throws TxBeginError when
// that transaction cannot begin; statement and commit failures are returned
// as the engine's error. Reads run outside any transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/db.h"

namespace model {

// A local account: a taxpayer whose backups go to the vault under its API key.
struct Cuenta {
  std::string ID;           // id, in decimal
  std::string RFC;          // rfc; unique among accounts
  std::string Nombre;       // nombre
  std::string APIKey;       // apikey; unique among accounts; never written to JSON
  std::int32_t Activa = 0;  // activa: 1 active, 0 inactive

  static std::span<const Column<Cuenta>> Columns();
};

// {"id", "rfc", "nombre", "activa"} in this order; never the API key.
void to_json(nlohmann::ordered_json& j, const Cuenta& c);

// Inserts the account (its ID is ignored) and returns the new id in
// decimal. A duplicate RFC or API key returns the engine's constraint error
// and writes nothing.
velk::Result<std::string> AddCuenta(const Cuenta& cuenta, Database& db = DB());

// Sets nombre, apikey and activa of the account whose RFC is rfc. An RFC
// without an account changes nothing and succeeds.
velk::Status UpdateCuentaByRFC(const std::string& rfc, Cuenta cuenta, Database& db = DB());

// One account with its API key, or Error::NoRows().
velk::Result<Cuenta> GetCuenta(const std::string& id, Database& db = DB());
velk::Result<Cuenta> GetCuentaByRFC(const std::string& rfc, Database& db = DB());

// Every account, without API keys, in the order the engine returns them.
velk::Result<std::vector<Cuenta>> ListCuentas(Database& db = DB());

// The stored form of a password: the SHA-256 digest of its bytes as 64
// lowercase hexadecimal characters.
std::string PasswordDigest(std::string_view pswd);

// Stores the digest of pswd as the administrator password, replacing any.
velk::Status SetPswd(const std::string& pswd, Database& db = DB());

// Stores the digest of pswd only when no administrator password is set, in
// one conditional step: of two callers at once, one sets it. Returns whether
// this call set it (false: one was already set, nothing changed).
velk::Result<bool> SetFirstPswd(const std::string& pswd, Database& db = DB());

// Success when pswd matches the stored password; Error::NoRows() when it
// does not or when no password is set; otherwise the engine's error.
velk::Status Auth(const std::string& pswd, Database& db = DB());

// Removes the administrator password.
velk::Status DeletePwsd(Database& db = DB());

// Whether an administrator password is stored.
velk::Result<bool> IsPswdSetted(Database& db = DB());

}  // namespace model
