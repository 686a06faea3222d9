// The thin layer under the service host: what differs between Windows and
// POSIX. One implementation lives in servicewin/, the other in serviceposix/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"

namespace service {

struct Identity;
class program;

// A started child process.
struct Command {
  std::string name;            // the command name it was started with
  std::filesystem::path path;  // the file that was run
  long pid = 0;
  std::intptr_t handle = 0;  // process handle (Windows), unused elsewhere
};

// Sets up the host's standard output before anything is printed (on
// Windows: lines end in a bare line feed, as the messages are written).
void PrepareOutput();

// The agent's command name: "velkbkup.exe" on Windows, "velkbkup" elsewhere.
std::string AgentCommandName();

// Separator of the folders in the PATH environment variable.
char PathListSeparator();

// The PATH environment variable, empty when unset.
std::string PathVariable();

// Whether path names a regular file this process could run.
bool IsExecutableFile(const std::filesystem::path& path);

// Folder of the running host executable.
velk::Result<std::filesystem::path> HostDir();

// Makes dir the current directory.
velk::Status ChangeDir(const std::filesystem::path& dir);

// Starts path under the command name `name`, without arguments, in the
// working directory dir, with the host's environment and its standard
// streams on the null device. The child gets a process group of its own
// where the platform has them, so that its whole tree can be killed.
velk::Result<Command> StartProcess(const std::filesystem::path& path, const std::string& name,
                                   const std::filesystem::path& dir);

// Forcibly kills cmd's process and every process it started, waiting until
// the kill is done. On Windows this runs TASKKILL /T /F /PID <pid>, whose
// output goes to the host's standard output and error.
velk::Status KillTree(Command& cmd);

// Frees what the platform holds for cmd (handles, zombie entries).
void ReleaseProcess(Command& cmd);

// Service manager verbs. Each returns the cause of a failure.
velk::Status ServiceInstall(const Identity& id);
velk::Status ServiceUninstall(const Identity& id);
velk::Status ServiceStart(const Identity& id);
// Asks the service to stop and waits until it is stopped, polling every
// 50 ms for at most StopWaitLimit(the system's service kill time-out);
// running out of time is not reported.
velk::Status ServiceStop(const Identity& id);
// Waits, as ServiceStop does, for a service that is stopping already.
velk::Status ServiceWaitStopped(const Identity& id);

// Where the installed service stands, as far as a restart cares.
enum class RunState {
  kStopped,      // neither running nor about to run
  kStopPending,  // stopping, and not accepting another stop request
  kOther,        // running, or on its way there
};
velk::Result<RunState> QueryService(const Identity& id);

// Whether this process was started by the service manager (rather than by
// hand). Where the manager simply runs the host in the foreground (systemd),
// this is false and the host runs as it does by hand.
bool UnderServiceManager();

// Under the service manager: runs the service until the manager stops it,
// calling prog.Start() and prog.Stop() as the manager asks. Errors are
// logged to the system's log (Windows: the Application event log).
velk::Status RunUnderManager(const Identity& id, program& prog);

// Prepares the process to be interrupted (Ctrl+C, SIGINT, SIGTERM); called
// before any thread is started.
void PrepareInterrupt();

// Blocks until the process is interrupted.
void WaitForInterrupt();

// Writes an error entry to the service's log: the system's log under the
// service manager, standard error otherwise.
void LogError(const Identity& id, const std::string& text);

}  // namespace service
