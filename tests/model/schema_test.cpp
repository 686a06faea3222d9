// Opening the database: a fresh schema, a second start, the upgrade of an
// older layout and the failures that end start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/logger.h"
#include "model/cuenta.h"
#include "model/db.h"
#include "model/respaldo_programado.h"
#include "store_fixture.h"

namespace {

// Returns one line per column of table as name|type|notnull|default|pk, read by the sqlite3 shell
// rather than the code under test. IFNULL turns a missing default into an empty field, so
// "id|INTEGER|1||1" reads as a NOT NULL primary key with no default.
std::string Columns(const fs::path& file, const std::string& table) {
  return Shell(
      file, "SELECT name||'|'||type||'|'||\"notnull\"||'|'||IFNULL(dflt_value,'')||'|'||pk FROM pragma_table_info('" +
                table + "')");
}

// A path that does not exist yet: OpenConnectionAt must create the file itself, then the three
// tables, the four indexes and the single config row checked below.
TEST(SchemaTest, FreshStartCreatesTablesIndexesAndSeedRow) {
  TempFolder dir;
  const fs::path file = dir.path() / "velkbkup.db";
  auto db = model::OpenConnectionAt(file.string());
  ASSERT_TRUE(db.ok()) << db.error().Text();
  ASSERT_TRUE(fs::exists(file));

  // Names starting with sqlite_ are left out, which drops SQLite's own objects such as the
  // sqlite_sequence table that AUTOINCREMENT creates. Ordering by type then name puts the four
  // indexes before the three tables.
  EXPECT_EQ(
      Shell(file, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
      "index|apikey|cuentas\n"
      "index|idcta|respaldos_programados\n"
      "index|nombre|respaldos_programados\n"
      "index|rfc|cuentas\n"
      "table|config|config\n"
      "table|cuentas|cuentas\n"
      "table|respaldos_programados|respaldos_programados\n");

  // The statements SQLite keeps, where their text is fixed.
  EXPECT_EQ(Shell(file, "SELECT sql FROM sqlite_master WHERE name='config'"),
            "CREATE TABLE \"config\" (\n\t\t\"id\"   INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n\t\t\"pswd\" "
            "TEXT\n\t\t)\n");
  // The index statements are compared word for word, quoting included. UNIQUE on rfc and on apikey
  // means the database itself refuses a second account with the same rfc or the same key.
  EXPECT_EQ(Shell(file, "SELECT sql FROM sqlite_master WHERE type='index' ORDER BY name"),
            "CREATE UNIQUE INDEX \"apikey\" ON \"cuentas\" (\"apikey\")\n"
            "CREATE INDEX \"idcta\" ON \"respaldos_programados\" (\"idcta\")\n"
            "CREATE INDEX \"nombre\" ON \"respaldos_programados\" (\"nombre\")\n"
            "CREATE UNIQUE INDEX \"rfc\" ON \"cuentas\" (\"rfc\")\n");

  // The created default is an expression, so an insert that leaves created out gets the local
  // time, not UTC.
  EXPECT_EQ(Columns(file, "cuentas"),
            "id|INTEGER|1||1\n"
            "rfc|TEXT|1||0\n"
            "activa|INTEGER|1||0\n"
            "nombre|TEXT|1||0\n"
            "apikey|TEXT|1||0\n"
            "created|DATETIME|1|datetime(CURRENT_TIMESTAMP, 'localtime')|0\n");
  // Sixteen columns come before intentos, and intentos is last. The upgrade test expects each old
  // row followed by "|0", so SELECT * gives the same column order on a fresh file and an upgraded
  // one. The nullable columns are uuid, archivo, ultimo, siguiente and errormsg.
  EXPECT_EQ(Columns(file, "respaldos_programados"),
            "id|INTEGER|1||1\n"
            "nombre|TEXT|1||0\n"
            "idcta|INTEGER|1||0\n"
            "uuid|TEXT|0||0\n"
            "idtrevla|INTEGER|1||0\n"
            "limitearchivos|INTEGER|1||0\n"
            "frecuencia|INTEGER|1||0\n"
            "hora|TEXT|1||0\n"
            "carpeta|TEXT|1||0\n"
            "archivo|TEXT|0||0\n"
            "estatus|INTEGER|1|0|0\n"
            "porcentajecompletado|INTEGER|1|0|0\n"
            "ultimo|DATETIME|0|NULL|0\n"
            "siguiente|DATETIME|0|NULL|0\n"
            "errormsg|TEXT|0||0\n"
            "created|DATETIME|1|datetime(CURRENT_TIMESTAMP, 'localtime')|0\n"
            "intentos|INTEGER|1|0|0\n");

  // The codes are documented in the stored statements.
  const std::string cuentas = Shell(file, "SELECT sql FROM sqlite_master WHERE name='cuentas'");
  // SQLite keeps the CREATE text as it was given, "--" comments included, so the meaning of the
  // codes can be read from sqlite_master. The search includes the exact spacing and the line break
  // after the comment.
  EXPECT_NE(cuentas.find("\"activa\"  INTEGER NOT NULL, -- 0=inactiva, 1=activa\n"), std::string::npos) << cuentas;
  const std::string rp = Shell(file, "SELECT sql FROM sqlite_master WHERE name='respaldos_programados'");
  // The frecuencia codes, the estatus codes and the notes on the two date columns must each appear
  // with their trailing newline.
  for (const char* comment : {"-- 1=diario, 2=semanal, 3=mensual, 4=anual\n",
                              "-- 0=pendiente, 1=cargando, 2=completado, 3=error, 4=comprimiendo\n",
                              "-- fecha del ultimo respaldo\n", "-- fecha del siguiente respaldo\n"}) {
    EXPECT_NE(rp.find(comment), std::string::npos) << comment;
  }
  // The shell adds one newline after the row. A statement ending in the 4-character "\n\t\t)"
  // therefore puts that sequence at size minus 5, so nothing may follow the closing parenthesis.
  EXPECT_EQ(rp.rfind("\n\t\t)"), rp.size() - 5) << rp;

  // quote() prints NULL for a null value and '' for an empty string, so this fails if the seed row
  // stores an empty password instead of none.
  EXPECT_EQ(Shell(file, "SELECT id, quote(pswd) FROM config"), "1|NULL\n");
}

// Fills every table, closes the scope, then starts again. Identical dumps show that the second
// start neither re-seeds config nor alters an existing schema.
TEST(SchemaTest, SecondStartChangesNothing) {
  TempFolder dir;
  const fs::path file = dir.path() / "velkbkup.db";
  {
    auto db = model::OpenConnectionAt(file.string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // The rows go into all three tables, so the dump comparison covers data as well as schema.
    // IDCuenta "1" matches the id the first account gets.
    ASSERT_TRUE(model::SetPswd("secreto", **db).ok());
    ASSERT_TRUE(model::AddCuenta({"", "AAA010101AAA", "Ana", "key-1", 1}, **db).ok());
    model::RespaldoProgramado r;
    r.Nombre = "docs";
    r.IDCuenta = "1";
    r.IDTrevla = "77";
    r.LimiteArchivos = 3;
    r.Frecuencia = 1;
    r.Hora = "10:00:00";
    r.Carpeta = "/data";
    ASSERT_TRUE(model::AddRespaldoProgramado(r, **db).ok());
  }
  // .dump prints the schema and every row as SQL text, so a change to either shows as a text
  // difference.
  const std::string before = Shell(file, ".dump");
  {
    auto db = model::OpenConnectionAt(file.string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // The password set on the first start must still authenticate, so the seeding on the second
    // start leaves pswd alone.
    EXPECT_TRUE(model::Auth("secreto", **db).ok());
  }
  EXPECT_EQ(Shell(file, ".dump"), before);
}

// The file is built by the shell with the older layout, lacking intentos and every index, and
// holding two backup rows with mixed NULLs.
TEST(SchemaTest, OlderDatabaseGainsIntentosAndKeepsItsData) {
  TempFolder dir;
  const fs::path file = dir.path() / "velkbkup.db";
  // The layout before the count of failed runs existed.
  Shell(file,
        "CREATE TABLE \"cuentas\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"rfc\" TEXT NOT NULL,"
        " \"activa\" INTEGER NOT NULL, \"nombre\" TEXT NOT NULL, \"apikey\" TEXT NOT NULL,"
        " \"created\" DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')));"
        "CREATE TABLE \"respaldos_programados\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
        " \"nombre\" TEXT NOT NULL, \"idcta\" INTEGER NOT NULL, \"uuid\" TEXT, \"idtrevla\" INTEGER NOT NULL,"
        " \"limitearchivos\" INTEGER NOT NULL, \"frecuencia\" INTEGER NOT NULL, \"hora\" TEXT NOT NULL,"
        " \"carpeta\" TEXT NOT NULL, \"archivo\" TEXT, \"estatus\" INTEGER NOT NULL DEFAULT 0,"
        " \"porcentajecompletado\" INTEGER NOT NULL DEFAULT 0, \"ultimo\" DATETIME DEFAULT NULL,"
        " \"siguiente\" DATETIME DEFAULT NULL, \"errormsg\" TEXT,"
        " \"created\" DATETIME NOT NULL DEFAULT (datetime(CURRENT_TIMESTAMP, 'localtime')));"
        "CREATE TABLE \"config\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"pswd\" TEXT);"
        "INSERT INTO config VALUES (1, 'abc');"
        "INSERT INTO cuentas (rfc, activa, nombre, apikey, created) VALUES ('AAA010101AAA', 1, 'Ana', 'k1',"
        " '2024-01-02 03:04:05');"
        "INSERT INTO respaldos_programados (nombre, idcta, uuid, idtrevla, limitearchivos, frecuencia, hora,"
        " carpeta, archivo, estatus, porcentajecompletado, ultimo, siguiente, errormsg, created) VALUES"
        " ('docs', 1, 'u-1', 10, 3, 1, '10:00:00', '/data', '/tmp/a.zip', 1, 40, '2024-01-01 10:00:00',"
        " '2024-01-02 10:00:00', NULL, '2023-12-31 00:00:00'),"
        " ('fotos', 1, NULL, 11, 5, 1, '22:30:00', '/fotos', NULL, 3, 0, '2024-01-01 22:30:00', NULL, 'falla',"
        " '2023-12-30 00:00:00');");
  // Both snapshots are taken before the code under test touches the file, so they are the
  // reference for what must survive the upgrade.
  const std::string old_rows = Shell(file, "SELECT * FROM respaldos_programados ORDER BY id");
  const std::string old_others = Shell(file, "SELECT * FROM cuentas; SELECT * FROM config;");

  auto db = model::OpenConnectionAt(file.string());
  ASSERT_TRUE(db.ok()) << db.error().Text();

  // The added column must be NOT NULL with default 0. SQLite only accepts ADD COLUMN ... NOT NULL
  // with a non-null default, and that default is also what the existing rows receive.
  EXPECT_EQ(Shell(file,
                  "SELECT name||'|'||\"notnull\"||'|'||dflt_value FROM pragma_table_info('respaldos_programados')"
                  " WHERE name='intentos'"),
            "intentos|1|0\n");
  EXPECT_EQ(Shell(file, "SELECT id, intentos FROM respaldos_programados ORDER BY id"), "1|0\n2|0\n");
  // Every earlier column keeps its value: the old rows plus "|0".
  std::string expected;
  // Splits old_rows at each newline and appends "|0" to every line, e.g. "2|fotos|...|2023-12-30
  // 00:00:00" becomes "...|2023-12-30 00:00:00|0". The shell ends every row with a newline, so no
  // row is lost.
  for (std::size_t start = 0, end; (end = old_rows.find('\n', start)) != std::string::npos; start = end + 1) {
    expected += old_rows.substr(start, end - start) + "|0\n";
  }
  EXPECT_EQ(Shell(file, "SELECT * FROM respaldos_programados ORDER BY id"), expected);
  // Tables that need no new column keep their rows byte for byte, including the explicit created
  // value of the account.
  EXPECT_EQ(Shell(file, "SELECT * FROM cuentas; SELECT * FROM config;"), old_others);
  // The indexes missing from the older file are made too.
  EXPECT_EQ(
      Shell(file,
            "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN ('rfc','apikey','idcta','nombre')"),
      "4\n");

  // Reading through the model shows that its row mapping works on an upgraded file. "u-1" and 40
  // come from the first inserted row, and Intentos from the new default.
  auto got = model::GetRespaldoProgramado("1", **db);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->UUID, "u-1");
  EXPECT_EQ(got->PorcentajeCompletado, 40);
  EXPECT_EQ(got->Intentos, 0);
}

// A file whose backups table already names the count in other letter case:
// the column list lacks "intentos", so the ALTER runs and fails.
TEST(SchemaTest, FailedUpgradeKeepsNothingOfTheStart) {
  TempFolder dir;
  const fs::path file = dir.path() / "velkbkup.db";
  // The only existing column that could clash is INTENTOS. SQLite treats column names without
  // regard to case, so adding intentos is refused.
  Shell(file, "CREATE TABLE respaldos_programados (id INTEGER PRIMARY KEY, INTENTOS INTEGER);");
  auto db = model::OpenConnectionAt(file.string());
  ASSERT_FALSE(db.ok());
  // The text is the step's prefix, a colon, then SQLite's own message.
  EXPECT_EQ(db.error().Text(), "Falla al crear las tablas en la base de datos: duplicate column name: intentos");
  // None of the tables or indexes the start would create are left behind; only the table the shell
  // made remains.
  EXPECT_EQ(Shell(file, "SELECT name FROM sqlite_master ORDER BY name"), "respaldos_programados\n");
}

TEST(SchemaTest, OpenFailuresNameTheirStep) {
  TempFolder dir;
  // A folder where the file should be: the file cannot be opened.
  fs::create_directory(dir.path() / "folder.db");
  // A directory at the path makes the very first contact with the database fail, and the error is
  // reported under the ping step.
  auto db = model::OpenConnectionAt((dir.path() / "folder.db").string());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Text(), "Falla al hacer ping a la base de datos: unable to open database file");

  // A file that is not a database opens, and fails at its first statement.
  const fs::path junk = dir.path() / "junk.db";
  // 4096 bytes without SQLite's header. Opening still succeeds, and the problem first shows when
  // the schema statements run, so it is reported under the table-creation step.
  std::ofstream(junk) << std::string(4096, 'x');
  db = model::OpenConnectionAt(junk.string());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Text(), "Falla al crear las tablas en la base de datos: file is not a database");
}

// The database holds the API keys in clear: the file and its journals are
// readable by their owner only, whether SQLite creates them now or they
// were left by an earlier start under a looser mode.
TEST(SchemaTest, DatabaseFilesAreTheOwnersOnly) {
  // With mask 022 a new file would get 0644, so a 0600 result can only come from the code under
  // test and not from the environment's mask.
  const mode_t oldMask = umask(022);  // the usual default, which would give 0644
  // Keeps only the permission bits, e.g. a regular file with st_mode 0100600 gives 0600.
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    SCOPED_TRACE("fresh");
    TempFolder dir;
    const fs::path file = dir.path() / "velkbkup.db";
    auto db = model::OpenConnectionAt(file.string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    EXPECT_EQ(modeOf(file), 0600u);
    // A write in progress has its rollback journal beside the file.
    model::Tx tx = (*db)->Begin();
    ASSERT_TRUE(tx.Exec("UPDATE config SET pswd = 'x' WHERE id = 1").ok());
    ASSERT_TRUE(fs::exists(file.string() + "-journal"));
    EXPECT_EQ(modeOf(file.string() + "-journal"), 0600u);
  }
  {
    SCOPED_TRACE("left by an earlier start");
    TempFolder dir;
    const fs::path file = dir.path() / "velkbkup.db";
    // The shell and ofstream create these files under mask 022, and the loop below asserts they
    // start out as 0644.
    Shell(file, "CREATE TABLE t (a)");
    std::ofstream(file.string() + "-journal").close();
    std::ofstream(file.string() + "-wal").close();
    for (const auto& f : {file.string(), file.string() + "-journal", file.string() + "-wal"}) {
      ASSERT_EQ(modeOf(f), 0644u) << f;
    }
    // Opened without a write, which would do away with the journal.
    auto db = model::Database::Open(file.string());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    ASSERT_TRUE((*db)->Query("SELECT a FROM t").ok());
    // All three files must still exist and now be 0600, so files that already existed are narrowed
    // too, not only the ones SQLite creates.
    for (const auto& f : {file.string(), file.string() + "-journal", file.string() + "-wal"}) {
      ASSERT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(modeOf(f), 0600u) << f;
    }
  }
  umask(oldMask);
}

// OpenConnection works on "./velkbkup.db" of the test's working folder.
TEST(SchemaTest, OpenConnectionEndsTheProcessOnFailureAndOpensOnce) {
  // With the threadsafe style the child re-runs the test binary instead of forking this process,
  // so the child starts without the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::error_code ec;
  // Leftovers from an earlier run are removed; remove_all is used because velkbkup.db may be the
  // directory made below.
  fs::remove_all("velkbkup.db", ec);
  fs::remove("fatal.log", ec);

  // A directory at the expected file name makes OpenConnection fail.
  fs::create_directory("velkbkup.db");
  // In the child, the error logger writes to fatal.log, and OpenConnection must end the process
  // with exit code 1. The empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        app::LoggerError().SetFile(std::fopen("fatal.log", "w"));
        model::OpenConnection();
      },
      ::testing::ExitedWithCode(1), "");
  // The parent reads the first line the child logged. The leading space in the search lets any
  // prefix come before the message.
  std::ifstream in("fatal.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find(" Falla al hacer ping a la base de datos: unable to open database file"), std::string::npos)
      << line;
  // The directory is empty, so remove deletes it and the next open can create the real file.
  fs::remove("velkbkup.db");

  // The parent process never opened a connection, so none is set and DB() throws logic_error
  // instead of returning something.
  ASSERT_FALSE(model::IsDBOpen());
  EXPECT_THROW(model::DB(), std::logic_error);
  model::OpenConnection();
  ASSERT_TRUE(model::IsDBOpen());
  model::Database* first = &model::DB();
  // A second call must keep the existing connection: DB() still returns the same object address.
  model::OpenConnection();
  EXPECT_EQ(&model::DB(), first);
  EXPECT_TRUE(fs::is_regular_file("velkbkup.db"));
  // Operations without a handle of their own use DB.
  auto set = model::IsPswdSetted();
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_FALSE(*set);
  EXPECT_EQ(Shell("velkbkup.db", "SELECT id, quote(pswd) FROM config"), "1|NULL\n");
}

}  // namespace
