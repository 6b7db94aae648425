#pragma once
// A program that a test runs beside itself: started with its arguments, its standard output collected in a
// file, killed and reaped when the test lets go of it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavex::test {

class ChildProcess {
 public:
  // Runs `arguments[0]` (searched in PATH when it has no slash); throws std::runtime_error when it cannot.
  explicit ChildProcess(std::vector<std::string> arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;       // what it has written to standard output so far
  std::string errorOutput() const;  // and to standard error

  // Its exit status when it has ended (without waiting); a death by signal reads as 128 + the signal.
  std::optional<int> exitStatus();

  // Its exit status once it has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM, then reaps it

 private:
  pid_t pid_ = -1;
  std::string outputPath_;
  std::optional<int> status_;
};

// The stand-in participant application's executable inside its built bundle.
std::string participantExecutable();

}  // namespace kavex::test
