// The built velkbkup-service end to end on POSIX: run in the foreground
// from a folder of its own with a stand-in agent that starts a child, and
// stopped by a signal as systemd or Ctrl+C would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used to copy this process's environment into the spawned host.
extern char** environ;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until cond holds or the time is up; returns whether it held.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 15s) {
  // Polls every 20 ms. After the deadline cond is checked once more, so a condition that turned
  // true during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Whether pid is a live process (a zombie waiting for its parent is dead).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // The state letter comes two characters after the last ')', and the command name may itself
  // contain ')'. In "1234 (velkbkup) S ...", close + 2 points at 'S'. A missing stat file (process
  // gone) is false.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Returns -1 for a pid that no longer exists.
pid_t ProcessGroup(pid_t pid) { return getpgid(pid); }

class PosixHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::current_path() / info->name();
    fs::remove_all(root_);
    // The blank in the folder name checks that paths with blanks work, including quoting in the
    // unit file.
    host_dir_ = root_ / "host dir";
    fs::create_directories(host_dir_);
    // VELK_SERVICE_HOST is the path of the built host, set at build time. The host runs from this
    // copy, so its own folder is host_dir_.
    fs::copy_file(VELK_SERVICE_HOST, host_dir_ / "velkbkup-service");
    elsewhere_ = root_ / "elsewhere";
    fs::create_directories(elsewhere_);
  }

  void TearDown() override {
    // Only non-zero if a test ended before StopHost. The host is killed and reaped so no process
    // outlives the test.
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    // The Alive check skips pids that have already ended.
    for (pid_t p : {agent_, child_})
      if (p > 0 && Alive(p)) kill(p, SIGKILL);
  }

  void PlaceAgent(const fs::path& dir) { fs::copy_file(VELK_SERVICE_STANDIN, dir / "velkbkup"); }

  // Starts the host without arguments from another folder; its output goes
  // to host.out.
  void StartHost(std::vector<std::string> env = {}) {
    // Entries passed in replace inherited variables with the same name before '='. For example,
    // {"PATH=/x"} keeps every other variable but drops the inherited PATH.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      bool replaced = false;
      for (const auto& mine : env) replaced |= var.substr(0, var.find('=')) == mine.substr(0, mine.find('='));
      if (!replaced) env.push_back(var);
    }
    std::vector<char*> envp;
    // envp points into env's strings, so env must not change until the spawn.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to host.out, truncated for each run. Standard error is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The host starts in elsewhere_, so a file written in host_dir_ shows the host chose that
    // folder itself.
    posix_spawn_file_actions_addchdir_np(&actions, elsewhere_.c_str());
    std::string exe = (host_dir_ / "velkbkup-service").string();
    char* argv[] = {exe.data(), nullptr};
    // argv holds no verb, so the host runs in the foreground.
    ASSERT_EQ(posix_spawn(&host_, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits for the stand-in's pid file and both heartbeats in dir.
  void WaitForAgent(const fs::path& dir) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "agent.pid"); })) << ReadFile(root_ / "host.out");
    // agent.pid holds "<agent pid> <child pid>".
    std::istringstream(ReadFile(dir / "agent.pid")) >> agent_ >> child_;
    ASSERT_GT(agent_, 0);
    ASSERT_GT(child_, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "heartbeat.txt") && fs::exists(dir / "child-heartbeat.txt"); }));
  }

  // Signals the host and returns how long it took to end, checking that it
  // ended by itself with status 0.
  std::chrono::milliseconds StopHost(int sig) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(host_, sig), 0);
    int status = -1;
    EXPECT_EQ(waitpid(host_, &status, 0), host_);
    // Cleared so TearDown does not signal a pid that has already been reaped.
    host_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  fs::path root_, host_dir_, elsewhere_;
  pid_t host_ = 0, agent_ = 0, child_ = 0;
};

TEST_F(PosixHostTest, RunsTheAgentFromItsFolderAndKillsItsTreeOnStop) {
  PlaceAgent(host_dir_);
  StartHost();
  WaitForAgent(host_dir_);
  // Its own process group, led by the agent, holding the child too.
  EXPECT_EQ(ProcessGroup(agent_), agent_);
  EXPECT_EQ(ProcessGroup(child_), agent_);
  EXPECT_NE(ProcessGroup(agent_), ProcessGroup(host_));
  // All three standard streams of the agent lead to /dev/null.
  EXPECT_EQ(ReadFile(host_dir_ / "agent-streams.txt"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists(elsewhere_ / "heartbeat.txt"));

  auto took = StopHost(SIGTERM);
  // Even after the kill, the stop takes at least 5 s.
  EXPECT_GE(took, 5000ms);
  EXPECT_FALSE(Alive(agent_));
  // The child may outlive the agent briefly, so it gets up to 2 s to end.
  EXPECT_TRUE(WaitFor([&] { return !Alive(child_); }, 2s));
  EXPECT_EQ(ReadFile(root_ / "host.out"), "");
}

TEST_F(PosixHostTest, FindsTheAgentOnThePathAndRunsItInItsOwnFolder) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  PlaceAgent(bin);
  // The first PATH entry does not exist. The agent is found in bin, yet it runs in host_dir_.
  StartHost({"PATH=" + (root_ / "empty").string() + ":" + bin.string()});
  WaitForAgent(host_dir_);
  EXPECT_FALSE(fs::exists(bin / "heartbeat.txt"));

  auto took = StopHost(SIGINT);
  EXPECT_GE(took, 5000ms);
  EXPECT_FALSE(Alive(agent_));
  EXPECT_TRUE(WaitFor([&] { return !Alive(child_); }, 2s));
}

TEST_F(PosixHostTest, AnAgentThatAlreadyExitedStillGetsThePause) {
  PlaceAgent(host_dir_);
  StartHost({"STANDIN_EXIT=1"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(host_dir_ / "agent.pid"); }));
  std::istringstream(ReadFile(host_dir_ / "agent.pid")) >> agent_;
  ASSERT_TRUE(WaitFor([&] { return !Alive(agent_); }));
  EXPECT_GE(StopHost(SIGTERM), 5000ms);
}

TEST_F(PosixHostTest, WithoutAnAgentItSaysSoAndStopsAtOnce) {
  // No copy is beside the host, and the only PATH entry does not exist. The host prints the
  // failure and keeps running until signaled.
  StartHost({"PATH=" + (root_ / "empty").string()});
  const std::string expected =
      "No se encontro el ejecutable de VELK Bkup\nError: exec: \"velkbkup\": executable file not found in $PATH\n";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "host.out") == expected; })) << ReadFile(root_ / "host.out");
  // Without an agent, the stop does not take the 5 s pause.
  EXPECT_LT(StopHost(SIGTERM), 5000ms);
}

TEST_F(PosixHostTest, InstallQuotesAPathWithBlanks) {
  const fs::path units = root_ / "units";
  fs::create_directories(units);
  std::ofstream(root_ / "systemctl") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root_ / "systemctl", fs::perms::owner_all);
  // Every path is single-quoted for the shell. The install runs from elsewhere_ against the fake
  // units folder and a systemctl that always exits 0.
  const std::string cmd = "cd '" + elsewhere_.string() + "' && VELKBKUP_UNIT_DIR='" + units.string() +
                          "' VELKBKUP_SYSTEMCTL='" + (root_ / "systemctl").string() + "' '" +
                          (host_dir_ / "velkbkup-service").string() + "' install > '" +
                          (root_ / "install.out").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(root_ / "install.out"), "");
  const std::string unit = ReadFile(units / "VELKBKUP.service");
  // ExecStart quotes the path because it has a blank; WorkingDirectory is written unquoted.
  EXPECT_NE(unit.find("\nExecStart=\"" + (host_dir_ / "velkbkup-service").string() + "\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=" + host_dir_.string() + "\n"), std::string::npos) << unit;
}

}  // namespace
