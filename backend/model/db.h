// Access to the agent's SQLite database: the process-wide handle DB, short
// write transactions, bound parameters and rows read into records by column
// name.
//
// Every statement takes its values as bound parameters; no value is ever
// pasted into SQL text. Record writes name their parameters after columns
// (":nombre") and take each value from the record field of that column name;
// all other statements use positional "?" parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace model {

// A value bound to a parameter or read from a column. Texts also carry blobs.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

// One column of a record type: the column name and the member that holds it.
// A record type T lists its columns in `static std::span<const Column<T>> Columns()`;
// the same list drives both named-parameter binding and reading rows.
template <class T>
struct Column {
  const char* name;
  std::variant<std::string T::*, std::int32_t T::*> member;
};

// The result of a query: column names in the order the query returns them,
// then one vector of values per row.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Raised when a transaction cannot begin. Store operations do not catch it:
// the guards of their callers do.
class TxBeginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Database;

// A transaction in progress. It holds the database's write connection for
// its whole life, so the thread that holds it must not write through the
// same Database otherwise until it ends (the write would wait for it, then
// fail as locked); reads on the Database run on connections of their own
// and do not see the transaction's changes. Destroying it without Commit
// rolls it back.
class Tx {
 public:
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)), lock_(std::move(o.lock_)), done_(o.done_) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  velk::Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Binds each ":name" parameter from named (name without the colon).
  velk::Status ExecNamed(std::string_view sql, const std::vector<std::pair<std::string, Value>>& named);
  velk::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The row id of the latest successful insert on this connection.
  std::int64_t LastInsertRowid() const;
  // On failure the transaction is rolled back when this object is destroyed.
  velk::Status Commit();

 private:
  friend class Database;
  Tx(Database* db, std::unique_lock<std::timed_mutex> lock) : db_(db), lock_(std::move(lock)) {}

  Database* db_;
  std::unique_lock<std::timed_mutex> lock_;
  bool done_ = false;
};

// Settings of a connection.
struct Options {
  // How long a statement waits for a lock held by another connection before
  // it fails with SQLite's busy error.
  int busy_timeout_ms = 5000;
};

// A handle on one database file, safe for use from many threads.
//
// Writes run over one write connection, one transaction at a time, in the
// order threads take it. A write waits for its turn and for a lock held by
// another connection (another process, another handle) together for at
// most the busy timeout, so writers queued behind one that waits do not add
// their waits up. Reads run outside any transaction on connections of their
// own, taken from a small pool, so they never queue behind a write waiting
// for a lock; each waits up to the busy timeout for a lock that keeps
// readers out (a writer committing).
//
// The file and its journals are readable by their owner only (see Open).
class Database {
 public:
  // Opens (creating when missing) the file for reading and writing and sets
  // the busy timeout. Does not touch the schema. A file created here is
  // readable and writable by its owner only, and so are its journals, which
  // SQLite creates with the file's mode; an existing file and any journal
  // left beside it ("-journal", "-wal", "-shm") are tightened so.
  static velk::Result<std::shared_ptr<Database>> Open(const std::string& path, const Options& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Begins a deferred transaction. Throws TxBeginError when it cannot begin.
  Tx Begin();

  // One write in a transaction of its own: begin, statement, commit. A begin
  // failure throws TxBeginError; a statement or commit failure is returned as
  // the engine's error and leaves the database as it was. A write that does
  // not get its turn and the lock within the busy timeout fails as SQLite's
  // busy error does ("database is locked").
  velk::Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // As Exec, for an insert of a whole record whose ":column" parameters are
  // bound from the record's fields; returns the new row's id.
  template <class T>
  velk::Result<std::int64_t> InsertRecord(std::string_view sql, const T& record);
  // As Exec, binding ":column" parameters from the record's fields.
  template <class T>
  velk::Status ExecRecord(std::string_view sql, const T& record);

  // Reads outside any transaction, on a read connection.
  velk::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  // Every row read into a record of type T by column name.
  template <class T>
  velk::Result<std::vector<T>> Select(std::string_view sql, const std::vector<Value>& args = {});
  // The first row read into T, or Error::NoRows() when there is none.
  template <class T>
  velk::Result<T> Get(std::string_view sql, const std::vector<Value>& args = {});
  // The first column of the first row, or Error::NoRows() when there is none.
  velk::Result<Value> GetValue(std::string_view sql, const std::vector<Value>& args = {});

  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  Database(std::string path, sqlite3* conn, const Options& options)
      : path_(std::move(path)), options_(options), conn_(conn) {}
  velk::Result<std::int64_t> execNamedInsert(std::string_view sql,
                                             const std::vector<std::pair<std::string, Value>>& named);
  // A write of one statement: its turn on the write connection, waiting
  // until deadline at most, and then a transaction whose statement waits
  // for a lock only as long as is left of the deadline.
  template <class Fn>
  auto oneWrite(Fn&& fn) -> decltype(fn(std::declval<Tx&>()));
  velk::Result<sqlite3*> takeReader();
  void giveBackReader(sqlite3* conn);

  const std::string path_;
  const Options options_;
  std::timed_mutex mu_;  // the write connection: held by every write and for the whole of a Tx
  sqlite3* conn_;        // guarded by mu_
  std::mutex readersMu_;
  std::vector<sqlite3*> idleReaders_;  // guarded by readersMu_
};

// ---- Records and rows -------------------------------------------------------

// The record's fields as named parameter values, one per column.
template <class T>
std::vector<std::pair<std::string, Value>> NamedValues(const T& record) {
  std::vector<std::pair<std::string, Value>> out;
  for (const Column<T>& c : T::Columns()) {
    if (auto* s = std::get_if<std::string T::*>(&c.member)) {
      out.emplace_back(c.name, record.**s);
    } else {
      out.emplace_back(c.name, static_cast<std::int64_t>(record.*std::get<std::int32_t T::*>(c.member)));
    }
  }
  return out;
}

namespace detail {
// Converts a column value into a text field: integers as decimal, NULL as "".
std::string ValueToText(const Value& v);
// Converts a column value into a 32-bit field; fails on NULL, a non-integer
// or a value outside the 32-bit range.
velk::Result<std::int32_t> ValueToInt32(const Value& v, const std::string& column);
}  // namespace detail

// Fills record from one row: each column into the field of the same name.
// A column without such a field is an error; fields the row lacks keep
// their value.
template <class T>
velk::Status ScanRow(const std::vector<std::string>& columns, const std::vector<Value>& row, T& record) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column<T>* col = nullptr;
    for (const Column<T>& c : T::Columns()) {
      if (columns[i] == c.name) {
        col = &c;
        break;
      }
    }
    if (col == nullptr) return velk::Error("missing destination name " + columns[i]);
    if (auto* s = std::get_if<std::string T::*>(&col->member)) {
      record.** s = detail::ValueToText(row[i]);
    } else {
      auto n = detail::ValueToInt32(row[i], columns[i]);
      if (!n) return n.error();
      record.*std::get<std::int32_t T::*>(col->member) = *n;
    }
  }
  return {};
}

template <class T>
velk::Result<std::vector<T>> Database::Select(std::string_view sql, const std::vector<Value>& args) {
  auto rows = Query(sql, args);
  if (!rows) return rows.error();
  std::vector<T> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    T record{};
    if (velk::Status st = ScanRow(rows->columns, row, record); !st) return st.error();
    out.push_back(std::move(record));
  }
  return out;
}

template <class T>
velk::Result<T> Database::Get(std::string_view sql, const std::vector<Value>& args) {
  auto rows = Query(sql, args);
  if (!rows) return rows.error();
  if (rows->rows.empty()) return velk::Error::NoRows();
  T record{};
  if (velk::Status st = ScanRow(rows->columns, rows->rows.front(), record); !st) return st.error();
  return record;
}

template <class T>
velk::Result<std::int64_t> Database::InsertRecord(std::string_view sql, const T& record) {
  return execNamedInsert(sql, NamedValues(record));
}

template <class T>
velk::Status Database::ExecRecord(std::string_view sql, const T& record) {
  auto r = execNamedInsert(sql, NamedValues(record));
  if (!r) return r.error();
  return {};
}

// ---- The process-wide handle ------------------------------------------------

// "./velkbkup.db", relative to the working directory.
inline constexpr const char* kDBFile = "./velkbkup.db";

// Opens or creates the database at path, checks that it answers and creates
// or upgrades its schema in one transaction. The error text is the line the
// agent reports: "Falla al abrir la base de datos: ...", "Falla al hacer ping
// a la base de datos: ..." or "Falla al crear las tablas en la base de
// datos: ...". Throws TxBeginError when the schema transaction cannot begin.
velk::Result<std::shared_ptr<Database>> OpenConnectionAt(const std::string& path, const Options& options = {});

// Start-up: opens kDBFile as OpenConnectionAt does and sets DB. Returns at
// once when DB is already set. On failure it ends the process: the error
// line through LoggerError with exit status 1, or, when the schema
// transaction cannot begin, an unrecoverable error with exit status 2.
void OpenConnection();

// The process-wide handle. Throws std::logic_error before OpenConnection.
Database& DB();
bool IsDBOpen();

// Tests only: makes db the process-wide handle. Handles replaced are kept
// alive until the process ends, so references already handed out stay valid.
void SetDBForTesting(std::shared_ptr<Database> db);

}  // namespace model
