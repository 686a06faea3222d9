// Stand-in for the system's TASKKILL under Wine, whose own tool lacks "/T".
// Appends its arguments as one line to "taskkill-args.txt" beside itself,
// then, for "/PID n", forcibly ends process n and every process descended
// from it. Exits 128 when the process is not found, as the real tool does.
// windows.h comes before every other Windows header.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring log = self;
  log = log.substr(0, log.find_last_of(L"\\/") + 1) + L"taskkill-args.txt";
  std::wstring line;
  DWORD pid = 0;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
    if (_wcsicmp(argv[i], L"/PID") == 0 && i + 1 < argc) pid = std::wcstoul(argv[i + 1], nullptr, 10);
  }
  if (FILE* f = _wfopen(log.c_str(), L"ab")) {
    std::fprintf(f, "%ls\n", line.c_str());
    std::fclose(f);
  }

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  std::vector<PROCESSENTRY32W> all;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) all.push_back(e);
  CloseHandle(snap);

  std::vector<DWORD> tree;
  for (const auto& p : all)
    if (p.th32ProcessID == pid) tree.push_back(pid);
  if (tree.empty()) {
    std::fprintf(stderr, "ERROR: The process \"%lu\" not found.\n", static_cast<unsigned long>(pid));
    return 128;
  }
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& p : all)
      if (p.th32ParentProcessID == tree[i] && p.th32ProcessID != tree[i]) tree.push_back(p.th32ProcessID);
  int failed = 0;
  for (DWORD id : tree) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (h == nullptr || !TerminateProcess(h, 1)) {
      ++failed;
    } else {
      WaitForSingleObject(h, 5000);
      std::printf("SUCCESS: The process with PID %lu has been terminated.\n", static_cast<unsigned long>(id));
    }
    if (h != nullptr) CloseHandle(h);
  }
  return failed == 0 ? 0 : 1;
}
