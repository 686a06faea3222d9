// Stand-in for the agent under Wine. Started without arguments it records
// its process id and its child's in "agent.pid" in its working directory,
// starts a copy of itself as that child ("child" argument), and then both
// rewrite a heartbeat counter ("heartbeat.txt", "child-heartbeat.txt") in
// the working directory every 100 ms until killed. It also notes in
// "agent-streams.txt" whether its standard streams were handed to it.

// windows.h comes before every other Windows header.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void WriteFile(const char* name, const std::string& text) {
  // Written under a temporary name and renamed, so a reader never sees half.
  std::string tmp = std::string(name) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  MoveFileExA(tmp.c_str(), name, MOVEFILE_REPLACE_EXISTING);
}

[[noreturn]] void Beat(const char* name) {
  for (unsigned long n = 1;; ++n) {
    WriteFile(name, std::to_string(n) + "\n");
    Sleep(100);
  }
}

const char* StreamKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return "console";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_DISK:
      return "disk";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "unknown";
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"child") Beat("child-heartbeat.txt");

  WriteFile("agent-streams.txt", std::string(StreamKind(STD_INPUT_HANDLE)) + " " + StreamKind(STD_OUTPUT_HANDLE) + " " +
                                     StreamKind(STD_ERROR_HANDLE) + "\n");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmdline = L"velkbkup.exe child";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
  WriteFile("agent.pid", std::to_string(GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId) + "\n");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Beat("heartbeat.txt");
}
