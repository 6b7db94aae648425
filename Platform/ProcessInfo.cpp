#include "Platform/ProcessInfo.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {

const std::string& processName() {
  static const std::string name = program_invocation_short_name;
  return name;
}

int processId() { return getpid(); }

int threadId() {
  thread_local const int id = gettid();
  return id;
}

const void* threadIdentity() { return reinterpret_cast<const void*>(pthread_self()); }

}  // namespace platform
