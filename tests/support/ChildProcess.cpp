/*
 * Starts a program with fork and exec, sends its two output streams to files in a scratch
 * directory, and reaps it once. exitStatus and terminate both store the status and set pid_ to -1,
 * so a number the system may reuse is not waited for or signalled again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "Platform/FileSystem.h"
#include "tests/support/TemporaryHome.h"

namespace kavex::test {
namespace {

// Gives each child of this process its own directory: child-0, child-1 and so on.
std::atomic<int> childCount{0};

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
  if (arguments.empty()) throw std::invalid_argument("no program");
  outputPath_ = makeScratchDirectory("child-" + std::to_string(childCount++)) + "/output";
  // Close-on-exec applies to these descriptors but not to the dup2 copies, so the program inherits
  // only its standard streams.
  const int outputFd = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errorFd = open((outputPath_ + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFd < 0 || errorFd < 0) throw std::runtime_error("could not create " + outputPath_);
  // Built before the fork, so the child need not allocate memory. The pointers refer to
  // `arguments`, and execvp needs the null at the end.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Has the kernel kill the child if the test itself dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(outputFd, STDOUT_FILENO);
    dup2(errorFd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // A failed exec is seen only as exit status 127. _exit skips the exit handlers and buffers
    // copied from the test.
    _exit(127);
  }
  close(outputFd);
  close(errorFd);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  terminate();
}

std::string ChildProcess::output() const {
  return platform::readFileBounded(outputPath_, 1 << 26).value_or("");
}

std::string ChildProcess::errorOutput() const {
  return platform::readFileBounded(outputPath_ + ".stderr", 1 << 26).value_or("");
}

std::optional<int> ChildProcess::exitStatus() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = statusCode(status);
    pid_ = -1;
  }
  return status_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls at least once, even with a timeout of zero.
  while (!exitStatus() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return status_;
}

void ChildProcess::terminate() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until the child has ended, and retries when a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = statusCode(status);
  pid_ = -1;
}

std::string participantExecutable() {
  return std::string(KAVEX_BUILD_DIR) + "/bundles/Kavex Palisto.app/Contents/MacOS/Kavex Palisto";
}

}  // namespace kavex::test
