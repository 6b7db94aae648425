#include "Platform/ProcessInfo.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local int cachedThreadId = 0;

// A forked child keeps its parent's thread-local values, so its one thread forgets the inherited id.
void forgetThreadIdInChild() {
  cachedThreadId = 0;
}

[[maybe_unused]] const int registeredForkHandler = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);

}  // namespace

const std::string& processName() {
  // Never destroyed: system-log lines written at exit (a host's exit handler, a thread still logging) read
  // it.
  static const std::string& name = *new std::string(program_invocation_short_name);
  return name;
}

int processId() {
  return getpid();
}

int threadId() {
  if (cachedThreadId == 0) cachedThreadId = gettid();
  return cachedThreadId;
}

const void* threadIdentity() {
  return reinterpret_cast<const void*>(pthread_self());  // NOLINT(performance-no-int-to-ptr): only printed
}

}  // namespace platform
