#pragma once
// The child processes the benchmarks start around what they measure (sleepers that fill /proc, a stand-in
// participant), started and ended without anything of ours in between. Header only.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kavex::bench {

// A system program by its full path, so no PATH of the run decides which one starts.
inline std::string systemProgram(const char* name) {
  for (const std::string folder : {"/usr/bin/", "/bin/"}) {
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  }
  return name;
}

// -1 when it could not be started.
inline pid_t spawnProgram(const std::string& program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The processes /proc shows (of this PID namespace).
inline int processCount() {
  int count = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
    ::closedir(proc);
  }
  return count;
}

}  // namespace kavex::bench
