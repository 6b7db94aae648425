#include "Platform/ProcessInfo.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "Platform/ProcessLifetime.h"

namespace platform {
namespace {

thread_local int cachedThreadId = 0;
// getpid is a system call each time; every system-log line asks.
std::atomic<int> cachedProcessId{0};

// A forked child keeps its parent's values, so it forgets the inherited ids.
void forgetIdsInChild() {
  cachedThreadId = 0;
  cachedProcessId.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const int registeredForkHandler = pthread_atfork(nullptr, nullptr, forgetIdsInChild);

}  // namespace

const std::string& processName() {
  // Kept until exit (released only by an unloaded module): system-log lines written at exit (a host's exit
  // handler, a thread still logging) read it.
  static const std::string& name = *keepUntilExit(new std::string(program_invocation_short_name));
  return name;
}

int processId() {
  int pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    cachedProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int threadId() {
  if (cachedThreadId == 0) cachedThreadId = gettid();
  return cachedThreadId;
}

const void* threadIdentity() {
  return reinterpret_cast<const void*>(pthread_self());  // NOLINT(performance-no-int-to-ptr): only printed
}

std::optional<std::string> executablePathOf(const std::string& process) {
  const std::string link = "/proc/" + process + "/exe";
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace platform
