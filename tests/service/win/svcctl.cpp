// Test tool for the Windows smoke test, as Wine's own sc.exe has no "query".
//
//   svcctl state NAME   prints the service's state: STOPPED, START_PENDING,
//                       STOP_PENDING, RUNNING, ... and exits 0
//   svcctl stop NAME    asks the service to stop and returns at once,
//                       printing the state the manager answered with
//
// Failures print "error N" (the Windows error code) and exit 1.
// windows.h comes before every other Windows header.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

int Fail() {
  std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || (std::wcscmp(argv[1], L"state") != 0 && std::wcscmp(argv[1], L"stop") != 0)) {
    std::fprintf(stderr, "usage: svcctl state|stop NAME\n");
    return 2;
  }
  const bool stop = std::wcscmp(argv[1], L"stop") == 0;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail();
  SC_HANDLE svc = OpenServiceW(manager, argv[2], SERVICE_QUERY_STATUS | (stop ? SERVICE_STOP : 0));
  int rc = 0;
  SERVICE_STATUS status{};
  if (svc == nullptr) {
    rc = Fail();
  } else if (stop ? !ControlService(svc, SERVICE_CONTROL_STOP, &status) : !QueryServiceStatus(svc, &status)) {
    rc = Fail();
  } else {
    std::printf("%s\n", StateName(status.dwCurrentState));
  }
  if (svc != nullptr) CloseServiceHandle(svc);
  CloseServiceHandle(manager);
  return rc;
}
