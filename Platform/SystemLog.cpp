#include "Platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "Platform/LocalTime.h"
#include "Platform/ProcessInfo.h"

namespace platform {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report a failing system log
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void SystemLog::write(std::string_view message) noexcept {
  try {
    static std::mutex timestampMutex;
    static LocalTimestampFormatter timestamp;
    std::string line;
    line.reserve(message.size() + 64);
    {
      const std::lock_guard lock(timestampMutex);
      timestamp.append(line, Clock::now());
    }
    line += ' ';
    line += processName();
    line += '[';
    line += std::to_string(processId());
    line += ':';
    line += std::to_string(threadId());
    line += "] ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

void SystemLog::printWithArguments(std::string_view formatText, FormatArguments arguments) noexcept {
  try {
    if (auto message = formatWithArguments(formatText, arguments)) write(*message);
  } catch (...) {
  }
}

}  // namespace platform
