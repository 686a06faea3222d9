// The command line in-process: what each command writes, what it asks the
// process to do, and what it changes.
#include "cmd/cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/logger.h"
#include "model/cuenta.h"
#include "model/db.h"
#include "router/router.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole file as bytes. The tests take a log's size before a command and then the part
// appended after it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Outcome of one in-process run, plus everything the command wrote to its two streams.
struct Ran {
  cmd::Outcome outcome;
  std::string out, err;
};

// Execute writes to the streams it is given rather than the process's, so help and error text can
// be compared exactly.
Ran RunCmd(std::vector<std::string> args) {
  std::ostringstream out, err;
  cmd::Outcome o = cmd::Execute(args, out, err);
  return Ran{o, out.str(), err.str()};
}

class CmdTest : public ::testing::Test {
 protected:
  // Loggers open once for the whole suite, and their files keep growing across tests. That is why
  // tests record a starting size and read only what follows it.
  static void SetUpTestSuite() { app::InitLoggers(); }
  void SetUp() override {
    // Each test gets a fresh store under db/<test name> in the working folder, and SetDBForTesting
    // makes the commands use it.
    dir_ = fs::current_path() / "db" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = model::OpenConnectionAt((dir_ / "velkbkup.db").string());
    ASSERT_TRUE(db.ok());
    db_ = *db;
    model::SetDBForTesting(db_);
  }
  // from is a byte size taken before the command, so substr returns only what was logged since.
  std::string ErrorLogSince(size_t from) { return ReadFile(app::kErrorLogPath).substr(from); }

  fs::path dir_;
  std::shared_ptr<model::Database> db_;
};

// Extra arguments after version are accepted and ignored, and the outcome asks the process to exit
// with status 0.
TEST_F(CmdTest, VersionPrintsTheVersionAndEnds) {
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "a", "b"}}) {
    Ran r = RunCmd(args);
    EXPECT_TRUE(r.outcome.exit);
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_EQ(r.out, "1.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CmdTest, ResetpswdRemovesThePassword) {
  ASSERT_TRUE(model::SetPswd("clave").ok());
  // The command runs twice: clearing an already cleared password also ends with status 0. The
  // reset is recorded in the info log.
  for (int i = 0; i < 2; ++i) {
    Ran r = RunCmd({"resetpswd"});
    EXPECT_TRUE(r.outcome.exit);
    EXPECT_EQ(r.outcome.status, 0);
    auto setted = model::IsPswdSetted();
    ASSERT_TRUE(setted.ok());
    EXPECT_FALSE(*setted);
  }
  EXPECT_NE(ReadFile(app::kInfoLogPath).find("Contraseña de Administrador reseteada"), std::string::npos);
}

// The trigger makes every update of the config table abort with "denied". The command ends with
// status 1, the store's message follows the command's own text in the error log, and the password
// stays set.
TEST_F(CmdTest, ResetpswdRefusedByTheStoreEndsWithStatusOne) {
  ASSERT_TRUE(model::SetPswd("clave").ok());
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER deny BEFORE UPDATE ON config BEGIN SELECT RAISE(ABORT, 'denied'); END").ok());
  size_t from = ReadFile(app::kErrorLogPath).size();
  Ran r = RunCmd({"resetpswd"});
  EXPECT_TRUE(r.outcome.exit);
  EXPECT_EQ(r.outcome.status, 1);
  EXPECT_NE(ErrorLogSince(from).find("Falla al resetar la contraseña de Administrador: denied"), std::string::npos);
  EXPECT_TRUE(*model::IsPswdSetted());
}

// httpdebug turns on debug mode and request printing and does not ask to exit, so the process goes
// on to serve. Both settings are returned to release before and after, so other tests see the
// usual state.
TEST_F(CmdTest, HttpdebugTurnsOnDebugModeAndGoesOn) {
  router::SetMode(router::Mode::kRelease);
  router::SetPrintRequests(false);
  Ran r = RunCmd({"httpdebug", "ignored"});
  EXPECT_FALSE(r.outcome.exit);
  EXPECT_EQ(router::GetMode(), router::Mode::kDebug);
  EXPECT_TRUE(router::PrintRequests());
  router::SetMode(router::Mode::kRelease);
  router::SetPrintRequests(false);
}

// Help can be asked for as a command, as -h or --help after a command, or by naming a topic after
// help. Each form prints that command's usage to out and exits with 0.
TEST_F(CmdTest, HelpRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;  // what only that command's help holds
  } cases[] = {
      {{"help"}, "httpdebug"},
      {{"--help"}, "resetpswd"},
      {{"-h"}, "version"},
      {{"help", "version"}, "velk-bkup version"},
      {{"version", "-h"}, "velk-bkup version"},
      {{"resetpswd", "--help"}, "velk-bkup resetpswd"},
      {{"help", "help"}, "velk-bkup help"},
  };
  for (const auto& k : cases) {
    Ran r = RunCmd(k.args);
    EXPECT_TRUE(r.outcome.exit) << k.args[0];
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_NE(r.out.find(k.shows), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The root help lists every command with its short text.
  Ran root = RunCmd({"help"});
  for (const char* text : {"Inicia en modo debug de las peticiones http", "Muestra el numero de version",
                           "Resetea la contraseña de administrador para posteriormente establecera en el navegador"}) {
    EXPECT_NE(root.out.find(text), std::string::npos) << text;
  }
}

// An unknown topic writes its message and the root usage to err but does not end the process.
TEST_F(CmdTest, HelpWithAnUnknownTopicGoesOn) {
  Ran r = RunCmd({"help", "nada", "mas"});
  EXPECT_FALSE(r.outcome.exit);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Unknown help topic [`nada` `mas`]\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Usage: velk-bkup"), std::string::npos);
}

// Every rejected command or flag ends with status 1, writes nothing to out and logs the message
// after "Falla al executar comandos: ". Near misses such as "versio" and "reset" also get
// suggestions, both on err and in the log.
TEST_F(CmdTest, UnknownCommandsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err_starts;
    std::string logged;
  } cases[] = {
      {{"nada"},
       "Error: unknown command \"nada\" for \"velk-bkup\"\nRun 'velk-bkup --help' for usage.\n",
       "Falla al executar comandos: unknown command \"nada\" for \"velk-bkup\"\n"},
      {{"versio"},
       "Error: unknown command \"versio\" for \"velk-bkup\"\n\nDid you mean this?\n\tversion\n",
       "Did you mean this?"},
      {{"reset"}, "Error: unknown command \"reset\"", "\tresetpswd\n"},
      {{""}, "Error: unknown command \"\" for \"velk-bkup\"", "unknown command"},
      {{"--verbose"}, "Error: unknown flag: --verbose\nUsage: velk-bkup", "unknown flag: --verbose"},
      {{"version", "--json=1"}, "Error: unknown flag: --json\nMuestra", "unknown flag: --json"},
      {{"-hv"}, "Error: unknown shorthand flag: 'v' in -hv", "unknown shorthand flag"},
      {{"-x", "version"}, "Error: unknown shorthand flag: 'x' in -x", "unknown shorthand flag"},
  };
  for (const auto& k : cases) {
    size_t from = ReadFile(app::kErrorLogPath).size();
    Ran r = RunCmd(k.args);
    EXPECT_TRUE(r.outcome.exit);
    EXPECT_EQ(r.outcome.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(k.err_starts, 0), 0u) << r.err;
    std::string logged = ErrorLogSince(from);
    // Position 20 is just past the timestamp, so the prefix must open the new entry.
    EXPECT_EQ(logged.find("Falla al executar comandos: "), 20u) << logged;
    EXPECT_NE(logged.find(k.logged), std::string::npos) << logged;
  }
}

}  // namespace
