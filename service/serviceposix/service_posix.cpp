// POSIX side of the service host: the agent runs in a process group of its
// own, and the service is a systemd unit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "host.h"

extern char** environ;

namespace service {

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Folder that receives the unit file; VELKBKUP_UNIT_DIR overrides it.
std::filesystem::path UnitDir() {
  const char* d = std::getenv("VELKBKUP_UNIT_DIR");
  if (d != nullptr && *d != '\0') return d;
  return "/etc/systemd/system";
}

// The systemctl program; VELKBKUP_SYSTEMCTL overrides it.
std::string Systemctl() {
  const char* s = std::getenv("VELKBKUP_SYSTEMCTL");
  if (s != nullptr && *s != '\0') return s;
  return "systemctl";
}

std::string UnitName(const Identity& id) { return id.name + ".service"; }

std::filesystem::path UnitPath(const Identity& id) { return UnitDir() / UnitName(id); }

// Runs systemctl with args, its output on the host's own streams.
velk::Status RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{Systemctl()};
  all.insert(all.end(), args.begin(), args.end());
  std::string shown;
  for (const auto& a : all) shown += (shown.empty() ? "" : " ") + a;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return velk::Error(Errno(shown, rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return velk::Error(Errno(shown, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return velk::Error(shown + ": exit status " + std::to_string(WEXITSTATUS(status)));
  return velk::Error(shown + ": signal " + std::to_string(WTERMSIG(status)));
}

// A value for a unit file line: '%' and '$' are literal, and the value is
// quoted when it holds blanks, quotes or backslashes.
std::string UnitValue(const std::string& raw, bool quote_if_needed) {
  std::string out;
  bool needs_quotes = false;
  for (char c : raw) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '"':
      case '\\':
        out += '\\';
        out += c;
        needs_quotes = true;
        break;
      case ' ':
      case '\t':
      case '\'':
        out += c;
        needs_quotes = true;
        break;
      default:
        out += c;
    }
  }
  if (quote_if_needed && needs_quotes) return "\"" + out + "\"";
  return out;
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareOutput() {}

std::string AgentCommandName() { return "velkbkup"; }

char PathListSeparator() { return ':'; }

std::string PathVariable() {
  const char* p = std::getenv("PATH");
  return p == nullptr ? "" : p;
}

bool IsExecutableFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

velk::Result<std::filesystem::path> HostDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return velk::Error("executable path: " + ec.message());
  return exe.parent_path();
}

velk::Status ChangeDir(const std::filesystem::path& dir) {
  if (::chdir(dir.c_str()) != 0) return velk::Error(Errno("chdir " + dir.string(), errno));
  return {};
}

velk::Result<Command> StartProcess(const std::filesystem::path& path, const std::string& name,
                                   const std::filesystem::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Its own process group, so that a stop reaches every process it starts;
  // and the signals the host waits for back to their defaults.
  sigset_t none, defaults = InterruptSignals();
  sigemptyset(&none);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string argv0 = name;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return velk::Error(Errno("fork/exec " + path.string(), rc));
  Command cmd;
  cmd.name = name;
  cmd.path = path;
  cmd.pid = pid;
  return cmd;
}

velk::Status KillTree(Command& cmd) {
  if (cmd.pid <= 0) return velk::Error("kill: process not started");
  velk::Status result;
  if (::killpg(static_cast<pid_t>(cmd.pid), SIGKILL) != 0) result = velk::Error(Errno("kill", errno));
  // Reap the agent itself; its own children are reparented and reaped by
  // the system once the kill has reached them.
  int status = 0;
  int options = result.ok() ? 0 : WNOHANG;
  while (::waitpid(static_cast<pid_t>(cmd.pid), &status, options) < 0 && errno == EINTR) {
  }
  cmd.handle = 1;  // reaped (or not ours to reap)
  return result;
}

void ReleaseProcess(Command& cmd) {
  if (cmd.pid > 0 && cmd.handle == 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(cmd.pid), &status, WNOHANG);
    cmd.handle = 1;
  }
}

velk::Status ServiceInstall(const Identity& id) {
  const auto unit = UnitPath(id);
  std::error_code ec;
  if (std::filesystem::exists(unit, ec)) return velk::Error("service " + id.name + " already exists");

  auto dir = HostDir();
  if (!dir.ok()) return dir.error();
  auto exe_link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return velk::Error("executable path: " + ec.message());
  const std::string exe = exe_link.string();
  if (exe.find('\n') != std::string::npos) return velk::Error("executable path holds a line break: " + exe);

  std::string text;
  text += "# " + id.description + "\n";
  text += "[Unit]\n";
  text += "Description=" + UnitValue(id.display, false) + "\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + UnitValue(exe, true) + "\n";
  text += "WorkingDirectory=" + UnitValue(dir->string(), false) + "\n";
  // The host stops the agent's process group itself, then systemd removes
  // whatever is left.
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=30\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";

  int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return velk::Error("service " + id.name + " already exists");
    return velk::Error(Errno("open " + unit.string(), errno));
  }
  ssize_t written = ::write(fd, text.data(), text.size());
  int werr = errno;
  if (::close(fd) != 0 && written >= 0) {
    written = -1;
    werr = errno;
  }
  if (written != static_cast<ssize_t>(text.size())) {
    ::unlink(unit.c_str());
    return velk::Error(Errno("write " + unit.string(), written < 0 ? werr : EIO));
  }

  velk::Status st = RunSystemctl({"daemon-reload"});
  if (st) st = RunSystemctl({"enable", UnitName(id)});
  if (!st) {
    // Like a service whose registration failed half-way: remove it again.
    ::unlink(unit.c_str());
    (void)RunSystemctl({"daemon-reload"});
    return st;
  }
  return {};
}

velk::Status ServiceUninstall(const Identity& id) {
  const auto unit = UnitPath(id);
  std::error_code ec;
  if (!std::filesystem::exists(unit, ec)) return velk::Error("service " + id.name + " is not installed");
  if (auto st = RunSystemctl({"disable", UnitName(id)}); !st) return st;
  if (::unlink(unit.c_str()) != 0) return velk::Error(Errno("remove " + unit.string(), errno));
  return RunSystemctl({"daemon-reload"});
}

velk::Status ServiceStart(const Identity& id) { return RunSystemctl({"start", UnitName(id)}); }

// systemctl stop itself waits until the unit has stopped.
velk::Status ServiceStop(const Identity& id) { return RunSystemctl({"stop", UnitName(id)}); }

// systemctl stop of a unit that is stopping already waits for that stop.
velk::Status ServiceWaitStopped(const Identity& id) { return ServiceStop(id); }

velk::Result<RunState> QueryService(const Identity& id) {
  // is-active fails for every state but active (and prints nothing with
  // --quiet). A unit that is still stopping counts as stopped: systemd
  // holds a start back until the stop is done.
  if (RunSystemctl({"is-active", "--quiet", UnitName(id)}).ok()) return RunState::kOther;
  return RunState::kStopped;
}

bool UnderServiceManager() { return false; }

velk::Status RunUnderManager(const Identity&, program&) {
  return velk::Error("systemd runs the service in the foreground");
}

void PrepareInterrupt() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  sigset_t set = InterruptSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void LogError(const Identity&, const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace service
