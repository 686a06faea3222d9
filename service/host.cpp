#include "host.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace service {

namespace {

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stop with its wait, then start. A service that is already stopped is
// just started: there is nothing to stop, and stopping it would fail. One
// that is stopping already cannot be asked again; its stop is waited for.
velk::Status Restart(const Identity& id) {
  auto state = QueryService(id);
  if (!state.ok()) return state.error();
  switch (*state) {
    case RunState::kStopped:
      break;
    case RunState::kStopPending:
      if (auto st = ServiceWaitStopped(id); !st) return st;
      break;
    case RunState::kOther:
      if (auto st = ServiceStop(id); !st) return st;
      break;
  }
  return ServiceStart(id);
}

struct Verb {
  const char* name;
  velk::Status (*action)(const Identity&);
};

// The control verbs, in the order of the usage text.
const Verb kVerbs[] = {
    {"install", ServiceInstall}, {"uninstall", ServiceUninstall}, {"start", ServiceStart}, {"stop", ServiceStop},
    {"restart", Restart},
};

}  // namespace

const Identity& ServiceIdentity() {
  static const Identity id{"VELKBKUP", "VELK Bkup", "Servicio VELK Bkup"};
  return id;
}

const std::vector<std::string>& Verbs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Verb& verb : kVerbs) v.emplace_back(verb.name);
    return v;
  }();
  return names;
}

std::chrono::milliseconds StopWaitLimit(std::chrono::milliseconds kill_timeout) {
  return std::max(kill_timeout + std::chrono::milliseconds(100), kStopSequence);
}

velk::Result<std::filesystem::path> LookPath(const std::string& name, const std::string& path_list) {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec) / name;
  if (!ec && IsExecutableFile(here)) return here;
  std::size_t begin = 0;
  while (begin <= path_list.size()) {
    std::size_t end = path_list.find(PathListSeparator(), begin);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(begin, end - begin);
    // Windows allows quoted folders in PATH.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (IsExecutableFile(candidate)) return std::filesystem::absolute(candidate, ec);
    }
    begin = end + 1;
  }
  const char* var = PathListSeparator() == ';' ? "%PATH%" : "$PATH";
  return velk::Error("exec: \"" + name + "\": executable file not found in " + var);
}

velk::Status Kill(Command& cmd) { return KillTree(cmd); }

program::~program() {
  if (runner_.joinable()) runner_.join();
}

velk::Status program::Start() {
  runner_ = std::thread([this] { run(); });
  return {};
}

void program::run() {
  auto dir = HostDir();
  if (!dir.ok()) return;
  // Without its folder as working directory the agent would scatter its
  // database and logs elsewhere, so it is not started at all.
  if (!ChangeDir(*dir)) return;

  const std::string name = AgentCommandName();
  auto exe = LookPath(name, PathVariable());
  if (!exe.ok()) {
    std::fputs(("No se encontro el ejecutable de VELK Bkup\nError: " + exe.error().Text() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return;
  }

  // Held while starting, so that a concurrent Stop either prevents the
  // start or finds the started agent.
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  auto cmd = StartProcess(*exe, name, *dir);
  if (!cmd.ok()) {
    PrintLine(cmd.error().Text());
    return;
  }
  Pid = std::move(*cmd);
}

velk::Status program::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // run never waits for the agent, so this join is short.
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();

  std::optional<Command> cmd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cmd.swap(Pid);
  }
  // No agent was started: nothing to kill, and nothing whose files need
  // time to be released.
  if (!cmd) return {};

  (void)Kill(*cmd);  // an agent that already exited makes the kill fail; that is fine
  std::this_thread::sleep_for(stop_pause_);
  ReleaseProcess(*cmd);
  return {};
}

std::optional<long> program::AgentPid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Pid) return std::nullopt;
  return Pid->pid;
}

std::optional<std::string> RunVerb(const std::string& verb) {
  const Identity& id = ServiceIdentity();
  velk::Status st = velk::Error("Unknown action " + verb);
  for (const Verb& v : kVerbs) {
    if (verb == v.name) {
      st = v.action(id);
      break;
    }
  }
  if (st.ok()) return std::nullopt;
  return "Failed to " + verb + " " + id.display + ": " + st.error().Text();
}

int Main(int argc, char** argv) {
  PrepareOutput();
  if (argc > 1) {
    if (auto line = RunVerb(argv[1])) PrintLine(*line);
    return 0;
  }

  const Identity& id = ServiceIdentity();
  program prog;
  if (UnderServiceManager()) {
    if (auto st = RunUnderManager(id, prog); !st) LogError(id, st.error().Text());
    return 0;
  }
  // Started by hand: run the agent until interrupted.
  PrepareInterrupt();
  (void)prog.Start();
  WaitForInterrupt();
  (void)prog.Stop();
  return 0;
}

}  // namespace service
