// Backup runs and timers of the real agent against the fake vault: what the
// record, the logs, the vault and the temporary folder show afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <ctime>
#include <random>

#include "backup_harness.h"

namespace {

using namespace agenttest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The vault account key that SetUp registers and each test passes to AddCuenta; the failure test
// also expects the vault's failure marks to carry this same key.
constexpr const char* kKey = "clave-de-prueba";

// A folder to back up: text, an empty file, a nested folder and a few MiB
// of random bytes (so that an upload takes several chunks).
fs::path MakeFolder(const fs::path& root, std::size_t randomBytes) {
  // Creating the deepest folder also creates sub, so the later writes into sub and sub/deeper find
  // their parent folders in place.
  fs::create_directories(root / "sub" / "deeper");
  WriteFile(root / "a.txt", "hola mundo\n");
  WriteFile(root / "empty.txt", "");
  WriteFile(root / "sub" / "deeper" / "c.log", std::string(100000, 'x'));
  // A fixed seed gives the same random bytes on every run, so archive sizes and chunk counts
  // repeat between runs; random bytes barely compress, so the archive stays about as large as
  // randomBytes.
  std::mt19937_64 rng(42);
  std::string rnd(randomBytes, '\0');
  // Each byte keeps only the low 8 bits of a 64-bit draw.
  for (auto& ch : rnd) ch = static_cast<char>(rng());
  WriteFile(root / "sub" / "random.bin", rnd);
  return root;
}

std::string SqlExec(const Node& n, const std::string& sql) {
  // The SQL goes inside double quotes for the shell, so statements use single quotes for their
  // literals, as every caller does; the result of Sh comes back as text and no caller reads it.
  return std::to_string(Sh("sqlite3 '" + (n.folder() / "velkbkup.db").string() + "' \"" + sql + "\""));
}

// Formats t as local time; the 64-byte buffer has ample room for the date and date-time formats
// used here, for example ten characters for "%Y-%m-%d".
std::string LocalText(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Each test gets a fresh fake vault with the kKey account already registered before the test body
// builds its Node against it.
struct Fixture : ::testing::Test {
  void SetUp() override { vault.AddAccount(kKey, "7", "XAXX010101000", "Contribuyente de prueba"); }
  fakevault::FakeVault vault;
};

using BackupRun = Fixture;

// A full run of a 9 MiB folder: the record, the vault's copy, the extracted tree, the log order,
// the local archive and the next timer.
TEST_F(BackupRun, FreshRunCompletesAndTheVaultHoldsTheFolder) {
  Node n("fresh", vault);
  n.Start();
  n.SignIn();
  fs::path data = MakeFolder(n.folder() / "data", 9 << 20);
  std::string cta = n.AddCuenta(kKey);
  std::string id = n.AddRespaldo("diario", cta, data);
  // A PATCH on a backup's path starts a run; 202 only acknowledges the start, so completion is
  // read from the record afterwards.
  auto r = n.Send("PATCH", P("/respaldos-programados/" + id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // estatus 2 is the state this test waits for once the run ends; a clean run leaves intentos at
  // 0, errormsg and uuid empty and no archivo member.
  json rec = n.WaitEstatus(id, 2);
  EXPECT_EQ(rec["porcentajecompletado"], 100);
  EXPECT_EQ(rec["intentos"], 0);
  EXPECT_EQ(rec["errormsg"], "");
  EXPECT_EQ(rec["uuid"], "");
  EXPECT_FALSE(rec.contains("archivo"));
  EXPECT_NE(rec["ultimo"], "");

  auto uploads = vault.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  // The vault's copy is complete: its byte count equals the announced length and its checksum is
  // the SHA-256 of those bytes.
  EXPECT_EQ(static_cast<std::int64_t>(up.data.size()), up.length);
  EXPECT_EQ(up.checksum, Sha256Hex(up.data));
  // The password must be 32 characters, and that same password must open the archive for the tree
  // comparison below.
  EXPECT_EQ(up.password.size(), 32u);
  fs::path out = n.folder() / "restored";
  ASSERT_EQ(Extract7z(up.data, up.password, out), 0);
  EXPECT_EQ(Tree(out), Tree(data));
  EXPECT_TRUE(fs::exists(out / "sub" / "deeper"));

  // The run's lines in their order, each once.
  std::string info = n.Info();
  // The upload line is matched only up to "Archivo ", because the file name that follows is not
  // compared.
  std::vector<std::string> lines = {"Respaldo diario ejecutandose ya!",
                                    "Comprimiendo carpeta del respaldo diario",
                                    "Creando respaldo informacion en trevla del respaldo diario",
                                    "Subiendo respaldo diario, Intento 1 de 15. Archivo ",
                                    "Se ha terminado de subir el respaldo diario",
                                    "Eliminando zip local del respaldo diario"};
  // Each search starts where the previous line was found, so a line logged before its predecessor
  // is not found; Count separately rejects a line written twice anywhere in the log.
  std::size_t at = 0;
  for (const auto& l : lines) {
    std::size_t p = info.find(l, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << info;
    EXPECT_EQ(Count(info, l), 1) << l;
    at = p;
  }
  // The local archive is gone once the run has ended.
  EXPECT_TRUE(n.Archives().empty());
  // Re-armed from the finished run: tomorrow at its hour.
  EXPECT_TRUE(n.WaitInfo("Respaldo diario se va a ejecutar a las ", 2));
  // Tomorrow's local date (now plus 86400 seconds) at 23:00:00, the hour this record carries
  // because AddRespaldo is called here without one.
  EXPECT_EQ(n.Respaldo(id)["siguiente"], LocalText(std::time(nullptr) + 86400, "%Y-%m-%d") + " 23:00:00");
}

// A kill in the middle of an upload, then a restart: the upload must go on from the vault's
// confirmed offset, not start again.
TEST_F(BackupRun, UploadResumesAfterKillWithoutResendingConfirmedBytes) {
  Node n("resume", vault);
  n.Start();
  n.SignIn();
  fs::path data = MakeFolder(n.folder() / "data", 18 << 20);
  std::string id = n.AddRespaldo("reanudable", n.AddCuenta(kKey), data);
  // Slows the vault's chunk answers so that the kill below lands while the upload is still
  // running.
  vault.DelayNextChunks(milliseconds(700), 1000);
  ASSERT_EQ(n.Send("PATCH", P("/respaldos-programados/" + id))->status, 202);
  // Kill the agent once the vault has confirmed a chunk or two.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ups = vault.Uploads();
    // Stops waiting once the vault holds 4194305 bytes or more, just past 4 MiB; after 60 s the
    // kill happens anyway and the assertions below catch an empty or finished upload.
    if (!ups.empty() && ups[0].data.size() >= (4u << 20) + 1) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  n.Kill();
  ASSERT_EQ(vault.Uploads().size(), 1u);
  // The bytes the vault confirmed before the kill; they must lie strictly between zero and the
  // announced length for a resume to be tested at all.
  const std::int64_t confirmedBefore = static_cast<std::int64_t>(vault.Uploads()[0].data.size());
  ASSERT_GT(confirmedBefore, 0);
  ASSERT_LT(confirmedBefore, vault.Uploads()[0].length);
  // Normal speed again, and an empty request log, so that only the requests made after the restart
  // are counted below.
  vault.DelayNextChunks(milliseconds(0), 0);
  vault.ClearRequests();

  n.Start();
  n.SignIn();
  // A run that resumes after a kill does not count as a failed attempt.
  json rec = n.WaitEstatus(id, 2);
  EXPECT_EQ(rec["intentos"], 0);
  ASSERT_EQ(vault.Uploads().size(), 1u) << "the resumed run announced a second archive";
  const auto up = vault.Uploads()[0];
  EXPECT_EQ(up.checksum, Sha256Hex(up.data));
  // After the restart no chunk started below what the vault had confirmed.
  std::int64_t sent = 0;
  // Every chunk after the restart starts at or above the confirmed offset, and their bodies add up
  // to exactly the missing bytes: with 5 MiB confirmed, the sum must be length minus 5 MiB, so
  // nothing confirmed is resent and nothing is skipped.
  for (const auto& req : vault.Requests("PATCH")) {
    EXPECT_GE(std::stoll(req.Header("Upload-Offset")), confirmedBefore);
    sent += static_cast<std::int64_t>(req.bodySize);
  }
  EXPECT_EQ(sent, up.length - confirmedBefore);
  // No POST means the restarted run reused the upload it had announced instead of announcing a new
  // one.
  EXPECT_EQ(vault.Requests("POST").size(), 0u);
  fs::path out = n.folder() / "restored";
  ASSERT_EQ(Extract7z(up.data, up.password, out), 0);
  EXPECT_EQ(Tree(out), Tree(data));
  EXPECT_TRUE(n.Archives().empty());
}

// Two failing runs, one while packing and one at the vault's announcement: the local record, the
// vault's failure marks, the error log and the temporary folder.
TEST_F(BackupRun, FailuresAreRecordedMarkedOnTheVaultAndLeaveNoArchive) {
  Node n("failures", vault);
  n.Start();
  n.SignIn();
  std::string cta = n.AddCuenta(kKey);

  // The folder is gone by the time the run starts: packing fails.
  fs::path gone = MakeFolder(n.folder() / "gone", 1000);
  std::string idGone = n.AddRespaldo("sin-carpeta", cta, gone);
  // idtrevla is the backup's id on the vault; the failure marks below are keyed by it.
  std::string trevlaGone = n.Respaldo(idGone)["idtrevla"];
  // The folder is removed only after the backup was added, because creation requires an existing
  // folder, and before the run starts.
  fs::remove_all(gone);
  ASSERT_EQ(n.Send("PATCH", P("/respaldos-programados/" + idGone))->status, 202);
  // Status and count are two writes: wait for both.
  auto failedOnce = [](const json& r) { return r["estatus"] == 3 && r["intentos"] == 1; };
  json rec = n.WaitRespaldo(idGone, failedOnce);
  std::string err = rec["errormsg"];
  // rfind(prefix, 0) == 0 checks that errormsg starts with the prefix; the text after it is not
  // compared.
  EXPECT_EQ(err.rfind("Failed to walk in folder: ", 0), 0u) << err;
  EXPECT_EQ(rec["intentos"], 1);
  EXPECT_NE(rec["ultimo"], "");

  // The vault refuses the announcement.
  fs::path data = MakeFolder(n.folder() / "data", 1000);
  std::string idRef = n.AddRespaldo("rechazado", cta, data);
  std::string trevlaRef = n.Respaldo(idRef)["idtrevla"];
  // Scripts a 500 answer for this backup's announcement only; the agent's error text must then
  // carry that status code.
  vault.ScriptAnswer("POST", std::string(kAPI) + "/respaldos/" + trevlaRef + "/informacion-resguardada", 500,
                     "{\"error\":\"no\"}");
  ASSERT_EQ(n.Send("PATCH", P("/respaldos-programados/" + idRef))->status, 202);
  json ref = n.WaitRespaldo(idRef, failedOnce);
  EXPECT_EQ(ref["errormsg"], "Failed to create upload: unexpected status code: 500");
  EXPECT_EQ(ref["intentos"], 1);
  // The run had already packed its archive when the announcement failed; this line shows the
  // archive was removed.
  EXPECT_TRUE(n.WaitInfo("Eliminando zip local del respaldo rechazado"));

  // Both failures reached the vault with the run's error text and no upload
  // identifier; the failed run made its archive and removed it.
  std::map<std::string, fakevault::FailureMark> marks;
  // Polls up to 100 times, 50 ms apart (about 5 s), merging the marks by vault id, because the
  // marks may reach the vault after the local record has changed.
  for (int i = 0; i < 100 && marks.size() < 2; ++i) {
    for (const auto& m : vault.FailureMarks()) marks[m.respaldoId] = m;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[trevlaGone].uuid, "");
  // The mark for the packing failure holds exactly estatus 3 and the record's own errormsg, with
  // no other member.
  EXPECT_EQ(json::parse(marks[trevlaGone].body), (json{{"estatus", 3}, {"errormsg", err}}));
  EXPECT_EQ(json::parse(marks[trevlaRef].body)["errormsg"], ref["errormsg"]);
  // The mark is sent with the account's API key.
  EXPECT_EQ(marks[trevlaRef].apikey, kKey);
  EXPECT_TRUE(n.Archives().empty());
  std::string errors = n.Errors();
  // Each failure appears once in the error log, with a local prefix ahead of the error text.
  EXPECT_EQ(Count(errors, "Falla al comprimir carpeta en respaldo sin-carpeta: Failed to walk in folder"), 1);
  EXPECT_EQ(Count(errors, "Falla al crear respaldo informacion en trevla del respaldo rechazado: "), 1);

  // A second failure counts on from the first.
  ASSERT_EQ(n.Send("PATCH", P("/respaldos-programados/" + idGone))->status, 202);
  // intentos goes from 1 to 2: a failed manual start does not reset the count of an earlier
  // failure.
  n.WaitRespaldo(idGone, [](const json& r) { return r["intentos"] == 2; });
}

// Four simultaneous starts must produce one run, and a delete during that run must not be undone
// by the timer being armed again when the run ends.
TEST_F(BackupRun, TwoStartsAtOnceMakeOneRunAndADeleteDuringTheRunStaysDeleted) {
  Node n("concurrent", vault);
  n.Start();
  n.SignIn();
  fs::path data = MakeFolder(n.folder() / "data", 9 << 20);
  std::string id = n.AddRespaldo("unico", n.AddCuenta(kKey), data);
  vault.DelayNextChunks(milliseconds(500), 1000);
  std::vector<std::thread> starts;
  // Each of the four starts is answered 202, although only one run takes place, as the counts
  // below check.
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] { EXPECT_EQ(n.Send("PATCH", P("/respaldos-programados/" + id))->status, 202); });
  }
  for (auto& t : starts) t.join();
  // estatus 1 means the run is under way, and the slowed chunks keep it going while the delete is
  // sent.
  n.WaitEstatus(id, 1);
  // Once it is uploading, delete it: the local backup goes at once, the run
  // goes on, and nothing is re-armed when it ends.
  auto del = n.Send("DELETE", P("/respaldos-programados/" + id));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  vault.DelayNextChunks(milliseconds(0), 0);
  // The run went on after the delete and cleaned up its archive.
  ASSERT_TRUE(n.WaitInfo("Eliminando zip local del respaldo unico"));
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  // After the run the agent tries to arm the timer and cannot find the deleted backup; this waits
  // up to 30 s for that error line.
  while (Count(n.Errors(), "No se pudo obtener respaldo para inicar el timer unico: ") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(Count(n.Errors(), "No se pudo obtener respaldo para inicar el timer unico: "), 1);
  EXPECT_EQ(vault.Uploads().size(), 1u);
  // One start line in the log and one upload on the vault: the extra starts ran nothing.
  EXPECT_EQ(Count(n.Info(), "Respaldo unico ejecutandose ya!"), 1);
  EXPECT_EQ(n.Send("GET", P("/respaldos-programados/" + id))->status, 404);
  // The one line allowed is the arming from before the run; a second would mean the deleted backup
  // was armed again.
  EXPECT_EQ(Count(n.Info(), "Respaldo unico se va a ejecutar"), 1) << "re-armed after the delete";
  EXPECT_TRUE(n.Archives().empty());
}

// Timers armed at start-up from edited rows: one due in seconds, one overdue for days, one at 15
// failed attempts and one at 16.
TEST_F(BackupRun, TimersFireAtTheirHourPastOnesOnceAndSixteenFailuresAreNotArmed) {
  Node n("timers", vault);
  n.Start();
  n.SignIn();
  std::string cta = n.AddCuenta(kKey);
  fs::path data = MakeFolder(n.folder() / "data", 1000);
  std::string soon = n.AddRespaldo("pronto", cta, data);
  std::string late = n.AddRespaldo("atrasado", cta, data);
  std::string limit = n.AddRespaldo("limite", cta, data);
  std::string over = n.AddRespaldo("excedido", cta, data);
  // The agent is stopped so the database can be edited directly; it arms its timers from these
  // rows when it starts again.
  n.Kill();
  // now is read once so that every edited time shares the same reference point.
  std::time_t now = std::time(nullptr);
  // Due in a few seconds: ran yesterday, at an hour a little ahead.
  SqlExec(n, "UPDATE respaldos_programados SET ultimo='" + LocalText(now - 86400, "%Y-%m-%d %H:%M:%S") + "', hora='" +
                 LocalText(now + 4, "%H:%M:%S") + "' WHERE id=" + soon);
  // The agent was off for days: its run is long overdue.
  SqlExec(n, "UPDATE respaldos_programados SET ultimo='" + LocalText(now - 5 * 86400, "%Y-%m-%d") +
                 " 01:00:00', hora='00:00:00' WHERE id=" + late);
  // 15 failed attempts still gets a timer, armed for a later day rather than run at once.
  SqlExec(n, "UPDATE respaldos_programados SET intentos=15 WHERE id=" + limit);
  // 16 failed attempts is over the limit: at start-up the future siguiente set here must be
  // cleared and no timer armed.
  SqlExec(n, "UPDATE respaldos_programados SET intentos=16, siguiente='2030-01-01 00:00:00' WHERE id=" + over);
  // On start-up pronto is due 4 s later and fires at its hour; atrasado last ran five days
  // earlier, and its missed runs make exactly one run, not one per missed day.
  n.Start();
  n.SignIn();

  // Re-armed once its run is over: for tomorrow.
  const std::string tomorrow = LocalText(std::time(nullptr) + 86400, "%Y-%m-%d") + " 00:00:00";
  // atrasado's hour is 00:00:00, so after its run it is armed for tomorrow at midnight, and
  // siguiente is compared with that text.
  n.WaitRespaldo(late, [&](const json& r) { return r["estatus"] == 2 && r["siguiente"] == tomorrow; });
  n.WaitEstatus(soon, 2);
  EXPECT_EQ(Count(n.Info(), "Respaldo pronto ejecutandose ya!"), 1);
  EXPECT_EQ(Count(n.Info(), "Respaldo atrasado ejecutandose ya!"), 1);
  // limite has a siguiente but estatus 0: it was armed and did not run.
  EXPECT_NE(n.Respaldo(limit)["siguiente"], "");
  EXPECT_EQ(n.Respaldo(limit)["estatus"], 0) << "armed for tomorrow, not run";
  json excedido = n.Respaldo(over);
  EXPECT_EQ(excedido["siguiente"], "");
  EXPECT_EQ(excedido["estatus"], 0);
  // The start-up log explains, once, why excedido is left without a timer.
  EXPECT_EQ(Count(n.Info(),
                  "El respaldo excedido no se va a ejecutar automaticamente porque ha excedido el numero de intentos "
                  "fallidos"),
            1);
  // A successful run by hand brings it back under the limit and arms it.
  ASSERT_EQ(n.Send("PATCH", P("/respaldos-programados/" + over))->status, 202);
  // A successful manual run brings intentos back to 0 and gives excedido a siguiente again.
  json back = n.WaitRespaldo(over, [](const json& r) { return r["estatus"] == 2 && r["siguiente"] != ""; });
  EXPECT_EQ(back["intentos"], 0);
  // Three uploads: pronto, atrasado and the manual run of excedido; limite did not run.
  EXPECT_EQ(vault.Uploads().size(), 3u);
}

// Start-up cleanup of the temporary folder: which leftover archives it removes and which it
// leaves.
TEST_F(BackupRun, StartUpRemovesAbandonedArchivesButNotLockedOnes) {
  Node n("orphans", vault);
  // The two velkbkup- names differ only in their hex part; otro-programa.zip lacks that prefix and
  // must survive start-up.
  fs::path abandoned = n.Tmp() / "velkbkup-0123456789abcdef.zip";
  fs::path locked = n.Tmp() / "velkbkup-fedcba9876543210.zip";
  fs::path foreign = n.Tmp() / "otro-programa.zip";
  for (const auto& p : {abandoned, locked, foreign}) WriteFile(p, "PK partial");
  // Another agent still writing this one holds its lock.
  int fd = ::open(locked.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  n.Start();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(foreign));
  // The removal is logged once, with the archive's full path.
  EXPECT_EQ(Count(n.Info(), "Eliminado archivo temporal abandonado " + abandoned.string()), 1);
  ::close(fd);
}

}  // namespace
