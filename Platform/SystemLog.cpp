#include "Platform/SystemLog.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include "Platform/LocalTime.h"
#include "Platform/ProcessInfo.h"

namespace platform {
namespace {

// Answers the error that stopped it, 0 when everything was written.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;  // nowhere left to report a failing system log
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A standard error whose reader has gone must not end the host, nor call its SIGPIPE handler: the signal
// is blocked in this thread around the write, and one that the write raised is taken back before the mask
// is restored. A SIGPIPE the host already had pending stays pending for the host.
void writeAllWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeOnly;
  sigset_t previousMask;
  sigset_t pendingBefore;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::sigpending(&pendingBefore);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);
  const int error = writeAll(fd, bytes);
  if (error == EPIPE && ::sigismember(&pendingBefore, SIGPIPE) == 0) {
    const timespec now{};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

}  // namespace

void SystemLog::write(std::string_view message) noexcept {
  try {
    // Neither has a destructor to run at exit, so a line written from an exit handler finds both intact.
    static_assert(std::is_trivially_destructible_v<std::mutex> &&
                  std::is_trivially_destructible_v<LocalTimestampFormatter>);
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
    writeAllWithoutSigpipe(STDERR_FILENO, line);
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
