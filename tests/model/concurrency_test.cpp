// Many writers on one row, over one handle and over several connections to
// the same file, and a writer that meets a locked database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "model/cuenta.h"
#include "model/respaldo_programado.h"
#include "store_fixture.h"

namespace {

using model::RespaldoProgramado;

// Another process, the sqlite3 shell, holding the file's write lock (BEGIN
// IMMEDIATE: readers may still read) until Release.
class ForeignWriter {
 public:
  explicit ForeignWriter(const fs::path& file) {
    shell_ = popen(("sqlite3 '" + file.string() + "' >/dev/null 2>&1").c_str(), "w");
    if (shell_ == nullptr) throw std::runtime_error("popen sqlite3");
    std::fputs("BEGIN IMMEDIATE;\nUPDATE config SET pswd = pswd WHERE id = 1;\n", shell_);
    std::fflush(shell_);
    // Held once a write of our own can no longer begin.
    sqlite3* probe = nullptr;
    sqlite3_open(file.string().c_str(), &probe);
    for (int i = 0; i < 500 && !held_; ++i) {
      if (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY) {
        held_ = true;
      } else {
        sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sqlite3_close(probe);
  }
  ~ForeignWriter() { Release(); }
  bool Held() const { return held_; }
  void Release() {
    if (shell_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", shell_);
    pclose(shell_);
    shell_ = nullptr;
  }

 private:
  FILE* shell_ = nullptr;
  bool held_ = false;
};

class ConcurrencyTest : public StoreTest {
 protected:
  std::string AddBackup() {
    RespaldoProgramado r;
    r.Nombre = "docs";
    r.IDCuenta = "1";
    r.IDTrevla = "10";
    r.LimiteArchivos = 1;
    r.Frecuencia = 1;
    r.Hora = "01:00:00";
    r.Carpeta = "/c0";
    auto id = model::AddRespaldoProgramado(r, db());
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : "";
  }
};

// Run-state writers, definition editors, the scheduler and readers all on
// the same row at once: every column ends with its own writer's last value
// and no write fails. Half the threads use a second connection to the file,
// so SQLite's file locking and busy wait order them against the first.
TEST_F(ConcurrencyTest, WritersOnOneRowNeverLoseAColumn) {
  const std::string id = AddBackup();
  auto second = model::Database::Open(file_.string());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto handle = [&](int i) -> model::Database& { return i % 2 == 0 ? db() : **second; };

  threads.emplace_back([&] {  // progress updater
    for (int i = 1; i <= kRounds; ++i) {
      if (!model::SetPorcentajeCompletadoRespaldoProgramado(id, i % 100, handle(i)).ok()) ++failures;
    }
  });
  threads.emplace_back([&] {  // edits from the HTTP API
    for (int i = 1; i <= kRounds; ++i) {
      RespaldoProgramado e;
      e.Nombre = "n" + std::to_string(i);
      e.IDCuenta = "1";
      e.LimiteArchivos = i;
      e.Frecuencia = 1;
      e.Hora = "02:00:00";
      e.Carpeta = "/c" + std::to_string(i);
      if (!model::UpdateRespaldoProgramado(id, e, handle(i + 1)).ok()) ++failures;
    }
  });
  threads.emplace_back([&] {  // scheduler
    for (int i = 1; i <= kRounds; ++i) {
      if (!model::SetNextTimeRespaldoProgramado(id, "s" + std::to_string(i), handle(i)).ok()) ++failures;
    }
  });
  threads.emplace_back([&] {  // failure count of the run
    for (int i = 1; i <= kRounds; ++i) {
      if (!model::SetIntentosRespaldoProgramado(id, i, handle(i + 1)).ok()) ++failures;
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {  // readers: the console reloading its list
      for (int i = 0; i < kRounds; ++i) {
        if (!model::ListRespaldosProgramados(handle(i + t)).ok()) ++failures;
        if (!model::GetRespaldoProgramado(id, handle(i + t + 1)).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto r = model::GetRespaldoProgramado(id, db());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->PorcentajeCompletado, kRounds % 100);
  EXPECT_EQ(r->Estatus, model::kEstatusCargando);
  EXPECT_EQ(r->Nombre, "n" + std::to_string(kRounds));
  EXPECT_EQ(r->Carpeta, "/c" + std::to_string(kRounds));
  EXPECT_EQ(r->LimiteArchivos, kRounds);
  EXPECT_EQ(r->Hora, "02:00:00");
  EXPECT_EQ(r->Siguiente, "s" + std::to_string(kRounds));
  EXPECT_EQ(r->Intentos, kRounds);
  EXPECT_EQ(r->IDTrevla, "10");
}

// Many threads adding accounts over one handle: every insert gets its own id.
TEST_F(ConcurrencyTest, ConcurrentInsertsEachGetTheirOwnId) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto id = model::AddCuenta({"", "RFC" + tag, "N" + tag, "K" + tag, 1}, db());
        if (id.ok()) ids[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < ids[t].size(); ++i) {
      all.insert(ids[t][i]);
      // The id returned names the row that was inserted.
      auto c = model::GetCuenta(ids[t][i], db());
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c->RFC, "RFC" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Another connection holds the file's write lock. A writer waits for it for
// up to its busy timeout: it succeeds when the lock goes in time, and gets
// SQLite's busy error back, as a value, when it does not.
TEST_F(ConcurrencyTest, LockedDatabaseWaitsThenFailsWithBusy) {
  const std::string id = AddBackup();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto quick = model::Database::Open(file_.string(), model::Options{.busy_timeout_ms = 100});
  ASSERT_TRUE(quick.ok());
  velk::Status st = model::SetIntentosRespaldoProgramado(id, 5, **quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "database is locked");
  auto read = model::GetRespaldoProgramado(id, **quick);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(), "database is locked");

  // The default handle waits; the lock goes away while it does.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  velk::Status waited = model::SetIntentosRespaldoProgramado(id, 6, db());
  release.join();
  EXPECT_TRUE(waited.ok()) << waited.error().Text();
  sqlite3_close(other);

  // The failed write left the quick handle usable and wrote nothing itself.
  auto r = model::GetRespaldoProgramado(id, **quick);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Intentos, 6);
  EXPECT_TRUE(model::SetIntentosRespaldoProgramado(id, 7, **quick).ok());
}

// While another process holds the write lock, writers of this process wait
// for it; reads, which that lock does not keep out, must not wait behind
// them (the gate's password check runs on every login).
TEST_F(ConcurrencyTest, ReadsDoNotQueueBehindWritersWaitingForALock) {
  const std::string id = AddBackup();
  ForeignWriter writer(file_);
  ASSERT_TRUE(writer.Held());

  constexpr int kWriters = 4;
  std::atomic<int> writesDone{0};
  std::vector<velk::Status> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = model::SetIntentosRespaldoProgramado(id, i + 1, db());
      ++writesDone;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them queue

  // Each read is answered while every writer still waits (a writer waits
  // up to 5 s; these reads take milliseconds on a connection of their own).
  velk::Status auth = model::Auth("not the password", db());
  ASSERT_FALSE(auth.ok());
  EXPECT_TRUE(auth.error().IsNoRows()) << auth.error().Text();
  auto set = model::IsPswdSetted(db());
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_FALSE(*set);
  auto r = model::GetRespaldoProgramado(id, db());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(writesDone.load(), 0);

  writer.Release();
  for (auto& t : threads) t.join();
  for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.error().Text();
}

// Writers queued behind one that waits for a foreign lock do not add their
// waits up: each fails with the busy error once its own busy timeout has
// passed (1 s here), not 1, 2, 3 ... s after it asked.
TEST_F(ConcurrencyTest, QueuedWritersEachWaitOneBusyTimeout) {
  const std::string id = AddBackup();
  auto handle = model::Database::Open(file_.string(), model::Options{.busy_timeout_ms = 1000});
  ASSERT_TRUE(handle.ok());
  ForeignWriter writer(file_);
  ASSERT_TRUE(writer.Held());

  constexpr int kWriters = 6;
  std::vector<velk::Status> results(kWriters);
  std::vector<std::chrono::milliseconds> took(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      results[i] = model::SetIntentosRespaldoProgramado(id, i + 1, **handle);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(results[i].ok());
    EXPECT_EQ(results[i].error().Text(), "database is locked");
    // Added up, the last would have waited 6 s.
    EXPECT_LT(took[i].count(), 2500) << i;
  }

  writer.Release();
  EXPECT_TRUE(model::SetIntentosRespaldoProgramado(id, 9, **handle).ok());
  EXPECT_EQ(Sql("SELECT intentos FROM respaldos_programados"), "9\n");
}

}  // namespace
