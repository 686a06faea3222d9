#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "common/u8path.h"
#include "platform/platform.h"
#include "platform/random_name.h"

namespace platform {
namespace {

std::string Narrow(const wchar_t* w, int len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a Win32 error code, in UTF-8, without the trailing
// period and line end.
std::string WinError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n > 0 ? Narrow(buf, static_cast<int>(n)) : std::string();
  if (buf != nullptr) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) {
    msg.pop_back();
  }
  if (msg.empty()) msg = "error " + std::to_string(code);
  return msg;
}

std::string Failure(const std::string& op, const std::filesystem::path& p, DWORD code) {
  return op + " " + velk::U8String(p) + ": " + WinError(code);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void OpenClosedStdDescriptors() {
  // A program started without a console (by a service, say) may have no
  // valid handle behind descriptors 0-2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) != -1) continue;
    int got = ::_open("NUL", _O_RDWR | _O_BINARY);
    if (got >= 0 && got != fd) {
      ::_dup2(got, fd);
      ::_close(got);
    }
  }
  // The CRT streams keep their own idea of an invalid descriptor; reopen
  // them on the null device so that writes to them go somewhere.
  if (::_fileno(stdout) < 0) (void)std::freopen("NUL", "w", stdout);
  if (::_fileno(stderr) < 0) (void)std::freopen("NUL", "w", stderr);
  if (::_fileno(stdin) < 0) (void)std::freopen("NUL", "r", stdin);
}

// The process heap serves every thread from one heap already.
void TuneAllocator() {}

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

int RaiseOpenFileLimit() {
  // Sockets are not C runtime descriptors on Windows; the CRT's own table
  // only matters for files, which the agent opens few of.
  ::_setmaxstdio(2048);
  return -1;
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::string ZoneOf(const std::tm& local, std::time_t t) {
  // The C runtime's %z prints the zone's name; the offset is the local
  // time read as if it were UTC, minus the instant.
  std::tm copy = local;
  long long offset = static_cast<long long>(::_mkgmtime(&copy)) - static_cast<long long>(t);
  long long minutes = (offset < 0 ? -offset : offset) / 60;
  char num[16];
  std::snprintf(num, sizeof num, "%c%02lld%02lld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  // The abbreviation from the initials of the system's zone name
  // ("Central Standard Time" gives "CST"), or its first word when that is
  // one already ("GMT Standard Time", "UTC").
  TIME_ZONE_INFORMATION tzi{};
  DWORD which = ::GetTimeZoneInformation(&tzi);
  const wchar_t* name = local.tm_isdst > 0 && which == TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightName : tzi.StandardName;
  if (std::wcscmp(name, L"Greenwich Standard Time") == 0) return std::string(num) + " GMT";
  if (std::wcscmp(name, L"Coordinated Universal Time") == 0) return std::string(num) + " UTC";
  std::string first;
  for (const wchar_t* c = name; *c >= L'A' && *c <= L'Z'; ++c) first += static_cast<char>(*c);
  if (first.size() >= 2 && (name[first.size()] == L' ' || name[first.size()] == L'\0')) {
    return std::string(num) + " " + first;
  }
  std::string abbr;
  bool start = true;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (*c == L' ' || *c == L'.') {
      start = true;
    } else {
      if (start && *c < 128 && std::isalpha(static_cast<int>(*c))) abbr += static_cast<char>(std::toupper(*c));
      start = false;
    }
  }
  if (abbr.empty()) abbr = num;
  return std::string(num) + " " + abbr;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_s(&out, &t);
  return out;
}

velk::Status SecureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return velk::Error("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(st)));
    p += chunk;
    n -= chunk;
  }
  return {};
}

std::filesystem::path TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

namespace {

// Creates dir/prefix<random>suffix, which did not exist before, with the
// given access, sharing and attributes, and opens a stream of the C runtime
// on it (crt_flags and mode). A file that is not deleted on close is
// removed again when the stream cannot be made. *path names it.
velk::Result<std::FILE*> CreateNew(const std::filesystem::path& dir, const std::string& prefix,
                                   const std::string& suffix, DWORD access, DWORD share, DWORD attributes,
                                   int crt_flags, const char* mode, std::filesystem::path* path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto name = RandomName(prefix, suffix);
    if (!name) return name.error();
    *path = dir / velk::U8Path(*name);
    HANDLE h = ::CreateFileW(path->c_str(), access, share, nullptr, CREATE_NEW, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return velk::Error(Failure("open", *path, e));
    }
    const bool remove = (attributes & FILE_FLAG_DELETE_ON_CLOSE) == 0;
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0) {
      int e = errno;
      ::CloseHandle(h);
      if (remove) ::DeleteFileW(path->c_str());
      return velk::Error("open " + velk::U8String(*path) + ": " + std::strerror(e));
    }
    std::FILE* f = ::_fdopen(fd, mode);
    if (f == nullptr) {
      int e = errno;
      ::_close(fd);
      if (remove) ::DeleteFileW(path->c_str());
      return velk::Error("open " + velk::U8String(*path) + ": " + std::strerror(e));
    }
    return f;
  }
  return velk::Error("open " + velk::U8String(dir / velk::U8Path(prefix + "*" + suffix)) + ": too many attempts");
}

}  // namespace

velk::Result<std::FILE*> CreateUniqueFile(const std::filesystem::path& dir, const std::string& prefix,
                                          const std::string& suffix, std::filesystem::path* created) {
  // Shared for deletion too: the run removes the archive while its lock
  // handle is still open.
  std::filesystem::path path;
  auto f = CreateNew(dir, prefix, suffix, GENERIC_WRITE, kShareAll, FILE_ATTRIBUTE_NORMAL, _O_WRONLY | _O_BINARY, "wb",
                     &path);
  if (f && created != nullptr) *created = path;
  return f;
}

velk::Result<std::FILE*> CreateScratchFile(const std::filesystem::path& dir) {
  // Deleted by the system when its last handle closes, whatever ends the
  // process; mostly kept in memory while it is small.
  std::filesystem::path path;
  return CreateNew(dir, "velkbkup-scratch-", ".tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, _O_RDWR | _O_BINARY, "w+b", &path);
}

// Access to these files is governed by the inherited rules of the folder
// the agent runs in (the service's folder under Program Files, say); the
// files only need to exist.
velk::Status CreateOwnerOnlyFile(const std::filesystem::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return velk::Error(Failure("open", p, ::GetLastError()));
  ::CloseHandle(h);
  return {};
}

velk::Status CreateOwnerOnlyDir(const std::filesystem::path& p) {
  if (!::CreateDirectoryW(p.c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return velk::Error(Failure("mkdir", p, e));
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return velk::Error(Failure("stat", p, ::GetLastError()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return velk::Error("mkdir " + velk::U8String(p) + ": not a directory");
  }
  return {};
}

velk::Status RestrictToOwner(const std::filesystem::path&) { return {}; }

std::filesystem::path ExecutableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    if (buf.size() >= 32768) return std::filesystem::current_path();
    buf.resize(buf.size() * 2);
  }
}

velk::Status ProbeListen(const std::string& host, int port, int* err_no) {
  *err_no = 0;
  WSADATA wsa;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    *err_no = rc;
    return velk::Error("listen tcp :" + std::to_string(port) + ": WSAStartup: " + WinError(static_cast<DWORD>(rc)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  std::string prefix = "listen tcp :" + service + ": ";
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *err_no = rc;
    ::WSACleanup();
    return velk::Error(prefix + WinError(static_cast<DWORD>(rc)));
  }
  velk::Status st;
  SOCKET s = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (s == INVALID_SOCKET) {
    *err_no = ::WSAGetLastError();
    st = velk::Error(prefix + "socket: " + WinError(static_cast<DWORD>(*err_no)));
  } else {
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0 || ::listen(s, 1) != 0) {
      *err_no = ::WSAGetLastError();
      std::string msg = WinError(static_cast<DWORD>(*err_no));
      if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
      st = velk::Error(prefix + "bind: " + msg);
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(res);
  ::WSACleanup();
  return st;
}

bool IsAddressFamilyUnsupported(int err_no) { return err_no == WSAEAFNOSUPPORT || err_no == WSAEADDRNOTAVAIL; }

bool ListenWithReuseAddress() { return false; }

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode) {
  std::wstring wmode;
  for (const char* c = mode; *c != '\0'; ++c) wmode += static_cast<wchar_t>(*c);
  return ::_wfopen(p.c_str(), wmode.c_str());
}

bool IsTerminal(std::FILE* f) { return ::_isatty(::_fileno(f)) != 0; }

std::string StackTrace() {
  // Module and offset of each frame: the executable carries no symbols the
  // system's debug helper reads, and offsets are what addr2line needs.
  void* frames[64];
  USHORT n = ::RtlCaptureStackBackTrace(1, 64, frames, nullptr);  // skip this function
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    std::string line;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &mod) &&
        mod != nullptr) {
      wchar_t name[MAX_PATH];
      DWORD len = ::GetModuleFileNameW(mod, name, MAX_PATH);
      std::string file = velk::U8String(std::filesystem::path(std::wstring(name, len)).filename());
      char off[32];
      std::snprintf(off, sizeof off, "+0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                    reinterpret_cast<std::uintptr_t>(mod)));
      line = file + off;
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
      line = addr;
    }
    out += "\t" + line + "\n";
  }
  return out;
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

namespace {
// Windows byte-range locks are enforced: a lock over the data would stop
// the upload, which reads the archive through handles of its own. The lock
// sits on a byte far beyond any file's end, which only other lockers see.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;
constexpr DWORD kLockOffsetLow = 0xfffffff0;
}  // namespace

velk::Result<std::unique_ptr<FileLock>> TryLockFile(const std::filesystem::path& path) {
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return velk::Error(Failure("open", path, ::GetLastError()));
  OVERLAPPED ov{};
  ov.Offset = kLockOffsetLow;
  ov.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return velk::Error(Failure("lock", path, e));
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace platform
