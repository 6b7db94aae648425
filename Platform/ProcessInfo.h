#pragma once
// Facts about the running process and thread.

#include <optional>
#include <string>

namespace platform {

const std::string& processName();  // the executable's short name
int processId();
int threadId();                // the kernel's thread id
const void* threadIdentity();  // the calling thread's handle, printed with "%p"
// The executable file of a process, "self" or a process id; none when it cannot be read.
std::optional<std::string> executablePathOf(const std::string& process);

}  // namespace platform
