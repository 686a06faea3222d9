// Opening the database, its schema and its upgrade, and the process-wide
// handle DB.
#include <sqlite3.h>

#include <set>

#include "app/logger.h"
#include "model/db.h"
#include "model/schema.h"

namespace model {

namespace {

std::mutex g_db_mu;
std::shared_ptr<Database> g_db;                    // guarded by g_db_mu; set once at start-up
std::vector<std::shared_ptr<Database>> g_retired;  // guarded by g_db_mu; handles replaced by tests

void setDB(std::shared_ptr<Database> db) {
  std::lock_guard<std::mutex> lock(g_db_mu);
  if (g_db) g_retired.push_back(std::move(g_db));
  g_db = std::move(db);
}

}  // namespace

Database& DB() {
  std::lock_guard<std::mutex> lock(g_db_mu);
  if (!g_db) throw std::logic_error("model: the database is used before OpenConnection");
  return *g_db;
}

bool IsDBOpen() {
  std::lock_guard<std::mutex> lock(g_db_mu);
  return g_db != nullptr;
}

void SetDBForTesting(std::shared_ptr<Database> db) { setDB(std::move(db)); }

velk::Status createTables(Database& db) {
  Tx tx = db.Begin();  // throws when it cannot begin
  for (const char* sql : {kCreateCuentas, kCreateIndexRFC, kCreateIndexAPIKey, kCreateRespaldosProgramados,
                          kCreateIndexIDCta, kCreateIndexNombre, kCreateConfig, kSeedConfig}) {
    if (velk::Status st = tx.Exec(sql); !st) return st;
  }

  // Databases made before the count of failed runs existed lack its column.
  auto info = tx.Query("pragma table_info(respaldos_programados)");
  if (!info) return info.error();
  std::set<std::string> names;
  std::size_t name_col = info->columns.size();
  for (std::size_t i = 0; i < info->columns.size(); ++i) {
    if (info->columns[i] == "name") name_col = i;
  }
  if (name_col < info->columns.size()) {
    for (const auto& row : info->rows) {
      if (auto* s = std::get_if<std::string>(&row[name_col])) names.insert(*s);
    }
  }
  if (!names.contains("intentos")) {
    if (velk::Status st = tx.Exec(kAddIntentos); !st) return st;
  }
  return tx.Commit();
}

velk::Result<std::shared_ptr<Database>> OpenConnectionAt(const std::string& path, const Options& options) {
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return velk::Error::Wrap("Falla al abrir la base de datos", velk::Error(sqlite3_errstr(rc)));
  }
  // The handle is shared by many threads; a library built without any
  // locking of its own could not serve them even behind our lock.
  if (sqlite3_threadsafe() == 0) {
    return velk::Error::Wrap("Falla al abrir la base de datos", velk::Error("sqlite built without thread support"));
  }
  auto db = Database::Open(path, options);
  if (!db) return velk::Error::Wrap("Falla al hacer ping a la base de datos", db.error());
  if (velk::Status st = createTables(**db); !st) {
    return velk::Error::Wrap("Falla al crear las tablas en la base de datos", st.error());
  }
  return db;
}

void OpenConnection() {
  if (IsDBOpen()) return;
  try {
    auto db = OpenConnectionAt(kDBFile);
    if (!db) app::LoggerError().Fatalln(db.error());
    setDB(std::move(*db));
  } catch (const TxBeginError& e) {
    // Start-up has no guard of its own.
    app::Unrecoverable(e.what());
  }
}

}  // namespace model
