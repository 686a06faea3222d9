// The service host's own logic, in process: the verbs and their messages
// (against a unit folder and a recording systemctl), how long a stop is
// waited for, the executable lookup, and a stop when no agent was started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, so the text is on disk
// before the mode is set. The default owner_all makes the file runnable. Passing owner_read
// instead gives a file that exists but cannot run.
void WriteExecutable(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// A fresh folder per test below the test's working folder; the working
// directory is put back afterwards, since the host moves to its own folder.
class HostTest : public ::testing::Test {
 protected:
  // The saved directory is also where each test's folder goes, named suite.test, so no two tests
  // share a folder.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = saved_cwd_ / (std::string(info->test_suite_name()) + "." + info->name());
    // Clears anything left from an earlier run, so stale units, logs or executables cannot change
    // a result.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown puts back an empty PATH rather than an unset
    // one.
    saved_path_ = path == nullptr ? "" : path;
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    setenv("PATH", saved_path_.c_str(), 1);
    // Clears every variable VerbTest and its cases set, so none leaks into the next test.
    for (const char* var : {"VELKBKUP_UNIT_DIR", "VELKBKUP_SYSTEMCTL", "FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMCTL_RC",
                            "FAKE_SYSTEMCTL_ACTIVE"})
      unsetenv(var);
  }

  fs::path saved_cwd_;
  std::string saved_path_;
  fs::path dir_;
};

// Each message repeats the verb exactly as given. Matching is case-sensitive and does not trim, so
// "INSTALL" and "start " are refused. An empty verb leaves two blanks in a row.
TEST_F(HostTest, UnknownVerbsFailWithTheirName) {
  struct Case {
    std::string verb, line;
  };
  const std::vector<Case> cases = {
      {"status", "Failed to status VELK Bkup: Unknown action status"},
      {"INSTALL", "Failed to INSTALL VELK Bkup: Unknown action INSTALL"},
      {"", "Failed to  VELK Bkup: Unknown action "},
      {"start ", "Failed to start  VELK Bkup: Unknown action start "},
  };
  for (const auto& c : cases) {
    auto line = service::RunVerb(c.verb);
    ASSERT_TRUE(line.has_value()) << c.verb;
    EXPECT_EQ(*line, c.line);
  }
  // The accepted verbs, in this order.
  EXPECT_EQ(service::Verbs(), (std::vector<std::string>{"install", "uninstall", "start", "stop", "restart"}));
}

// The verbs drive systemd: a unit file in the unit folder, and systemctl,
// here a script that records its arguments and answers as told.
class VerbTest : public HostTest {
 protected:
  // The script appends its arguments to the log. "is-active" exits with FAKE_SYSTEMCTL_ACTIVE,
  // which defaults to 3 (not active); every other command exits with FAKE_SYSTEMCTL_RC, which
  // defaults to 0.
  void SetUp() override {
    HostTest::SetUp();
    units_ = dir_ / "units";
    fs::create_directories(units_);
    log_ = dir_ / "systemctl.log";
    WriteExecutable(dir_ / "systemctl",
                    "#!/bin/sh\n"
                    "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                    "if [ \"$1\" = is-active ]; then exit \"${FAKE_SYSTEMCTL_ACTIVE:-3}\"; fi\n"
                    "exit \"${FAKE_SYSTEMCTL_RC:-0}\"\n");
    // Points the host at the test's unit folder and at the script instead of the system ones.
    setenv("VELKBKUP_UNIT_DIR", units_.c_str(), 1);
    setenv("VELKBKUP_SYSTEMCTL", (dir_ / "systemctl").c_str(), 1);
    setenv("FAKE_SYSTEMCTL_LOG", log_.c_str(), 1);
  }

  // systemctl calls since the last look.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Deleting the log makes the next call return only newer calls; with no log, the result is
    // empty.
    fs::remove(log_);
    return out;
  }

  fs::path unit() const { return units_ / "VELKBKUP.service"; }

  fs::path units_, log_;
};

// Install reloads systemd before enabling the unit. The unit runs this test binary (from
// /proc/self/exe), in that binary's folder.
TEST_F(VerbTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  EXPECT_EQ(service::RunVerb("install"), std::nullopt);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable VELKBKUP.service"}));
  ASSERT_TRUE(fs::exists(unit()));
  const std::string text = ReadFile(unit());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("Description=VELK Bkup\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Servicio VELK Bkup"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=" + self + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nWorkingDirectory=" + fs::path(self).parent_path().string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << text;

  // A second install fails before calling systemctl and leaves the existing unit unchanged.
  EXPECT_EQ(service::RunVerb("install"), "Failed to install VELK Bkup: service VELKBKUP already exists");
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(unit()), text);

  EXPECT_EQ(service::RunVerb("uninstall"), std::nullopt);
  EXPECT_FALSE(fs::exists(unit()));
  // Uninstall disables the unit before reloading, the reverse of install's order.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"disable VELKBKUP.service", "daemon-reload"}));

  EXPECT_EQ(service::RunVerb("uninstall"), "Failed to uninstall VELK Bkup: service VELKBKUP is not installed");
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// With every systemctl call failing, install stops at its first call, daemon-reload. It still ends
// without a unit file. The cause reads "<systemctl path> <arguments>: exit status N".
TEST_F(VerbTest, InstallThatCannotEnableLeavesNoUnit) {
  setenv("FAKE_SYSTEMCTL_RC", "1", 1);
  const std::string systemctl = (dir_ / "systemctl").string();
  EXPECT_EQ(service::RunVerb("install"), "Failed to install VELK Bkup: " + systemctl + " daemon-reload: exit status 1");
  EXPECT_FALSE(fs::exists(unit()));
}

// Only restart asks is-active. Start and stop call systemctl directly whatever the active status.
TEST_F(VerbTest, ControlVerbsCallSystemctl) {
  struct Case {
    std::string verb;
    const char* active;  // exit status of is-active
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"start", "3", {"start VELKBKUP.service"}},
      {"stop", "0", {"stop VELKBKUP.service"}},
      {"restart", "0", {"is-active --quiet VELKBKUP.service", "stop VELKBKUP.service", "start VELKBKUP.service"}},
      // A stopped service is just started.
      {"restart", "3", {"is-active --quiet VELKBKUP.service", "start VELKBKUP.service"}},
  };
  for (const auto& c : cases) {
    setenv("FAKE_SYSTEMCTL_ACTIVE", c.active, 1);
    EXPECT_EQ(service::RunVerb(c.verb), std::nullopt) << c.verb;
    EXPECT_EQ(Calls(), c.calls) << c.verb;
  }
}

// FAKE_SYSTEMCTL_RC=5 makes every call fail except is-active.
TEST_F(VerbTest, SystemctlFailuresAreTheCause) {
  const std::string systemctl = (dir_ / "systemctl").string();
  setenv("FAKE_SYSTEMCTL_RC", "5", 1);
  EXPECT_EQ(service::RunVerb("start"),
            "Failed to start VELK Bkup: " + systemctl + " start VELKBKUP.service: exit status 5");
  EXPECT_EQ(service::RunVerb("stop"),
            "Failed to stop VELK Bkup: " + systemctl + " stop VELKBKUP.service: exit status 5");
  setenv("FAKE_SYSTEMCTL_ACTIVE", "0", 1);
  // The service reports as active, so restart stops first; the failed stop ends it before any
  // start.
  EXPECT_EQ(service::RunVerb("restart"),
            "Failed to restart VELK Bkup: " + systemctl + " stop VELKBKUP.service: exit status 5");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"start VELKBKUP.service", "stop VELKBKUP.service",
                                               "is-active --quiet VELKBKUP.service", "stop VELKBKUP.service"}));

  // A systemctl that does not exist gives the system's error text in place of an exit status.
  setenv("VELKBKUP_SYSTEMCTL", (dir_ / "missing").c_str(), 1);
  auto line = service::RunVerb("start");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "Failed to start VELK Bkup: " + (dir_ / "missing").string() +
                       " start VELKBKUP.service: No such file or directory");
}

TEST(StopWaitTest, WaitsForTheWholeStopOrTheKillTimeOutWhicheverIsLonger) {
  using std::chrono::milliseconds;
  // A stop: TASKKILL, the fixed pause, and some room.
  EXPECT_GE(service::kStopSequence, service::kKillWait + service::kStopPause + milliseconds(1000));
  // StopWaitLimit picks the larger of kStopSequence and the kill timeout plus 100 ms. For example,
  // 19900 ms gives 19900 + 100 = 20000, the same as the sequence. 20000 ms gives 20100, and 5000
  // ms gives 20000.
  EXPECT_EQ(service::kStopSequence, milliseconds(20000));
  struct Case {
    milliseconds kill_timeout, limit;
  };
  const std::vector<Case> cases = {
      {milliseconds(5000), milliseconds(20000)},  // desktops: far shorter than a stop
      {milliseconds(0), milliseconds(20000)},       {milliseconds(19900), milliseconds(20000)},
      {milliseconds(20000), milliseconds(20100)},  // the value when missing
      {milliseconds(120000), milliseconds(120100)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::StopWaitLimit(c.kill_timeout), c.limit) << c.kill_timeout.count() << " ms";
}

// The current directory has no copy at first. "first" holds only a folder of that name, "second"
// only a file that cannot run, and dir_ a runnable one.
TEST_F(HostTest, LookPathSearchesTheCurrentDirectoryThenPath) {
  const fs::path here = dir_ / "here", first = dir_ / "first", second = dir_ / "second";
  for (const auto& d : {here, first, second}) fs::create_directories(d);
  fs::create_directories(first / "velkbkup");                                  // a folder is no executable
  WriteExecutable(second / "velkbkup", "#!/bin/sh\n", fs::perms::owner_read);  // nor a file that cannot run
  WriteExecutable(dir_ / "velkbkup", "#!/bin/sh\n");
  fs::current_path(here);

  const std::string not_found = "exec: \"velkbkup\": executable file not found in $PATH";
  struct Case {
    std::string path_list;
    std::string found;  // empty: not found
  };
  // The "::" leaves an empty entry, and the search goes on past it to dir_. An empty list finds
  // nothing, since the current directory has no copy yet.
  const std::vector<Case> cases = {
      {first.string() + ":" + second.string(), ""},
      {first.string() + "::" + second.string() + ":" + dir_.string(), (dir_ / "velkbkup").string()},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = service::LookPath("velkbkup", c.path_list);
    if (c.found.empty()) {
      ASSERT_FALSE(r.ok()) << c.path_list;
      EXPECT_EQ(r.error().Text(), not_found);
    } else {
      // The message after << is only built when the assertion fails, so error() is read only on a
      // result that is not ok.
      ASSERT_TRUE(r.ok()) << c.path_list << ": " << r.error().Text();
      EXPECT_EQ(r->string(), c.found);
    }
  }

  // A copy in the current directory comes before any on the PATH.
  WriteExecutable(here / "velkbkup", "#!/bin/sh\n");
  // dir_ also holds a runnable copy, yet the one in the current directory is returned.
  auto r = service::LookPath("velkbkup", dir_.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->string(), (here / "velkbkup").string());
}

TEST_F(HostTest, StopWithoutAnAgentStillEnds) {
  // Nothing named velkbkup beside the test binary nor on this PATH.
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "velkbkup"));
  // With PATH set to this fresh folder, the lookup has nowhere to find an agent.
  setenv("PATH", dir_.c_str(), 1);

  // The same duration is given here as for never_started below.
  service::program prog(std::chrono::seconds(30));
  ::testing::internal::CaptureStdout();
  // Start returns ok even though no agent was found. It only prints the failure, which is the
  // captured text checked below.
  ASSERT_TRUE(prog.Start().ok());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(prog.Stop().ok());
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      out,
      "No se encontro el ejecutable de VELK Bkup\nError: exec: \"velkbkup\": executable file not found in $PATH\n");
  EXPECT_EQ(prog.AgentPid(), std::nullopt);
  // No agent means no pause.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The host moved to its own folder.
  EXPECT_EQ(fs::current_path(), fs::read_symlink("/proc/self/exe").parent_path());

  service::program never_started(std::chrono::seconds(30));
  // Stop with no Start, and a second Stop, both return ok.
  EXPECT_TRUE(never_started.Stop().ok());
  EXPECT_TRUE(never_started.Stop().ok());
}

}  // namespace
