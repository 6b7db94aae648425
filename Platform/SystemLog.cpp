#include "Platform/SystemLog.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <type_traits>

#include "Platform/ForkSafeLocks.h"
#include "Platform/LineBuffer.h"
#include "Platform/LocalTime.h"
#include "Platform/ProcessInfo.h"
#include "Platform/ProcessLifetime.h"
#include "Platform/SyslogSocket.h"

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

// Only a pipe or a socket raises SIGPIPE, and neither can seek, so one lseek (which moves nothing) tells
// whether this write needs the guard, whatever standard error is now: the host may dup2 another file there
// at any time. A terminal cannot seek either and is guarded for nothing.
void writeToStandardError(std::string_view bytes) {
  if (::lseek(STDERR_FILENO, 0, SEEK_CUR) < 0 && errno == ESPIPE) {
    writeAllWithoutSigpipe(STDERR_FILENO, bytes);
  } else {
    writeAll(STDERR_FILENO, bytes);
  }
}

void appendDecimal(LineBuffer& line, int value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.append(digits, static_cast<std::size_t>(end - digits));
}

// Neither has a destructor to run at exit, so a line written from an exit handler finds both intact; the
// mutex is taken before a fork, so a child never inherits it held by another thread.
static_assert(std::is_trivially_destructible_v<std::mutex> &&
              std::is_trivially_destructible_v<LocalTimestampFormatter>);
LocalTimestampFormatter timestamp;  // shared by every thread without a lock
std::mutex syslogMutex;

// Kept until exit (closed when the module is unloaded), so a line written at exit still reaches the daemon.
SyslogSocket& syslogSocket() {
  static SyslogSocket& socket = []() -> SyslogSocket& {
    ForkSafeLocks::add(&syslogMutex);
    return *keepUntilExit(new SyslogSocket());
  }();
  return socket;
}

// Appends the line that standard error gets for `message` at `now`: time, process, thread and message.
void appendLine(LineBuffer& line, std::string_view message, Clock::time_point now) {
  timestamp.write(line.reserveTail(LocalTimestampFormatter::kLength), now);
  line.resize(line.size() + LocalTimestampFormatter::kLength);
  line.push_back(' ');
  line.append(processName());
  line.push_back('[');
  appendDecimal(line, processId());
  line.push_back(':');
  appendDecimal(line, threadId());
  line.append(std::string_view("] "));
  line.append(message);
  line.push_back('\n');
}

void sendToSyslog(std::string_view message, Clock::time_point now) {
  SyslogSocket& syslog = syslogSocket();
  const std::lock_guard lock(syslogMutex);
  syslog.send(processName(), message, now);
}

}  // namespace

void SystemLog::write(std::string_view message) noexcept {
  try {
    const Clock::time_point now = Clock::now();
    LineBuffer line;
    appendLine(line, message, now);
    writeToStandardError(line.view());
    sendToSyslog(message, now);
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

void SystemLog::Lines::write(std::string_view message) noexcept {
  try {
    const Clock::time_point now = Clock::now();
    appendLine(text_, message, now);
    sendToSyslog(message, now);
  } catch (...) {
  }
}

void SystemLog::Lines::printWithArguments(std::string_view formatText, FormatArguments arguments) noexcept {
  try {
    LineBuffer message;
    if (appendFormat(message, formatText, arguments)) write(message.view());
  } catch (...) {
  }
}

void SystemLog::Lines::flush() noexcept {
  if (text_.empty()) return;
  writeToStandardError(text_.view());
  text_.resize(0);
}

void SystemLog::printWithArguments(std::string_view formatText, FormatArguments arguments) noexcept {
  try {
    LineBuffer message;
    if (appendFormat(message, formatText, arguments)) write(message.view());
  } catch (...) {
  }
}

}  // namespace platform
