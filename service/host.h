// The service host: the part written once for every platform.
//
// The host registers itself with the system's service manager under a fixed
// name, starts the agent as a child process when the service starts, and
// kills the agent's whole process tree when it stops. It does not supervise
// the agent: an agent that exits is neither noticed nor restarted.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "hostos.h"

namespace service {

// Name, display name and description under which the service is registered.
struct Identity {
  std::string name;
  std::string display;
  std::string description;
};

// "VELKBKUP", "VELK Bkup", "Servicio VELK Bkup".
const Identity& ServiceIdentity();

// The fixed pause after killing the agent, so that its files are released
// before the service manager sees the service stopped.
inline constexpr std::chrono::milliseconds kStopPause{5000};

// How long a stop waits for the kill of the agent's tree (TASKKILL) to end.
// Past it the stop goes on with the pause and leaves the kill to finish.
inline constexpr std::chrono::milliseconds kKillWait{10000};

// Room for the rest of a stop: the control reaching the service, starting
// the kill, and the final report to the service manager.
inline constexpr std::chrono::milliseconds kStopMargin{5000};

// The longest a stop of this service takes, from the request to stopped.
inline constexpr std::chrono::milliseconds kStopSequence = kKillWait + kStopPause + kStopMargin;

// How long "stop" waits for the service to report stopped: the system's
// service kill time-out plus 100 ms, but never less than kStopSequence, so
// that a system with a short kill time-out (5 s on desktops) still sees
// the service stopped before "restart" starts it again.
std::chrono::milliseconds StopWaitLimit(std::chrono::milliseconds kill_timeout);

// Finds an executable named name: first in the current directory, then in
// each folder of path_list (folders separated by PathListSeparator()).
// Fails with `exec: "<name>": executable file not found in <PATH>`.
velk::Result<std::filesystem::path> LookPath(const std::string& name, const std::string& path_list);

// Kills the process tree of cmd: the process and every process it started.
// Waits for the kill to complete and returns its failure, if any.
velk::Status Kill(Command& cmd);

// The two callbacks the service manager (or a console run) calls.
//
// Start and Stop may come from different threads; Stop may come before the
// agent has been started, and then no agent is started afterwards.
class program {
 public:
  explicit program(std::chrono::milliseconds stop_pause = kStopPause) : stop_pause_(stop_pause) {}
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Starts run() on a thread of its own and returns at once. Always succeeds.
  velk::Status Start();

  // Kills the agent's process tree, then pauses for the stop pause. When no
  // agent was ever started there is nothing to kill nor wait for, and it
  // returns at once. Always succeeds.
  velk::Status Stop();

  // Moves to the host's folder and starts the agent there with its standard
  // streams on the null device. Failures are printed on standard output and
  // leave the service without an agent.
  void run();

  // Process id of the started agent, or nullopt while none has been started.
  std::optional<long> AgentPid();

 private:
  std::chrono::milliseconds stop_pause_;
  std::thread runner_;
  std::mutex mu_;              // guards Pid and stopping_
  std::optional<Command> Pid;  // the started agent
  bool stopping_ = false;      // set by Stop; run then starts nothing
};

// Runs the control verb (argv[1] of the host) against the service manager.
// Returns nothing on success, or the line to print on failure:
// "Failed to <verb> VELK Bkup: <cause>".
std::optional<std::string> RunVerb(const std::string& verb);

// The verbs the host accepts, in the order of its usage text.
const std::vector<std::string>& Verbs();

// The whole host: with an argument runs the verb, without one runs the
// service (under the service manager, or by hand until interrupted).
// Returns the process exit status, which is 0 in every case.
int Main(int argc, char** argv);

}  // namespace service
