// The database schema: the statements createTables runs, in order.
// SQLite keeps each CREATE text in the file as written, comments included.
#pragma once

#include "common/error.h"
#include "model/db.h"

namespace model {

inline constexpr const char* kCreateCuentas =
    "CREATE TABLE IF NOT EXISTS \"cuentas\" (\n"
    "\t\t\"id\"      INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\"rfc\"     TEXT NOT NULL,\n"
    "\t\t\"activa\"  INTEGER NOT NULL, -- 0=inactiva, 1=activa\n"
    "\t\t\"nombre\"  TEXT NOT NULL,\n"
    "\t\t\"apikey\"  TEXT NOT NULL,\n"
    "\t\t\"created\" DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime'))\n"
    "\t\t)";

inline constexpr const char* kCreateIndexRFC = "CREATE UNIQUE INDEX IF NOT EXISTS \"rfc\" ON \"cuentas\" (\"rfc\")";
inline constexpr const char* kCreateIndexAPIKey =
    "CREATE UNIQUE INDEX IF NOT EXISTS \"apikey\" ON \"cuentas\" (\"apikey\")";

inline constexpr const char* kCreateRespaldosProgramados =
    "CREATE TABLE IF NOT EXISTS \"respaldos_programados\" (\n"
    "\t\t\"id\"                   INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\"nombre\"               TEXT NOT NULL,\n"
    "\t\t\"idcta\"                INTEGER NOT NULL,\n"
    "\t\t\"uuid\"                 TEXT,\n"
    "\t\t\"idtrevla\"             INTEGER NOT NULL,\n"
    "\t\t\"limitearchivos\"       INTEGER NOT NULL,\n"
    "\t\t\"frecuencia\"           INTEGER NOT NULL, -- 1=diario, 2=semanal, 3=mensual, 4=anual\n"
    "\t\t\"hora\"                 TEXT NOT NULL,\n"
    "\t\t\"carpeta\"              TEXT NOT NULL,\n"
    "\t\t\"archivo\"              TEXT,\n"
    "\t\t\"estatus\"              INTEGER NOT NULL DEFAULT 0, -- 0=pendiente, 1=cargando, 2=completado, 3=error, "
    "4=comprimiendo\n"
    "\t\t\"porcentajecompletado\" INTEGER NOT NULL DEFAULT 0,\n"
    "\t\t\"ultimo\"               DATETIME DEFAULT NULL, -- fecha del ultimo respaldo\n"
    "\t\t\"siguiente\"            DATETIME DEFAULT NULL, -- fecha del siguiente respaldo\n"
    "\t\t\"errormsg\"             TEXT,\n"
    "\t\t\"created\"              DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')),\n"
    "\t\t\"intentos\"             INTEGER NOT NULL DEFAULT 0\n"
    "\t\t)";

inline constexpr const char* kCreateIndexIDCta =
    "CREATE INDEX IF NOT EXISTS \"idcta\" ON \"respaldos_programados\" (\"idcta\")";
inline constexpr const char* kCreateIndexNombre =
    "CREATE INDEX IF NOT EXISTS \"nombre\" ON \"respaldos_programados\" (\"nombre\")";

inline constexpr const char* kCreateConfig =
    "CREATE TABLE IF NOT EXISTS \"config\" (\n\t\t\"id\"   INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n\t\t\"pswd\" "
    "TEXT\n\t\t)";

inline constexpr const char* kSeedConfig = "INSERT OR IGNORE INTO \"config\" (id) VALUES(1)";

inline constexpr const char* kAddIntentos =
    "ALTER TABLE respaldos_programados ADD COLUMN \"intentos\" INTEGER NOT NULL DEFAULT 0";

// Creates what is missing of the schema and adds the column "intentos" to an
// older backups table, all in one transaction: on the first failure nothing
// of it stays and the engine's error is returned. Throws TxBeginError when
// the transaction cannot begin.
velk::Status createTables(Database& db);

}  // namespace model
