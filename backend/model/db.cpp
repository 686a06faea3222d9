#include "model/db.h"

#include <sqlite3.h>

#include <charconv>
#include <limits>

namespace model {

namespace {

velk::Error EngineError(sqlite3* conn) { return velk::Error(sqlite3_errmsg(conn)); }

// A prepared statement, finalized on every way out.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  velk::Status Prepare(sqlite3* conn, std::string_view sql) {
    conn_ = conn;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail) != SQLITE_OK) {
      return EngineError(conn);
    }
    // Only the one statement of the text is run; trailing text would be
    // silently skipped, so refuse it.
    for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        return velk::Error("more than one statement in SQL text");
      }
    }
    if (stmt_ == nullptr) return velk::Error("empty SQL statement");
    return {};
  }

  velk::Status Bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else {
      const std::string& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return EngineError(conn_);
    return {};
  }

  velk::Status BindPositional(const std::vector<Value>& args) {
    const int count = sqlite3_bind_parameter_count(stmt_);
    if (count != static_cast<int>(args.size())) {
      return velk::Error("sql: expected " + std::to_string(count) + " arguments, got " + std::to_string(args.size()));
    }
    for (int i = 0; i < count; ++i) {
      if (velk::Status st = Bind(i + 1, args[i]); !st) return st;
    }
    return {};
  }

  velk::Status BindNamed(const std::vector<std::pair<std::string, Value>>& named) {
    const int count = sqlite3_bind_parameter_count(stmt_);
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt_, i);
      if (name == nullptr || name[0] != ':') return velk::Error("named statement with an unnamed parameter");
      std::string_view key(name + 1);
      const Value* value = nullptr;
      for (const auto& [k, v] : named) {
        if (k == key) {
          value = &v;
          break;
        }
      }
      if (value == nullptr) return velk::Error("could not find name " + std::string(key));
      if (velk::Status st = Bind(i, *value); !st) return st;
    }
    return {};
  }

  // Runs a statement that returns no rows of interest.
  velk::Status Run() {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return EngineError(conn_);
    return {};
  }

  velk::Result<Rows> ReadAll() {
    Rows out;
    const int ncol = sqlite3_column_count(stmt_);
    for (int i = 0; i < ncol; ++i) out.columns.emplace_back(sqlite3_column_name(stmt_, i));
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      std::vector<Value> row;
      row.reserve(ncol);
      for (int i = 0; i < ncol; ++i) row.push_back(ColumnValue(i));
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return EngineError(conn_);
    return out;
  }

 private:
  Value ColumnValue(int i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return nullptr;
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
      }
      default: {  // text, and reals as their text
        const unsigned char* p = sqlite3_column_text(stmt_, i);
        const int n = sqlite3_column_bytes(stmt_, i);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
    }
  }

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

velk::Status ExecOn(sqlite3* conn, std::string_view sql, const std::vector<Value>& args) {
  Stmt st;
  if (velk::Status s = st.Prepare(conn, sql); !s) return s;
  if (velk::Status s = st.BindPositional(args); !s) return s;
  return st.Run();
}

velk::Status ExecNamedOn(sqlite3* conn, std::string_view sql, const std::vector<std::pair<std::string, Value>>& named) {
  Stmt st;
  if (velk::Status s = st.Prepare(conn, sql); !s) return s;
  if (velk::Status s = st.BindNamed(named); !s) return s;
  return st.Run();
}

velk::Result<Rows> QueryOn(sqlite3* conn, std::string_view sql, const std::vector<Value>& args) {
  Stmt st;
  if (velk::Status s = st.Prepare(conn, sql); !s) return s.error();
  if (velk::Status s = st.BindPositional(args); !s) return s.error();
  return st.ReadAll();
}

}  // namespace

// ---- Tx ---------------------------------------------------------------------

Tx::~Tx() {
  if (db_ != nullptr && !done_) {
    // A failed statement may already have ended the transaction; rolling
    // back then fails harmlessly.
    if (!sqlite3_get_autocommit(db_->conn_)) sqlite3_exec(db_->conn_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

velk::Status Tx::Exec(std::string_view sql, const std::vector<Value>& args) { return ExecOn(db_->conn_, sql, args); }

velk::Status Tx::ExecNamed(std::string_view sql, const std::vector<std::pair<std::string, Value>>& named) {
  return ExecNamedOn(db_->conn_, sql, named);
}

velk::Result<Rows> Tx::Query(std::string_view sql, const std::vector<Value>& args) {
  return QueryOn(db_->conn_, sql, args);
}

std::int64_t Tx::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->conn_); }

velk::Status Tx::Commit() {
  if (velk::Status st = ExecOn(db_->conn_, "COMMIT", {}); !st) return st;
  done_ = true;
  return {};
}

// ---- Database ---------------------------------------------------------------

velk::Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const Options& options) {
  sqlite3* conn = nullptr;
  // The plain path, no URI options in the name.
  const int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    velk::Error err(conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close(conn);
    return err;
  }
  sqlite3_busy_timeout(conn, options.busy_timeout_ms);
  return std::shared_ptr<Database>(new Database(path, conn));
}

Database::~Database() { sqlite3_close(conn_); }

Tx Database::Begin() {
  std::unique_lock<std::mutex> lock(mu_);
  // A plain BEGIN: deferred, so the write lock is taken by the first write.
  if (velk::Status st = ExecOn(conn_, "BEGIN", {}); !st) throw TxBeginError(st.error().Text());
  return Tx(this, std::move(lock));
}

velk::Status Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  Tx tx = Begin();
  if (velk::Status st = tx.Exec(sql, args); !st) return st;
  return tx.Commit();
}

velk::Result<std::int64_t> Database::execNamedInsert(std::string_view sql,
                                                     const std::vector<std::pair<std::string, Value>>& named) {
  Tx tx = Begin();
  if (velk::Status st = tx.ExecNamed(sql, named); !st) return st.error();
  const std::int64_t id = tx.LastInsertRowid();
  if (velk::Status st = tx.Commit(); !st) return st.error();
  return id;
}

velk::Result<Rows> Database::Query(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard<std::mutex> lock(mu_);
  return QueryOn(conn_, sql, args);
}

velk::Result<Value> Database::GetValue(std::string_view sql, const std::vector<Value>& args) {
  auto rows = Query(sql, args);
  if (!rows) return rows.error();
  if (rows->rows.empty() || rows->columns.empty()) return velk::Error::NoRows();
  return rows->rows.front().front();
}

// ---- Rows into records ------------------------------------------------------

namespace detail {

std::string ValueToText(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

velk::Result<std::int32_t> ValueToInt32(const Value& v, const std::string& column) {
  std::int64_t n = 0;
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec != std::errc() || end != s->data() + s->size() || s->empty()) {
      return velk::Error("sql: converting column " + column + ": value \"" + *s + "\" is not an integer");
    }
  } else {
    return velk::Error("sql: converting column " + column + ": NULL to int32 is unsupported");
  }
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return velk::Error("sql: converting column " + column + ": value " + std::to_string(n) + " out of range");
  }
  return static_cast<std::int32_t>(n);
}

}  // namespace detail

}  // namespace model
