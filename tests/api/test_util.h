// Helpers shared by the vault client's tests: files with known bytes, an
// independent checksum, and child processes with a piped standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

namespace fs = std::filesystem;

inline constexpr std::size_t kMiB = 1024 * 1024;

// A fresh, empty folder for one test under the working directory.
inline fs::path FreshDir(const std::string& name) {
  fs::path d = fs::current_path() / "work" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Writes size pseudo-random bytes (fixed by seed) to p.
inline std::string MakeFile(const fs::path& p, std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a shell command (its standard output).
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("popen " + cmd);
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// SHA-256 as the system's sha256sum computes it.
inline std::string Sha256Sum(const fs::path& p) { return Run("sha256sum '" + p.string() + "'").substr(0, 64); }

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<std::string> args = argv;
    if (!cwd.empty()) {
      // posix_spawn has no portable chdir before glibc 2.29's extension.
      args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()});
    }
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn " + args[0]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output without its line end; false at end of output.
  bool ReadLine(std::string* line) {
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n = getline(&buf, &cap, out_);
    if (n < 0) {
      std::free(buf);
      return false;
    }
    line->assign(buf, static_cast<std::size_t>(n));
    std::free(buf);
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
  }

  // Every remaining line.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> lines;
    std::string l;
    while (ReadLine(&l)) lines.push_back(l);
    return lines;
  }

  void Kill() { kill(pid_, SIGKILL); }

  // Exit status, or 128 + signal.
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace testutil
