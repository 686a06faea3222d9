/*
 * Wraps SQLite behind one write connection, guarded by a timed mutex, and a small pool of read
 * connections. The Stmt helper prepares, binds and finalizes each statement. Writes go through
 * oneWrite, which shares one deadline between waiting for the mutex and waiting for SQLite's lock,
 * then hands over a Tx that holds the mutex until it commits or rolls back. Reads take an idle
 * connection or open a new one, and return it afterwards unless it is left inside a transaction.
 * Column values come back as Value, and the detail converters turn them into record fields.
 */
#include "model/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "common/u8path.h"
#include "platform/platform.h"

namespace model {

namespace {

// sqlite3_errmsg reports the latest failure on that connection, so this must be built right after
// the failing call.
velk::Error EngineError(sqlite3* conn) { return velk::Error(sqlite3_errmsg(conn)); }

// A prepared statement, finalized on every way out.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // sqlite3_finalize on a null statement does nothing, so a Stmt whose Prepare failed can still be
  // destroyed.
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
    // SQLite leaves the statement null when the text holds no statement, such as "" or " ; ".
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
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value does not need to outlive the
      // statement.
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return EngineError(conn_);
    return {};
  }

  velk::Status BindPositional(const std::vector<Value>& args) {
    const int count = sqlite3_bind_parameter_count(stmt_);
    // The counts must match exactly: "WHERE id=?" with no arguments fails with "expected 1
    // arguments, got 0".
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
    // Parameter indexes start at 1. SQLite gives every use of one name the same index, so a
    // repeated name is bound once. Entries in named that the SQL never mentions are ignored, such
    // as the record's "id" in an UPDATE.
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt_, i);
      if (name == nullptr || name[0] != ':') return velk::Error("named statement with an unnamed parameter");
      std::string_view key(name + 1);
      const Value* value = nullptr;
      // A linear search in which the first entry with the name wins.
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
    // Steps to the end and discards every row, so a statement that yields rows still runs to
    // completion.
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return EngineError(conn_);
    return {};
  }

  velk::Result<Rows> ReadAll() {
    Rows out;
    const int ncol = sqlite3_column_count(stmt_);
    // Column names are read once, before stepping; each row's values then follow the same column
    // order.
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
  // The kind is chosen per value, so one column can give different Value kinds in different rows.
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
        // The byte count is read after the text conversion so that it matches this pointer; a real
        // such as 1.5 comes back as the text "1.5".
        const int n = sqlite3_column_bytes(stmt_, i);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
    }
  }

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

velk::Status ExecOn(sqlite3* conn, std::string_view sql, const std::vector<Value>& args) {
  // The Stmt is finalized on every return path when it goes out of scope.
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
  // done_ is set only by a successful Commit, and a moved-from Tx has a null db_. The lock_ member
  // is released after this body runs, so the rollback happens while the write mutex is still held.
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

// The value belongs to the connection, so it must be read before another insert runs on the write
// connection.
std::int64_t Tx::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->conn_); }

velk::Status Tx::Commit() {
  if (velk::Status st = ExecOn(db_->conn_, "COMMIT", {}); !st) return st;
  // After a failed COMMIT, done_ stays false, and the destructor rolls back if SQLite left the
  // transaction open.
  done_ = true;
  return {};
}

// ---- Database ---------------------------------------------------------------

namespace {

// Readers returned beyond this many are closed instead of being kept.
constexpr std::size_t kMaxIdleReaders = 4;

// The database's own files that may hold its content.
std::vector<std::string> FilesOf(const std::string& path) {
  return {path, path + "-journal", path + "-wal", path + "-shm"};
}

// An empty path or ":memory:" has no file on disk, so Open skips the permission steps for it.
bool IsFilePath(const std::string& path) { return !path.empty() && path != ":memory:"; }

velk::Result<sqlite3*> OpenConn(const std::string& path, int flags, const Options& options) {
  sqlite3* conn = nullptr;
  // The plain path, no URI options in the name.
  const int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  // SQLite may hand back a connection even when opening fails; its message is taken before closing
  // it, and sqlite3_close on a null pointer does nothing.
  if (rc != SQLITE_OK) {
    velk::Error err(conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close(conn);
    return err;
  }
  // Every connection, whether for writing or reading, starts with the full busy timeout.
  sqlite3_busy_timeout(conn, options.busy_timeout_ms);
  return conn;
}

}  // namespace

velk::Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const Options& options) {
  if (IsFilePath(path)) {
    // The file holds the accounts' API keys: made for its owner only before
    // SQLite would make it with the process's default mode. SQLite gives its
    // journals the mode of the file. When this fails SQLite's own opening
    // below says why.
    std::error_code ec;
    // A file is created here only when exists() reports it missing without error; an error from
    // exists() leaves creation to SQLite.
    if (!std::filesystem::exists(velk::U8Path(path), ec) && !ec)
      (void)platform::CreateOwnerOnlyFile(velk::U8Path(path));
    // Files left by an earlier version or a crash: tightened before they
    // are read.
    for (const auto& f : FilesOf(path)) {
      if (std::filesystem::is_directory(f, ec)) continue;  // SQLite refuses it below
      // A failure here ends Open before SQLite opens any of the files.
      if (velk::Status st = platform::RestrictToOwner(f); !st) return st.error();
    }
  }
  auto conn = OpenConn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options);
  if (!conn) return conn.error();
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Database>(new Database(path, *conn, options));
}

Database::~Database() {
  sqlite3_close(conn_);
  // Idle readers in the pool are closed together with the write connection.
  for (sqlite3* r : idleReaders_) sqlite3_close(r);
}

Tx Database::Begin() {
  // Unlike oneWrite, this waits for the mutex with no deadline; the lock then moves into the Tx
  // and is released when the Tx ends.
  std::unique_lock<std::timed_mutex> lock(mu_);
  // A Tx's statements may each wait the whole busy timeout.
  sqlite3_busy_timeout(conn_, options_.busy_timeout_ms);
  // A plain BEGIN: deferred, so the write lock is taken by the first write.
  if (velk::Status st = ExecOn(conn_, "BEGIN", {}); !st) throw TxBeginError(st.error().Text());
  return Tx(this, std::move(lock));
}

template <class Fn>
auto Database::oneWrite(Fn&& fn) -> decltype(fn(std::declval<Tx&>())) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both waits: with 5000 ms, getting the mutex after 3200 ms leaves 1800 ms
  // for the statement's lock wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.busy_timeout_ms);
  std::unique_lock<std::timed_mutex> lock(mu_, deadline);
  // Every earlier writer kept the connection through its own wait: this
  // one would have waited as long for the lock on a connection of its own.
  if (!lock.owns_lock()) return velk::Error(sqlite3_errstr(SQLITE_BUSY));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (velk::Status st = ExecOn(conn_, "BEGIN", {}); !st) throw TxBeginError(st.error().Text());
  Tx tx(this, std::move(lock));
  // BEGIN is deferred and takes no lock, so the shortened timeout governs the statement. It is at
  // least 1 ms, because a timeout of zero or less turns SQLite's busy waiting off.
  sqlite3_busy_timeout(conn_, static_cast<int>(std::max<long long>(left, 1)));
  return fn(tx);
}

velk::Status Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  return oneWrite([&](Tx& tx) -> velk::Status {
    velk::Status st = tx.Exec(sql, args);
    // The timeout is restored before COMMIT, so the commit itself may wait the full busy timeout.
    sqlite3_busy_timeout(conn_, options_.busy_timeout_ms);
    if (!st) return st;
    return tx.Commit();
  });
}

velk::Result<std::int64_t> Database::execNamedInsert(std::string_view sql,
                                                     const std::vector<std::pair<std::string, Value>>& named) {
  return oneWrite([&](Tx& tx) -> velk::Result<std::int64_t> {
    velk::Status st = tx.ExecNamed(sql, named);
    sqlite3_busy_timeout(conn_, options_.busy_timeout_ms);
    if (!st) return st.error();
    // Read before Commit, while the held mutex keeps any other insert off the write connection.
    const std::int64_t id = tx.LastInsertRowid();
    if (velk::Status c = tx.Commit(); !c) return c.error();
    return id;
  });
}

// Without SQLITE_OPEN_CREATE, a file removed since Open makes this fail rather than start an empty
// database.
velk::Result<sqlite3*> Database::takeReader() {
  {
    std::lock_guard<std::mutex> lock(readersMu_);
    if (!idleReaders_.empty()) {
      // The most recently returned reader is reused first.
      sqlite3* r = idleReaders_.back();
      idleReaders_.pop_back();
      return r;
    }
  }
  // The file exists by now: a reader never creates it.
  return OpenConn(path_, SQLITE_OPEN_READWRITE, options_);
}

void Database::giveBackReader(sqlite3* conn) {
  // A reader left inside a transaction (a "BEGIN" run as a query) would hold
  // its locks for whoever takes it next.
  if (sqlite3_get_autocommit(conn) == 0) {
    sqlite3_close(conn);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(readersMu_);
    if (idleReaders_.size() < kMaxIdleReaders) {
      idleReaders_.push_back(conn);
      return;
    }
  }
  // A full pool closes the extra connection after readersMu_ is released.
  sqlite3_close(conn);
}

velk::Result<Rows> Database::Query(std::string_view sql, const std::vector<Value>& args) {
  auto reader = takeReader();
  if (!reader) return reader.error();
  auto rows = QueryOn(*reader, sql, args);
  // The reader goes back whether or not the query succeeded.
  giveBackReader(*reader);
  return rows;
}

velk::Result<Value> Database::GetValue(std::string_view sql, const std::vector<Value>& args) {
  auto rows = Query(sql, args);
  if (!rows) return rows.error();
  // Both checks guard front(): a result with no rows, or a statement with no columns such as an
  // UPDATE run as a query, gives NoRows.
  if (rows->rows.empty() || rows->columns.empty()) return velk::Error::NoRows();
  return rows->rows.front().front();
}

// ---- Rows into records ------------------------------------------------------

namespace detail {

std::string ValueToText(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  // NULL becomes "", so a NULL text column and an empty one read the same.
  return {};
}

velk::Result<std::int32_t> ValueToInt32(const Value& v, const std::string& column) {
  std::int64_t n = 0;
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    // The whole text must parse: "12a" and "" fail, while "-7" gives -7.
    if (ec != std::errc() || end != s->data() + s->size() || s->empty()) {
      return velk::Error("sql: converting column " + column + ": value \"" + *s + "\" is not an integer");
    }
  } else {
    return velk::Error("sql: converting column " + column + ": NULL to int32 is unsupported");
  }
  // The range is checked in 64 bits, so "3000000000" parses but fails here as out of range.
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return velk::Error("sql: converting column " + column + ": value " + std::to_string(n) + " out of range");
  }
  return static_cast<std::int32_t>(n);
}

}  // namespace detail

}  // namespace model
