// Stand-in for the agent, run by the host in the end-to-end tests.
//
// Without arguments it records, in its working directory, where its
// standard streams lead ("agent-streams.txt"), then starts a copy of itself
// as its child ("child" argument), records both process ids ("agent.pid"),
// and rewrites "heartbeat.txt" every 50 ms until killed; the child does the
// same with "child-heartbeat.txt". With STANDIN_EXIT=1 in its environment
// it records the files and exits at once instead, leaving no process.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

void WriteFile(const std::string& name, const std::string& text) {
  // Written aside and renamed, so a reader never sees half a file.
  const std::string tmp = name + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), name.c_str());
}

[[noreturn]] void Beat(const std::string& name) {
  for (unsigned long n = 1;; ++n) {
    WriteFile(name, std::to_string(n) + "\n");
    usleep(50 * 1000);
  }
}

std::string Target(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : p.string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "child") Beat("child-heartbeat.txt");

  WriteFile("agent-streams.txt", Target(0) + "\n" + Target(1) + "\n" + Target(2) + "\n");
  const char* exit_now = std::getenv("STANDIN_EXIT");
  if (exit_now != nullptr && std::string(exit_now) == "1") {
    WriteFile("agent.pid", std::to_string(getpid()) + " 0\n");
    return 0;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string arg0 = argv[0], arg1 = "child";
  char* child_argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, child_argv, environ) != 0) return 2;
  WriteFile("agent.pid", std::to_string(getpid()) + " " + std::to_string(child) + "\n");
  Beat("heartbeat.txt");
}
