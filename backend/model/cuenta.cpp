/*
 * Stores accounts in the cuentas table and the administrator password as a digest in row 1 of
 * config. Account writes bind record fields by column name through Columns, and reads fill a
 * Cuenta from whatever columns the query selects. The password functions store or compare only the
 * PasswordDigest of the given text, never the text itself.
 */
#include "model/cuenta.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace model {

std::span<const Column<Cuenta>> Cuenta::Columns() {
  // These names must equal the SQL's parameter and column names: NamedValues binds ":rfc" from
  // RFC, and ScanRow fills RFC from a selected "rfc".
  static const Column<Cuenta> cols[] = {
      {"id", &Cuenta::ID},         {"rfc", &Cuenta::RFC},       {"nombre", &Cuenta::Nombre},
      {"apikey", &Cuenta::APIKey}, {"activa", &Cuenta::Activa},
  };
  return cols;
}

void to_json(nlohmann::ordered_json& j, const Cuenta& c) {
  // Resetting j to an empty object first drops any keys it already held.
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["rfc"] = c.RFC;
  j["nombre"] = c.Nombre;
  j["activa"] = c.Activa;
}

velk::Result<std::string> AddCuenta(const Cuenta& cuenta, Database& db) {
  auto id = db.InsertRecord(
      "INSERT INTO cuentas (rfc, nombre, apikey, activa)\n\t\tVALUES(:rfc, :nombre, :apikey, :activa)", cuenta);
  if (!id) return id.error();
  return std::to_string(*id);
}

velk::Status UpdateCuentaByRFC(const std::string& rfc, Cuenta cuenta, Database& db) {
  // Overwrites the record's RFC so that :rfc binds the argument; the record's "id" value is also
  // passed, but this SQL never names it.
  cuenta.RFC = rfc;
  return db.ExecRecord("UPDATE cuentas\n\t\tSET nombre=:nombre, apikey=:apikey, activa=:activa\n\t\tWHERE rfc=:rfc",
                       cuenta);
}

velk::Result<Cuenta> GetCuenta(const std::string& id, Database& db) {
  return db.Get<Cuenta>("SELECT id, rfc, nombre, apikey, activa\n\t\tFROM cuentas WHERE id=?", {id});
}

velk::Result<Cuenta> GetCuentaByRFC(const std::string& rfc, Database& db) {
  return db.Get<Cuenta>("SELECT id, rfc, nombre, apikey, activa\n\t\tFROM cuentas WHERE rfc=?", {rfc});
}

velk::Result<std::vector<Cuenta>> ListCuentas(Database& db) {
  // apikey is not selected, so each record's APIKey keeps its empty default.
  return db.Select<Cuenta>("SELECT id, rfc, nombre, activa\n\t\tFROM cuentas");
}

std::string PasswordDigest(std::string_view pswd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(pswd.data(), pswd.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, so the byte 0xa3 gives "a3"; SHA-256's 32 bytes give 64
    // characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

velk::Status SetPswd(const std::string& pswd, Database& db) {
  return db.Exec("UPDATE config SET pswd=? WHERE id=1", {PasswordDigest(pswd)});
}

velk::Result<bool> SetFirstPswd(const std::string& pswd, Database& db) {
  Tx tx = db.Begin();
  // The row exists from the schema's seed; the insert only guards a store
  // whose seed was removed.
  if (velk::Status st = tx.Exec("INSERT OR IGNORE INTO config (id) VALUES(1)"); !st) return st.error();
  if (velk::Status st = tx.Exec("UPDATE config SET pswd=? WHERE id=1 AND pswd IS NULL", {PasswordDigest(pswd)}); !st) {
    return st.error();
  }
  // changes() counts the rows changed by this connection's latest statement, the conditional
  // UPDATE above: 1 when it set the digest, 0 when one was already stored.
  auto changed = tx.Query("SELECT changes()");
  if (!changed) return changed.error();
  if (changed->rows.empty() || changed->rows.front().empty()) return velk::Error("sql: changes() returned no row");
  auto* n = std::get_if<std::int64_t>(&changed->rows.front().front());
  if (n == nullptr) return velk::Error("sql: changes() is not an integer");
  // Any return before this point leaves the Tx uncommitted, so its destructor rolls the
  // transaction back.
  if (velk::Status st = tx.Commit(); !st) return st.error();
  return *n > 0;
}

velk::Status Auth(const std::string& pswd, Database& db) {
  // A wrong password, or a NULL pswd, matches no row, and GetValue turns that into
  // Error::NoRows().
  auto row = db.GetValue("SELECT id FROM config WHERE id=1 AND pswd=?", {PasswordDigest(pswd)});
  if (!row) return row.error();
  return {};
}

velk::Status DeletePwsd(Database& db) { return db.Exec("UPDATE config SET pswd=NULL WHERE id=1"); }

velk::Result<bool> IsPswdSetted(Database& db) {
  // COUNT(*) yields exactly one row here, so NoRows cannot come from this query.
  auto n = db.GetValue("SELECT COUNT(*) FROM config WHERE id=1 AND pswd IS NOT NULL");
  if (!n) return n.error();
  auto* count = std::get_if<std::int64_t>(&*n);
  if (count == nullptr) return velk::Error("sql: password count is not an integer");
  return *count > 0;
}

}  // namespace model
