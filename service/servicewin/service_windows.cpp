// Windows side of the service host: the service control manager, the
// Application event log, and the agent's process tree killed with TASKKILL.
// windows.h comes before every other Windows header.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <thread>
#include <vector>

#include "host.h"

namespace service {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, with no buffer, returns how many wide
// characters are needed, and the second fills a string of exactly that size. Because the length is
// passed explicitly, the result carries no terminating null. An empty input returns at once
// without calling the API.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Does the reverse of Wide, UTF-16 back to UTF-8, sized the same way by a first call without a
// buffer. Every text that leaves the Windows API for velk::Error or for printing passes through
// here.
std::string Narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a Windows error code, without the line end.
std::string WinErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, so the address of buf is
  // passed, cast, as the buffer. That memory must be given back with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // n counts the characters written, without the terminator. Zero means the system has no text for
  // the code, which leads to the numbered fallback below.
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return Narrow(text);
}

velk::Error WinError(DWORD code) { return velk::Error(WinErrorText(code)); }
// Must be called right after the failing API call, since later API calls may overwrite the
// thread's last error.
velk::Error LastError() { return WinError(GetLastError()); }

// Closes a service manager handle on every way out.
struct ScHandle {
  // Callers may construct with nullptr and assign h later, as OpenServiceFor does. The destructor
  // closes whatever is held at that point.
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  // Explicit, so the handle only converts in tests such as `if (!svc)`.
  explicit operator bool() const { return h != nullptr; }
};

// GetModuleFileNameW truncates instead of failing when the buffer is too small, and then returns
// the buffer size. The buffer therefore doubles each round, MAX_PATH (260), then 520, then 1040,
// until the path fits with room to spare.
velk::Result<std::wstring> ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError();
    // n below the size proves the whole path and its terminator fit; the resize drops the unused
    // trailing nulls.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Quotes one command-line argument the way the C runtime parses it back,
// and only where needed (blanks, quotes, or an empty argument).
std::wstring EscapeArg(const std::wstring& arg) {
  // An argument with no blank, tab or quote passes unchanged. Backslashes alone need no escaping,
  // because they only matter in front of a quote.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are counted rather than copied, because how many get written depends on what
  // follows them.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // In front of a quote, each backslash is doubled and one more escapes the quote. For `a\"b`
    // the count is 1, so three backslashes are written, then the quote.
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them. `C:\my dir\` becomes
  // `"C:\my dir\\"`.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

const wchar_t kEventLogKeyPrefix[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Registers the event source in the Application log with the generic
// message file, so that any text can be logged. An existing source is kept.
velk::Status SetupEventLogSource(const std::wstring& name) {
  // RegCreateKeyExW opens the key when it exists already, so a second install rewrites the values
  // instead of failing.
  std::wstring path = kEventLogKeyPrefix + name;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<DWORD>(rc));
  // REG_EXPAND_SZ lets the system expand %SystemRoot% when it reads the value.
  const std::wstring msgfile = L"%SystemRoot%\\System32\\EventCreate.exe";
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  DWORD custom = 1;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(msgfile.c_str()),
                      static_cast<DWORD>((msgfile.size() + 1) * sizeof(wchar_t)));
  // Each value is set only if the previous one succeeded, so rc holds the first failure. The key
  // is closed before that failure is returned.
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom), sizeof custom);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return WinError(static_cast<DWORD>(rc));
  return {};
}

velk::Status RemoveEventLogSource(const std::wstring& name) {
  std::wstring path = kEventLogKeyPrefix + name;
  // RegDeleteKeyW fails when the key is missing. The caller has already deleted the service by
  // then.
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) return WinError(static_cast<DWORD>(rc));
  return {};
}

// How long the system lets services take to stop, in milliseconds: the
// WaitToKillServiceTimeout value, 20 seconds when missing or unreadable.
DWORD ServiceKillTimeout() {
  constexpr DWORD kDefault = 20000;
  wchar_t text[64] = {};
  // The size leaves room for one wide character, so that a string filling the buffer can still be
  // null-terminated below.
  DWORD size = sizeof text - sizeof(wchar_t);
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return kDefault;
  LONG rc = RegQueryValueExW(key, L"WaitToKillServiceTimeout", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return kDefault;
  // A DWORD value is taken as it is. Its bytes were read into the wide buffer and are copied out
  // into a DWORD.
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD v = 0;
    std::memcpy(&v, text, sizeof v);
    return v;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return kDefault;
  // Registry strings need not be null-terminated, so a terminator is written at the returned byte
  // count. "20000" stored with its null is 12 bytes, so index 6 is written.
  text[size / sizeof(wchar_t)] = L'\0';
  wchar_t* end = nullptr;
  unsigned long v = std::wcstoul(text, &end, 10);
  // Only a whole decimal number is accepted. "20000" gives 20000, while an empty string or "20s"
  // falls back to the default.
  if (end == text || *end != L'\0') return kDefault;
  return static_cast<DWORD>(v);
}

// Polls the service every 50 ms until it reports stopped, for at most the
// stop wait limit. status is its last known state. Running out of time is
// not reported: the manager goes on stopping it.
velk::Status WaitStopped(SC_HANDLE svc, SERVICE_STATUS status) {
  // With the default 20000 ms time-out, the limit is max(20100, 20000) = 20100 ms. With 5000 ms it
  // is max(5100, 20000) = 20000 ms, since kStopSequence is 10000 + 5000 + 5000.
  const auto limit = StopWaitLimit(std::chrono::milliseconds(ServiceKillTimeout()));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The first test uses the status the caller passed in, so a service that is already stopped
  // returns without sleeping or querying.
  while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failing query ends the wait with that error.
    if (!QueryServiceStatus(svc, &status)) return LastError();
  }
  return {};
}

velk::Result<SC_HANDLE> OpenManager(DWORD access) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (m == nullptr) return LastError();
  return m;
}

// Opens the service, or returns the manager's error (e.g. not installed).
velk::Status OpenServiceFor(const Identity& id, DWORD access, ScHandle& manager, ScHandle& svc) {
  // The manager is opened with connect access only; the rights that matter are requested on the
  // service. Both handles are placed in the caller's ScHandle objects, which close them even when
  // opening the service fails.
  auto m = OpenManager(SC_MANAGER_CONNECT);
  if (!m.ok()) return m.error();
  manager.h = *m;
  svc.h = OpenServiceW(manager.h, Wide(id.name).c_str(), access);
  if (svc.h == nullptr) return LastError();
  return {};
}

// Makes an inheritable duplicate of one of the host's standard handles, or
// of the null device when the host has none (as under the service manager).
HANDLE InheritableStd(DWORD which) {
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on
  // failure. Both lead to the null device.
  HANDLE h = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return dup;
  // The NUL fallback is opened inheritable too: read-only for input, write-only otherwise. If it
  // fails, it yields INVALID_HANDLE_VALUE, which CloseIfValid skips.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

void CloseIfValid(HANDLE h) {
  // Windows APIs mark a missing handle either with null or with INVALID_HANDLE_VALUE, so both are
  // skipped.
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// ---- Running under the service control manager ----

// State shared between the dispatcher's thread, the service main and the
// control handler. The manager allows one running service per process.
struct ServiceState {
  std::mutex mu;  // guards status and handle
  SERVICE_STATUS status{};
  // Stays null until ServiceMain registers the control handler; until then, nothing is sent to the
  // manager.
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE stop_requested = nullptr;  // manual-reset event, set by the handler
  // Set by RunUnderManager before the dispatcher starts. It points at the program owned by Main,
  // which outlives the dispatcher call.
  program* prog = nullptr;
  // Kept here so that the dispatch table's pointer into it stays valid while the dispatcher runs.
  std::wstring name;
};
ServiceState g_service;

void Report(DWORD state, DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(g_service.mu);
  SERVICE_STATUS& s = g_service.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Only a running service accepts stop and shutdown, so the manager sends neither while the
  // service is starting or stopping.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwServiceSpecificExitCode = 0;
  // The checkpoint rises with each pending report so the manager sees progress, and it resets
  // otherwise. Start pending gives 1, running 0, stop pending 1, stopped 0.
  s.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? s.dwCheckPoint + 1 : 0;
  s.dwWaitHint = wait_hint;
  if (g_service.handle != nullptr) SetServiceStatus(g_service.handle, &s);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      // Resends the last status under the lock, so a concurrent Report cannot change it halfway.
      std::lock_guard<std::mutex> lock(g_service.mu);
      if (g_service.handle != nullptr) SetServiceStatus(g_service.handle, &g_service.status);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      // The kill and the fixed pause take a few seconds; they run on the
      // service's own thread, so the manager gets its answer at once.
      {
        std::lock_guard<std::mutex> lock(g_service.mu);
        // A second stop or shutdown while stopping returns at once. The checkpoint is not raised
        // again and the event is set once.
        if (g_service.status.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;  // already stopping
      }
      // The wait hint of 20000 ms is the longest a stop takes.
      Report(SERVICE_STOP_PENDING, static_cast<DWORD>(kStopSequence.count()));
      SetEvent(g_service.stop_requested);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on a thread the dispatcher creates. It carries the program from start to stop and returns
// only after reporting stopped.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(g_service.name.c_str(), ControlHandler, nullptr);
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_service.mu);
    // The handle is stored before the first Report, because Report sends nothing while the handle
    // is null.
    g_service.handle = h;
  }
  // Start only launches the runner thread, so 3000 ms is ample.
  Report(SERVICE_START_PENDING, 3000);
  (void)g_service.prog->Start();
  Report(SERVICE_RUNNING, 0);
  // The program's Stop runs on this thread once the handler sets the event, not inside the
  // handler.
  WaitForSingleObject(g_service.stop_requested, INFINITE);
  (void)g_service.prog->Stop();
  // Reported only after Stop has killed the agent and paused, so the manager never sees the
  // service stopped while the agent's files are still held.
  Report(SERVICE_STOPPED, 0);
}

// ---- Run by hand ----

HANDLE g_interrupted = nullptr;  // manual-reset event, set on Ctrl+C or Ctrl+Break

// Returning TRUE marks Ctrl+C and Ctrl+Break as handled. Close, logoff and shutdown events return
// FALSE and pass on to the next handler.
BOOL WINAPI ConsoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    SetEvent(g_interrupted);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void PrepareOutput() {
  // Binary mode keeps the C runtime from turning '\n' into "\r\n" on these streams.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string AgentCommandName() { return "velkbkup.exe"; }

char PathListSeparator() { return ';'; }

std::string PathVariable() {
  // Without a buffer, the call returns the size needed including the terminator. The second call
  // returns the length without it, which the resize applies.
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

bool IsExecutableFile(const std::filesystem::path& path) {
  DWORD attr = GetFileAttributesW(path.wstring().c_str());
  // Anything that exists and is not a directory counts; neither the extension nor the permissions
  // are checked.
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

velk::Result<std::filesystem::path> HostDir() {
  auto exe = ModulePath();
  if (!exe.ok()) return exe.error();
  return std::filesystem::path(*exe).parent_path();
}

velk::Status ChangeDir(const std::filesystem::path& dir) {
  if (!SetCurrentDirectoryW(dir.wstring().c_str())) return LastError();
  return {};
}

velk::Result<Command> StartProcess(const std::filesystem::path& path, const std::string& name,
                                   const std::filesystem::path& dir) {
  // The handles are inheritable so that they reach the child through STARTUPINFO.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    // The error is captured before CloseIfValid can overwrite it; whichever handle did open is
    // then closed.
    velk::Error err = LastError();
    CloseIfValid(in);
    CloseIfValid(out);
    return velk::Error("open NUL: " + err.Text());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  // Standard output and standard error share the one NUL handle.
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // The command line holds only the name, quoted when needed, so the agent sees the name as
  // argv[0] and no other arguments. The file that runs comes from exe.
  std::wstring cmdline = EscapeArg(Wide(name));
  std::wstring exe = path.wstring();
  std::wstring cwd = dir.wstring();
  // A process group of its own keeps a Ctrl+C in the host's console from
  // reaching the agent: the host alone ends it, by killing its tree.
  BOOL ok = CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, nullptr, cwd.c_str(), &si, &pi);
  // Read right away, before the CloseHandle calls can change it.
  DWORD err = GetLastError();
  // The child holds its own inherited copies, so the host closes its NUL handles whether or not
  // the start succeeded.
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return velk::Error("fork/exec " + Narrow(exe) + ": " + WinErrorText(err));
  // The thread handle is not needed. The process handle stays in cmd.handle until ReleaseProcess
  // closes it.
  CloseHandle(pi.hThread);
  Command cmd;
  cmd.name = name;
  cmd.path = path;
  cmd.pid = static_cast<long>(pi.dwProcessId);
  cmd.handle = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return cmd;
}

velk::Status KillTree(Command& cmd) {
  // Found like any command: the host's own folder first, then the system's.
  std::wstring cmdline = L"TASKKILL /T /F /PID " + std::to_wstring(cmd.pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // Each handle is an inheritable duplicate or NUL, so TASKKILL's output appears on the host's
  // streams when it has them.
  si.hStdInput = InheritableStd(STD_INPUT_HANDLE);
  si.hStdOutput = InheritableStd(STD_OUTPUT_HANDLE);
  si.hStdError = InheritableStd(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  // The duplicates belong to the host and are closed whether or not TASKKILL started.
  CloseIfValid(si.hStdInput);
  CloseIfValid(si.hStdOutput);
  CloseIfValid(si.hStdError);
  if (!ok) return velk::Error("exec: \"TASKKILL\": " + WinErrorText(err));
  CloseHandle(pi.hThread);
  // Waits at most kKillWait, so a stuck TASKKILL adds no more than 10 s to a stop.
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(kKillWait.count())) != WAIT_OBJECT_0) {
    // Left to finish on its own; the stop does not wait any longer.
    CloseHandle(pi.hProcess);
    return velk::Error("TASKKILL did not end within " + std::to_string(kKillWait.count() / 1000) + " s");
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // A non-zero exit status becomes the error. program::Stop discards it.
  if (code != 0) return velk::Error("exit status " + std::to_string(code));
  return {};
}

void ReleaseProcess(Command& cmd) {
  // A zero handle means there is nothing to close, and resetting it makes a second call do
  // nothing.
  if (cmd.handle != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(cmd.handle));
    cmd.handle = 0;
  }
}

velk::Status ServiceInstall(const Identity& id) {
  auto exe = ModulePath();
  if (!exe.ok()) return exe.error();
  auto m = OpenManager(SC_MANAGER_ALL_ACCESS);
  if (!m.ok()) return m.error();
  ScHandle manager(*m);
  const std::wstring name = Wide(id.name);
  // If this open succeeds, the service exists; ScHandle closes the probe either way.
  ScHandle existing(OpenServiceW(manager.h, name.c_str(), SERVICE_QUERY_STATUS));
  if (existing) return velk::Error("service " + id.name + " already exists");

  const std::wstring display = Wide(id.display);
  // The binary path is quoted when it holds blanks, so the manager does not split a path such as
  // C:\Program Files\... at the space.
  const std::wstring binpath = EscapeArg(*exe);
  ScHandle svc(CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binpath.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr));
  if (!svc) return LastError();

  std::wstring description = Wide(id.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // If a step fails after creation, the service is deleted again, so a failed install leaves
  // nothing half-registered. svc still closes its handle.
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    velk::Error err = LastError();
    DeleteService(svc.h);
    return err;
  }
  // The event source has the service's name, which is the name LogError registers under.
  if (auto st = SetupEventLogSource(name); !st) {
    DeleteService(svc.h);
    return velk::Error("SetupEventLogSource() failed: " + st.error().Text());
  }
  return {};
}

velk::Status ServiceUninstall(const Identity& id) {
  auto m = OpenManager(SC_MANAGER_ALL_ACCESS);
  if (!m.ok()) return m.error();
  ScHandle manager(*m);
  const std::wstring name = Wide(id.name);
  ScHandle svc(OpenServiceW(manager.h, name.c_str(), DELETE));
  // Any failure to open, whatever its cause, is reported as not installed.
  if (!svc) return velk::Error("service " + id.name + " is not installed");
  if (!DeleteService(svc.h)) return LastError();
  if (auto st = RemoveEventLogSource(name); !st)
    return velk::Error("RemoveEventLogSource() failed: " + st.error().Text());
  return {};
}

velk::Status ServiceStart(const Identity& id) {
  ScHandle manager(nullptr), svc(nullptr);
  if (auto st = OpenServiceFor(id, SERVICE_START, manager, svc); !st) return st;
  // StartServiceW returns once the start has been requested, not once the service is running.
  if (!StartServiceW(svc.h, 0, nullptr)) return LastError();
  return {};
}

velk::Status ServiceStop(const Identity& id) {
  ScHandle manager(nullptr), svc(nullptr);
  if (auto st = OpenServiceFor(id, SERVICE_STOP | SERVICE_QUERY_STATUS, manager, svc); !st) return st;
  SERVICE_STATUS status{};
  // ControlService fills status with the state right after the request, and WaitStopped starts
  // from that state.
  if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &status)) return LastError();
  return WaitStopped(svc.h, status);
}

velk::Status ServiceWaitStopped(const Identity& id) {
  ScHandle manager(nullptr), svc(nullptr);
  if (auto st = OpenServiceFor(id, SERVICE_QUERY_STATUS, manager, svc); !st) return st;
  SERVICE_STATUS status{};
  // Querying first lets WaitStopped return at once if the stop has already finished.
  if (!QueryServiceStatus(svc.h, &status)) return LastError();
  return WaitStopped(svc.h, status);
}

velk::Result<RunState> QueryService(const Identity& id) {
  ScHandle manager(nullptr), svc(nullptr);
  if (auto st = OpenServiceFor(id, SERVICE_QUERY_STATUS, manager, svc); !st) return st.error();
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc.h, &status)) return LastError();
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      return RunState::kStopped;
    case SERVICE_STOP_PENDING:
      return RunState::kStopPending;
    // Start pending, running, paused and their pending states all map here, so Restart stops them
    // first.
    default:
      return RunState::kOther;
  }
}

bool UnderServiceManager() {
  // Asking the dispatcher would answer too, but outside the manager it can
  // block instead of failing, so the parent process is looked at instead.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  // The entries are copied out so that the snapshot can be closed before searching.
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) all.push_back(e);
  CloseHandle(snap);
  const DWORD self = GetCurrentProcessId();
  // The host's own entry gives its parent's id, and the second search finds the parent's entry.
  auto me = std::find_if(all.begin(), all.end(), [&](const PROCESSENTRY32W& p) { return p.th32ProcessID == self; });
  if (me == all.end()) return false;
  auto parent = std::find_if(all.begin(), all.end(),
                             [&](const PROCESSENTRY32W& p) { return p.th32ProcessID == me->th32ParentProcessID; });
  // A parent that has already exited has no entry, so the host then counts as run by hand.
  if (parent == all.end()) return false;
  std::wstring exe = parent->szExeFile;
  // The comparison ignores case, so "SERVICES.EXE" also matches.
  std::transform(exe.begin(), exe.end(), exe.begin(), [](wchar_t c) { return std::towlower(c); });
  return exe == L"services.exe";
}

velk::Status RunUnderManager(const Identity& id, program& prog) {
  // These are stored before the dispatcher starts, because ServiceMain reads them on the
  // dispatcher's thread.
  g_service.name = Wide(id.name);
  g_service.prog = &prog;
  // Manual reset and initially unset: once the handler sets it, ServiceMain's wait returns.
  g_service.stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_service.stop_requested == nullptr) return LastError();
  // The table ends with a null entry. The name pointer refers to g_service.name, which lives as
  // long as the process.
  SERVICE_TABLE_ENTRYW table[] = {{g_service.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped.
  if (!StartServiceCtrlDispatcherW(table)) return LastError();
  return {};
}

void PrepareInterrupt() {
  // Created before the handler is installed, so the handler has an event to set.
  g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void WaitForInterrupt() {
  // If the event could not be created, the wait returns at once and Main goes straight to stopping
  // the program.
  if (g_interrupted != nullptr) WaitForSingleObject(g_interrupted, INFINITE);
}

void LogError(const Identity& id, const std::string& text) {
  // Under the manager, the text goes to the Application log through the source set up at install.
  // If registering that source fails, it goes to standard error instead.
  if (UnderServiceManager()) {
    HANDLE src = RegisterEventSourceW(nullptr, Wide(id.name).c_str());
    if (src != nullptr) {
      std::wstring msg = Wide(text);
      const wchar_t* strings[] = {msg.c_str()};
      // Event id 1 of the generic message file prints its one insertion.
      ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(src);
      return;
    }
  }
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace service
