#pragma once
// Facts about the running process and thread.

#include <string>

namespace platform {

const std::string& processName();  // the executable's short name
int processId();
int threadId();                    // the kernel's thread id
const void* threadIdentity();      // the calling thread's handle, printed with "%p"

}  // namespace platform
