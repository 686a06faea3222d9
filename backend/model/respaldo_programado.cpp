/*
 * Maps scheduled-backup records between JSON, validation and SQL on the table
 * respaldos_programados. One static column table, each entry a name plus a pointer to a string or
 * int32 member, is walked by both to_json and RespaldoProgramadoFromJSON, so its entries and their
 * order shape both JSON forms. ValidateRequiredFields checks a decoded record and uses ParseHora
 * for the time of day. The Set* writes each put one row into a status code: 4 clears the previous
 * run's archivo and uuid, 1 records new ones and resets progress, and 2 and 3 stamp ultimo and
 * clear them again. The reads either reuse kListQuery's column list or spell out their own.
 */
#include "model/respaldo_programado.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "common/json_depth.h"

namespace model {

namespace {

using R = RespaldoProgramado;

// The list query; the uploading query adds a WHERE to it.
constexpr const char* kListQuery =
    "SELECT rp.id, rp.nombre, rp.idcta, IFNULL(ctas.rfc,'')rfccta,\n"
    "\t\t\trp.carpeta, rp.frecuencia, rp.hora, rp.estatus, rp.porcentajecompletado,\n"
    "\t\t\tCAST(IFNULL(ultimo,'') AS TEXT)ultimo, CAST(IFNULL(siguiente,'') AS TEXT)siguiente,\n"
    "\t\t\tIFNULL(errormsg,'')errormsg, CAST(rp.created AS TEXT)created, intentos\n"
    "\t\tFROM respaldos_programados rp\n"
    "\t\tLEFT JOIN cuentas ctas ON idcta = ctas.id";

// The four-iterator std::equal also compares lengths, so "IDCTA" matches "idcta" but "idctas" does
// not. Bytes are cast to unsigned char because std::tolower is undefined for negative values other
// than EOF.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The JSON type name a decoder reports for a value.
std::string jsonTypeName(const nlohmann::ordered_json& v) {
  // is_number is true for signed, unsigned and floating values alike, so all three report
  // "number". Anything not matched, null included, reports "null".
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// For example, unmarshalError("bool", "hora", "string") gives "json: cannot unmarshal bool into
// field RespaldoProgramado.hora of type string".
velk::Error unmarshalError(const std::string& what, const char* field, const char* type) {
  return velk::Error("json: cannot unmarshal " + what + " into field RespaldoProgramado." + field + " of type " + type);
}

// Reads up to max digits at s[pos]; returns how many were read.
std::size_t readDigits(std::string_view s, std::size_t pos, std::size_t max, int* value) {
  // Stops at the end of s, at a non-digit or after max digits, whichever comes first. For example,
  // s = "7:05" with pos 0 and max 2 reads one digit and sets *value to 7. When nothing is read,
  // *value is 0, so callers must test the count rather than the value.
  std::size_t n = 0;
  *value = 0;
  while (pos + n < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[pos + n]))) {
    *value = *value * 10 + (s[pos + n] - '0');
    ++n;
  }
  return n;
}

}  // namespace

// The function-local static array is built once, on the first call, and the returned span stays
// valid for the life of the program. The order here is the key order of to_json and the order in
// which FromJSON tries names.
std::span<const Column<R>> R::Columns() {
  static const Column<R> cols[] = {
      {"id", &R::ID},
      {"uuid", &R::UUID},
      {"nombre", &R::Nombre},
      {"idcta", &R::IDCuenta},
      {"idtrevla", &R::IDTrevla},
      {"limitearchivos", &R::LimiteArchivos},
      {"rfccta", &R::RFCCuenta},
      {"nombrecta", &R::NombreCuenta},
      {"estatus", &R::Estatus},
      {"porcentajecompletado", &R::PorcentajeCompletado},
      {"frecuencia", &R::Frecuencia},
      {"hora", &R::Hora},
      {"carpeta", &R::Carpeta},
      {"archivo", &R::Archivo},
      {"ultimo", &R::Ultimo},
      {"siguiente", &R::Siguiente},
      {"errormsg", &R::ErrorMsg},
      {"created", &R::Created},
      {"intentos", &R::Intentos},
  };
  return cols;
}

void to_json(nlohmann::ordered_json& j, const RespaldoProgramado& r) {
  // Resets j to an empty object first, so keys left from an earlier value of j do not survive.
  j = nlohmann::ordered_json::object();
  for (const Column<R>& c : R::Columns()) {
    // Members that are not string pointers are read through std::get as int32 and written as JSON
    // numbers.
    if (auto* s = std::get_if<std::string R::*>(&c.member)) {
      // archivo is the only field that is ever left out, and only when it is empty. Other empty
      // strings are written as "".
      if (std::string_view(c.name) == "archivo" && (r.**s).empty()) continue;
      j[c.name] = r.**s;
    } else {
      j[c.name] = r.*std::get<std::int32_t R::*>(c.member);
    }
  }
}

velk::Result<RespaldoProgramado> RespaldoProgramadoFromJSON(std::string_view body) {
  // Depth is checked on the raw text before parsing, so an overly nested body is rejected without
  // building a tree. at receives the offset where the limit was crossed.
  if (std::size_t at = 0; !velk::JSONDepthWithin(body, velk::kMaxJSONDepth, &at)) {
    return velk::Error("invalid JSON: nested deeper than " + std::to_string(velk::kMaxJSONDepth) +
                       " levels at offset " + std::to_string(at));
  }
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // An empty or whitespace-only body gets this short message instead of the parser's own text.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return velk::Error("unexpected end of JSON input");
    return velk::Error(std::string("invalid JSON: ") + e.what());
  }
  // For example, the body "[1]" yields "json: cannot unmarshal array into value of type
  // RespaldoProgramado".
  if (!doc.is_object()) {
    return velk::Error("json: cannot unmarshal " + jsonTypeName(doc) + " into value of type RespaldoProgramado");
  }
  RespaldoProgramado r;
  // Members are visited in document order, so when two keys fold to the same field (idcta and
  // IDCTA), the later value overwrites the earlier one.
  for (const auto& [key, value] : doc.items()) {
    const Column<R>* col = nullptr;
    for (const Column<R>& c : R::Columns()) {
      if (equalFoldASCII(key, c.name)) {
        col = &c;
        break;
      }
    }
    // Unknown members are ignored; null leaves the field as it is.
    if (col == nullptr || value.is_null()) continue;
    // A string field accepts only a JSON string. A number or bool rejects the whole body, and no
    // partial record is returned.
    if (auto* s = std::get_if<std::string R::*>(&col->member)) {
      if (!value.is_string()) return unmarshalError(jsonTypeName(value), col->name, "string");
      r.** s = value.get<std::string>();
      continue;
    }
    if (!value.is_number()) return unmarshalError(jsonTypeName(value), col->name, "int32");
    // Only integers in the int32 range pass. Negative integers are checked as int64, while
    // non-negative ones are checked against INT32_MAX as uint64. Floats such as 1.5 or 3.0 fail
    // both tests. For example, 2147483648 fails and -1 fits.
    const bool fits =
        (value.is_number_integer() && !value.is_number_unsigned() &&
         value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
         value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    // For example, 3.0 for intentos gives "json: cannot unmarshal number 3.0 into field
    // RespaldoProgramado.intentos of type int32".
    if (!fits) return unmarshalError("number " + value.dump(), col->name, "int32");
    // Reading as int64 is exact for both signed and unsigned values here, because fits has already
    // bounded the value to int32.
    r.*std::get<std::int32_t R::*>(col->member) = static_cast<std::int32_t>(value.get<std::int64_t>());
  }
  return r;
}

// Walks hora once, with pos as the cursor, and fails at the first step that does not match. Each
// message is prefixed with the quoted input. For example, "9:5:00" reads hour 9, then finds only
// one minute digit and fails with: parsing time "9:5:00": minutes must be two digits.
velk::Status ParseHora(std::string_view hora) {
  const std::string quoted = "parsing time \"" + std::string(hora) + "\"";
  auto fail = [&](const std::string& why) { return velk::Error(quoted + ": " + why); };
  std::size_t pos = 0;
  int v = 0;
  // At most two hour digits are read, so "123:00:00" reads 12 and then fails the ":" check on the
  // '3'.
  std::size_t n = readDigits(hora, pos, 2, &v);
  if (n == 0) return fail("cannot read the hour");
  if (v > 23) return fail("hour out of range");
  pos += n;
  if (pos >= hora.size() || hora[pos] != ':') return fail("expected \":\" after the hour");
  ++pos;
  if (readDigits(hora, pos, 2, &v) != 2) return fail("minutes must be two digits");
  if (v > 59) return fail("minute out of range");
  pos += 2;
  if (pos >= hora.size() || hora[pos] != ':') return fail("expected \":\" after the minutes");
  ++pos;
  if (readDigits(hora, pos, 2, &v) != 2) return fail("seconds must be two digits");
  if (v > 59) return fail("second out of range");
  pos += 2;
  // For example, "07:30:00.25" is accepted, while "07:30:00." fails because no digit follows the
  // dot.
  if (pos < hora.size() && hora[pos] == '.') {
    // A fraction of a second is accepted and ignored.
    std::size_t digits = 0;
    while (pos + 1 + digits < hora.size() && std::isdigit(static_cast<unsigned char>(hora[pos + 1 + digits]))) ++digits;
    if (digits == 0) return fail("expected digits after \".\"");
    pos += 1 + digits;
  }
  // Anything left after the seconds or the fraction, such as a trailing space or a zone, rejects
  // the whole text.
  if (pos != hora.size()) return fail("extra text \"" + std::string(hora.substr(pos)) + "\"");
  return {};
}

// Checks run in a fixed order and return at the first failure, so a record missing both nombre and
// carpeta reports only nombre.
velk::Status RespaldoProgramado::ValidateRequiredFields() const {
  if (Nombre.empty()) return velk::Error("Campo nombre requerido");
  if (IDCuenta.empty()) return velk::Error("Campo idcta requerido");
  if (Frecuencia != 1) return velk::Error("Campo frecuencia debe ser 1");
  if (velk::Status st = ParseHora(Hora); !st) {
    // For example: "Campo hora debe tener el formato 00:00:00 - parsing time "25:00:00": hour out
    // of range".
    return velk::Error("Campo hora debe tener el formato 00:00:00 - " + st.error().Text());
  }
  if (Carpeta.empty()) return velk::Error("Campo carpeta requerido");
  if (LimiteArchivos <= 0) return velk::Error("limitearchivos debe ser mayor a 0");
  return {};
}

// ---- Writes -----------------------------------------------------------------

velk::Result<std::string> AddRespaldoProgramado(const RespaldoProgramado& r, Database& db) {
  // estatus, porcentajecompletado, intentos and created are not inserted, so they take the table
  // defaults (0, and the local time for created). uuid, archivo and the dates stay NULL.
  auto id = db.InsertRecord(
      "INSERT INTO respaldos_programados (nombre, idcta, idtrevla,\n"
      "\t\t\tlimitearchivos, frecuencia, hora, carpeta)\n"
      "\t\tVALUES (:nombre, :idcta, :idtrevla, :limitearchivos, :frecuencia, :hora,\n"
      "\t\t\t:carpeta)",
      r);
  // The numeric id from the insert is turned into decimal text to match the string field ID.
  if (!id) return id.error();
  return std::to_string(*id);
}

velk::Status UpdateRespaldoProgramado(const std::string& id, RespaldoProgramado r, Database& db) {
  // r is a copy, so setting ID here makes :id bind to the path's id rather than any id the client
  // sent.
  r.ID = id;
  return db.ExecRecord(
      "UPDATE respaldos_programados\n"
      "\t\tSET nombre=:nombre, idcta=:idcta, limitearchivos=:limitearchivos, frecuencia=:frecuencia,\n"
      "\t\t\thora=:hora, carpeta=:carpeta\n"
      "\t\tWHERE id=:id",
      r);
}

// Status 4 starts a run: progress goes to 0, and the previous run's error, archive and upload id
// become NULL.
velk::Status SetComprimiendoRespaldoProgramado(const std::string& id, Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET estatus=4, porcentajecompletado=0,\n"
      "\t\t\terrormsg=NULL, archivo=NULL, uuid=NULL\n"
      "\t\tWHERE id=?",
      {id});
}

// The bind order archivo, uuid, id follows the order of the three placeholders.
velk::Status SetCargandoRespaldoProgramado(const std::string& id, const std::string& archivo, const std::string& uuid,
                                           Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET estatus=1, archivo=?, uuid=?, porcentajecompletado=0, errormsg=NULL\n"
      "\t\tWHERE id=?",
      {archivo, uuid, id});
}

// Every progress report also forces estatus 1 and clears errormsg. The percentage is stored as
// given, with no clamping to 0..100.
velk::Status SetPorcentajeCompletadoRespaldoProgramado(const std::string& id, std::int64_t porcentajeCompletado,
                                                       Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET estatus=1, porcentajecompletado=?, errormsg=NULL\n"
      "\t\tWHERE id=?",
      {porcentajeCompletado, id});
}

velk::Status SetCompletadoRespaldoProgramado(const std::string& id, Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET estatus=2, ultimo=(datetime(CURRENT_TIMESTAMP, 'localtime')), porcentajecompletado=100,\n"
      "\t\t\terrormsg=NULL, archivo=NULL, uuid=NULL\n"
      "\t\tWHERE id=?",
      {id});
}

// porcentajecompletado is left at its last reported value, so a failed run keeps showing how far
// it got.
velk::Status SetErrorRespaldoProgramado(const std::string& id, const std::string& errorMsg, Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET estatus=3, ultimo=(datetime(CURRENT_TIMESTAMP, 'localtime')), errormsg=?,\n"
      "\t\t\tarchivo=NULL, uuid=NULL\n"
      "\t\tWHERE id=?",
      {errorMsg, id});
}

velk::Status SetNextTimeRespaldoProgramado(const std::string& id, const std::string& siguiente, Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET siguiente=?\n"
      "\t\tWHERE id=?",
      {siguiente, id});
}

velk::Status SetIntentosRespaldoProgramado(const std::string& id, std::int32_t intentos, Database& db) {
  return db.Exec(
      "UPDATE respaldos_programados\n"
      "\t\tSET intentos=?\n"
      "\t\tWHERE id=?",
      {static_cast<std::int64_t>(intentos), id});
}

velk::Status DeleteRespaldoProgramado(const std::string& id, Database& db) {
  return db.Exec(
      "DELETE FROM respaldos_programados\n"
      "\t\tWHERE id=?",
      {id});
}

// ---- Reads ------------------------------------------------------------------

velk::Result<std::vector<RespaldoProgramado>> ListRespaldosProgramados(Database& db) {
  // There is no ORDER BY, so rows come back in whatever order the engine yields.
  return db.Select<RespaldoProgramado>(kListQuery);
}

velk::Result<std::vector<RespaldoProgramado>> ListLoadingRespaldosProgramados(Database& db) {
  // The WHERE is appended straight after kListQuery's join, so this works only while the join
  // stays that query's last clause.
  return db.Select<RespaldoProgramado>(std::string(kListQuery) + "\n\t\tWHERE rp.estatus=1");
}

velk::Result<RespaldoProgramado> GetRespaldoProgramadoByNombre(const std::string& nombre, const std::string& idcuenta,
                                                               Database& db) {
  // There is no ORDER BY. When several backups of one account share the name, the row returned is
  // the first one the engine yields.
  return db.Get<RespaldoProgramado>(
      "SELECT rp.id, rp.nombre, rp.idcta, rp.idtrevla, rp.limitearchivos,\n"
      "\t\t\tIFNULL(ctas.rfc,'')rfccta, IFNULL(ctas.nombre,'')nombrecta, rp.carpeta, IFNULL(rp.archivo,'')archivo,\n"
      "\t\t\tCAST(IFNULL(ultimo,'') AS TEXT)ultimo, CAST(IFNULL(siguiente,'') AS TEXT)siguiente,\n"
      "\t\t\tIFNULL(errormsg,'')errormsg, CAST(rp.created AS TEXT)created, intentos\n"
      "\t\tFROM respaldos_programados rp\n"
      "\t\tLEFT JOIN cuentas ctas ON idcta = ctas.id\n"
      "\t\tWHERE rp.nombre=? AND rp.idcta=?",
      {nombre, idcuenta});
}

velk::Result<RespaldoProgramado> GetRespaldoProgramado(const std::string& id, Database& db) {
  // The only read here that selects every mapped column, uuid included.
  return db.Get<RespaldoProgramado>(
      "SELECT rp.id, rp.nombre, rp.idcta, rp.idtrevla, rp.limitearchivos,\n"
      "\t\t\tIFNULL(ctas.rfc,'')rfccta, IFNULL(ctas.nombre,'')nombrecta, rp.carpeta, IFNULL(rp.archivo,'')archivo,\n"
      "\t\t\tIFNULL(rp.uuid,'')uuid,\trp.frecuencia, rp.hora, rp.estatus, rp.porcentajecompletado,\n"
      "\t\t\tCAST(IFNULL(ultimo,'') AS TEXT)ultimo, CAST(IFNULL(siguiente,'') AS TEXT)siguiente,\n"
      "\t\t\tIFNULL(errormsg,'')errormsg, CAST(rp.created AS TEXT)created, intentos\n"
      "\t\tFROM respaldos_programados rp\n"
      "\t\tLEFT JOIN cuentas ctas ON idcta = ctas.id\n"
      "\t\tWHERE rp.id=?",
      {id});
}

}  // namespace model
