/*
 * Implements the platform layer with POSIX calls plus Linux- and glibc-specific ones (getrandom,
 * flock, /proc/self/exe, mallopt). CreateUniqueFile and CreateScratchFile share CreateNew, which
 * retries random names with O_EXCL. The three permission helpers share Tighten, which acts on an
 * already open descriptor, so the mode change hits the very object that was opened. Descriptors
 * are opened with O_CLOEXEC so that child processes do not inherit them.
 */
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/random_name.h"

namespace platform {

void OpenClosedStdDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips a descriptor that is open, or whose check failed for a reason other than EBADF. Only a
    // descriptor that is truly closed gets filled.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor: this one, as the lower ones are open.
    int got = ::open("/dev/null", O_RDWR);
    // If open returned another number, the descriptor it opened is not needed, so it is closed
    // instead of leaked.
    if (got >= 0 && got != fd) ::close(got);
  }
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // With only one arena, every thread allocates from the same heap.
  mallopt(M_ARENA_MAX, 1);
  // A fixed threshold also stops glibc from raising it after the first large
  // free, which would keep every later buffer of that size in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Free memory above 512 KiB at the top of the heap is returned to the system as it is freed.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // malloc_trim(0) hands back all the free memory it can, keeping no padding. On non-glibc builds
  // this function does nothing.
  malloc_trim(0);
#endif
}

int RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Only the soft limit is raised. If setrlimit fails, rl keeps the old values, so the result is
  // still the limit in force.
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // An unlimited value or one above 2^30 returns -1, so the cast to int below cannot overflow.
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1u << 30) return -1;
  return static_cast<int>(rl.rlim_cur);
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// The time_t argument is unused: %z and %Z are taken from the tm that LocalTime filled. If the
// text does not fit, strftime returns 0 and the result is empty.
std::string ZoneOf(const std::tm& local, std::time_t) {
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%z %Z", &local);
  return std::string(buf, n);
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

velk::Status SecureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop resumes at got. EINTR retries, and
    // any other error stops.
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return velk::Error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::filesystem::path TempDir() {
  const char* d = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (d != nullptr && *d != '\0') return d;
  return "/tmp";
}

namespace {

// Creates dir/prefix<random>suffix, which did not exist before, for its
// owner only and opened with flags; *path names it.
velk::Result<int> CreateNew(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix,
                            int flags, std::filesystem::path* path) {
  // Up to 10000 names are tried. Only EEXIST leads to another try; any other open error ends the
  // loop at once. O_CREAT|O_EXCL fails on an existing name, so a file made by someone else is
  // never reused. The 0600 mode is further narrowed by the umask.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto name = RandomName(prefix, suffix);
    if (!name) return name.error();
    *path = dir / *name;
    int fd = ::open(path->c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return velk::Error("open " + path->string() + ": " + std::strerror(errno));
  }
  return velk::Error("open " + (dir / (prefix + "*" + suffix)).string() + ": too many attempts");
}

}  // namespace

velk::Result<std::FILE*> CreateUniqueFile(const std::filesystem::path& dir, const std::string& prefix,
                                          const std::string& suffix, std::filesystem::path* created) {
  std::filesystem::path path;
  auto fd = CreateNew(dir, prefix, suffix, O_WRONLY, &path);
  if (!fd) return fd.error();
  // If fdopen fails, the descriptor is closed and the file just created is removed, so nothing is
  // left behind.
  std::FILE* f = ::fdopen(*fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::close(*fd);
    ::unlink(path.c_str());
    return velk::Error("open " + path.string() + ": " + std::strerror(e));
  }
  if (created != nullptr) *created = path;
  return f;
}

velk::Result<std::FILE*> CreateScratchFile(const std::filesystem::path& dir) {
  std::filesystem::path path;
  auto fd = CreateNew(dir, "velkbkup-scratch-", ".tmp", O_RDWR, &path);
  if (!fd) return fd.error();
  // Unlinked at once: the open descriptor keeps the data.
  ::unlink(path.c_str());
  std::FILE* f = ::fdopen(*fd, "w+b");
  if (f == nullptr) {
    int e = errno;
    ::close(*fd);
    // The file is already unlinked, so only the descriptor is closed. The message still names the
    // path.
    return velk::Error("open " + path.string() + ": " + std::strerror(e));
  }
  return f;
}

namespace {

std::string Errno(const std::string& op, const std::filesystem::path& p, int err) {
  return op + " " + p.string() + ": " + std::strerror(err);
}

// Drops the group and other bits of an open file or folder.
velk::Status Tighten(int fd, const std::filesystem::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return velk::Error(Errno("stat", p, errno));
  // Leaves the mode alone when it has no group or other bits, so 0400 stays 0400. Otherwise the
  // mode is reset, for example 0644 to 0600, which also drops any setuid, setgid or sticky bits.
  if ((st.st_mode & 077) == 0) return {};
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::fchmod(fd, mode) != 0) return velk::Error(Errno("chmod", p, errno));
  return {};
}

}  // namespace

velk::Status CreateOwnerOnlyFile(const std::filesystem::path& p) {
  // The mode applies when the file is created; an existing one keeps its
  // own until tightened below.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return velk::Error(Errno("open", p, errno));
  velk::Status st = Tighten(fd, p);
  ::close(fd);
  return st;
}

velk::Status CreateOwnerOnlyDir(const std::filesystem::path& p) {
  // EEXIST is accepted, so an existing entry goes on to be opened. O_DIRECTORY then rejects
  // anything that is not a folder.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return velk::Error(Errno("mkdir", p, errno));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return velk::Error(Errno("open", p, errno));
  velk::Status st = Tighten(fd, p);
  ::close(fd);
  return st;
}

velk::Status RestrictToOwner(const std::filesystem::path& p) {
  // O_PATH would not allow fchmod; a file or folder opened for reading does.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return velk::Error(Errno("open", p, errno));
  }
  velk::Status st = Tighten(fd, p);
  ::close(fd);
  return st;
}

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If /proc/self/exe cannot be read, this falls back to the working directory.
  if (ec) return std::filesystem::current_path();
  return p.parent_path();
}

velk::Status ProbeListen(const std::string& host, int port, int* err_no) {
  *err_no = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST skips name lookup, and only the first address returned is probed.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  std::string prefix = "listen tcp :" + service + ": ";
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *err_no = EINVAL;
    return velk::Error(prefix + ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    *err_no = errno;
    ::freeaddrinfo(res);
    return velk::Error(prefix + "socket: " + std::strerror(*err_no));
  }
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  velk::Status st;
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
    *err_no = errno;
    std::string msg = std::strerror(*err_no);
    // Lowercases the first letter of strerror's text, turning "Address already in use" into
    // "address already in use".
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    st = velk::Error(prefix + "bind: " + msg);
  }
  ::close(fd);
  ::freeaddrinfo(res);
  return st;
}

// EADDRNOTAVAIL also counts, alongside EAFNOSUPPORT.
bool IsAddressFamilyUnsupported(int err_no) { return err_no == EAFNOSUPPORT || err_no == EADDRNOTAVAIL; }

bool ListenWithReuseAddress() { return true; }

std::FILE* OpenFile(const std::filesystem::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

bool IsTerminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip this function
    std::string line = syms != nullptr ? syms[i] : "?";
    // Demangle "module(mangled+0x12) [0x...]" where possible.
    auto open = line.find('(');
    // The '+' is searched for only after the '(', so a '+' earlier in the module path is ignored.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // Only a successful demangle replaces the name. A symbol that is not mangled keeps its raw
      // text.
      if (status == 0 && dem != nullptr) line = line.substr(0, open + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    out += "\t" + line + "\n";
  }
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free
  // releases them all.
  std::free(syms);
  return out;
}

// Closing the descriptor releases the flock lock.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

velk::Result<std::unique_ptr<FileLock>> TryLockFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return velk::Error("open " + path.string() + ": " + std::strerror(errno));
  // flock locks belong to the open file description, so a lock taken here is
  // independent of any other descriptor of the same file, in this process or
  // another.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return velk::Error("lock " + path.string() + ": " + std::strerror(e));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors. Only stdout and stderr were flushed above,
  // so other FILE streams lose any buffered data.
  std::_Exit(status);
}

}  // namespace platform
