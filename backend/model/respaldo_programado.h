// Scheduled backups: the record, its JSON forms, its validation and every
// read and write of the table respaldos_programados.
//
// Every write runs in a transaction of its own and throws TxBeginError when
// that transaction cannot begin; statement and commit failures are returned
// as the engine's error. A write on an id without a row changes nothing and
// succeeds. Reads run outside any transaction.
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

// Status codes of a backup's latest run (column estatus).
inline constexpr std::int32_t kEstatusPendiente = 0;
inline constexpr std::int32_t kEstatusCargando = 1;
inline constexpr std::int32_t kEstatusCompletado = 2;
inline constexpr std::int32_t kEstatusError = 3;
inline constexpr std::int32_t kEstatusComprimiendo = 4;

// A scheduled backup. Each field is named after its JSON key and column.
struct RespaldoProgramado {
  std::string ID;                         // id, in decimal
  std::string UUID;                       // uuid: upload of the run in progress, or empty
  std::string Nombre;                     // nombre
  std::string IDCuenta;                   // idcta: id of the owning account, in decimal
  std::string IDTrevla;                   // idtrevla: the vault's id of the definition
  std::int32_t LimiteArchivos = 0;        // limitearchivos
  std::string RFCCuenta;                  // rfccta: from the account; not a column of the table
  std::string NombreCuenta;               // nombrecta: from the account; not a column of the table
  std::int32_t Estatus = 0;               // estatus: one of kEstatus*
  std::int32_t PorcentajeCompletado = 0;  // porcentajecompletado: 0 to 100
  std::int32_t Frecuencia = 0;            // frecuencia: 1 daily (the only one accepted)
  std::string Hora;                       // hora: time of day, H:MM:SS or HH:MM:SS[.fraction]
  std::string Carpeta;                    // carpeta: folder to back up
  std::string Archivo;                    // archivo: local archive of the run in progress, or empty
  std::string Ultimo;                     // ultimo: YYYY-MM-DD HH:MM:SS of the latest finished run, or empty
  std::string Siguiente;                  // siguiente: next planned run, or empty
  std::string ErrorMsg;                   // errormsg: error of the latest failed run, or empty
  std::string Created;                    // created: YYYY-MM-DD HH:MM:SS
  std::int32_t Intentos = 0;              // intentos: failed runs in a row

  static std::span<const Column<RespaldoProgramado>> Columns();

  // Checks the fields a client must send, in order, and returns the first
  // failure with its message ("Campo nombre requerido", ...).
  velk::Status ValidateRequiredFields() const;
};

// Every member in field order; texts as strings (ids included), integers as
// numbers; "archivo" left out when empty.
void to_json(nlohmann::ordered_json& j, const RespaldoProgramado& r);

// Reads a record sent by a client. Keys match fields without regard to
// letter case (a later member wins), other keys are ignored, null leaves a
// field empty. A body that is not one JSON object, a member of the wrong JSON
// type or an integer outside 32 bits rejects the whole body with a decoder
// message such as "json: cannot unmarshal number into field idcta of type
// string".
velk::Result<RespaldoProgramado> RespaldoProgramadoFromJSON(std::string_view body);

// Whether hora is a valid time of day: hour of one or two digits 0-23, ":",
// two-digit minutes, ":", two-digit seconds, optionally "." and digits;
// nothing else. On failure, a description that names the value.
velk::Status ParseHora(std::string_view hora);

// Writes. AddRespaldoProgramado returns the new id in decimal.
velk::Result<std::string> AddRespaldoProgramado(const RespaldoProgramado& r, Database& db = DB());
// Writes only the definition: nombre, idcta, limitearchivos, frecuencia, hora, carpeta.
velk::Status UpdateRespaldoProgramado(const std::string& id, RespaldoProgramado r, Database& db = DB());
velk::Status SetComprimiendoRespaldoProgramado(const std::string& id, Database& db = DB());
velk::Status SetCargandoRespaldoProgramado(const std::string& id, const std::string& archivo, const std::string& uuid,
                                           Database& db = DB());
velk::Status SetPorcentajeCompletadoRespaldoProgramado(const std::string& id, std::int64_t porcentajeCompletado,
                                                       Database& db = DB());
velk::Status SetCompletadoRespaldoProgramado(const std::string& id, Database& db = DB());
velk::Status SetErrorRespaldoProgramado(const std::string& id, const std::string& errorMsg, Database& db = DB());
// siguiente is stored as given; an empty text stays empty, not NULL.
velk::Status SetNextTimeRespaldoProgramado(const std::string& id, const std::string& siguiente, Database& db = DB());
velk::Status SetIntentosRespaldoProgramado(const std::string& id, std::int32_t intentos, Database& db = DB());
velk::Status DeleteRespaldoProgramado(const std::string& id, Database& db = DB());

// Reads. The list queries fill id, nombre, idcta, rfccta, carpeta,
// frecuencia, hora, estatus, porcentajecompletado, ultimo, siguiente,
// errormsg, created and intentos; other fields stay empty. A backup whose
// account is missing has an empty rfccta.
velk::Result<std::vector<RespaldoProgramado>> ListRespaldosProgramados(Database& db = DB());
// As the list, only backups with estatus 1 (uploading).
velk::Result<std::vector<RespaldoProgramado>> ListLoadingRespaldosProgramados(Database& db = DB());
// The first backup of account idcuenta named nombre, or Error::NoRows(). Fills
// all but uuid, frecuencia, hora, estatus and porcentajecompletado.
velk::Result<RespaldoProgramado> GetRespaldoProgramadoByNombre(const std::string& nombre, const std::string& idcuenta,
                                                               Database& db = DB());
// Every field of one backup, or Error::NoRows().
velk::Result<RespaldoProgramado> GetRespaldoProgramado(const std::string& id, Database& db = DB());

}  // namespace model
