#include "Qel/QelFileHandleLogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/SystemLog.h"

namespace {

// Opens without waiting for a FIFO's reader, then writes block again as they always did.
std::shared_ptr<QelFileHandleLogWriter> openForLogging(const std::string& path, mode_t mode,
                                                       bool regularOnly) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return nullptr;
  auto writer = std::make_shared<QelFileHandleLogWriter>(fd, true);
  struct stat status {};
  if (regularOnly && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  return writer;
}

// The write(2) system call itself: unlike the C library's write, not a cancellation point (a logging call
// is no place to end a thread), and a few dozen instructions less for every line of a process with threads.
[[gnu::hot]] ssize_t writeSystemCall(int fd, const char* bytes, std::size_t count) {
  return ::syscall(SYS_write, fd, bytes, count);
}

// Not an errno value: a write that took nothing.
constexpr int kNothingWritten = -1;

}  // namespace

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::fileHandleForLoggingAtPath(
    const std::optional<std::string>& path, mode_t mode) {
  if (!path) return nullptr;
  return openForLogging(*path, mode, false);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::regularFileForLoggingAtPath(
    const std::string& path, mode_t mode) {
  return openForLogging(path, mode, true);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::newRegularFileForLoggingAtPath(
    const std::string& path, mode_t mode, bool& made) {
  // Made by this open, it is a regular file, and no FIFO can make the open wait.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  made = fd >= 0;
  if (made) return std::make_shared<QelFileHandleLogWriter>(fd, true);
  if (errno != EEXIST) return nullptr;
  return openForLogging(path, mode, true);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::standardOutput() {
  return std::make_shared<QelFileHandleLogWriter>(STDOUT_FILENO, false);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::standardError() {
  return std::make_shared<QelFileHandleLogWriter>(STDERR_FILENO, false);
}

QelFileHandleLogWriter::QelFileHandleLogWriter(int fd, bool ownsDescriptor)
    : fd_(fd), ownsDescriptor_(ownsDescriptor) {}

QelFileHandleLogWriter::~QelFileHandleLogWriter() {
  closeFile();
}

void QelFileHandleLogWriter::closeFile() {
  if (ownsDescriptor_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void QelFileHandleLogWriter::logMessage(std::string_view message, QelLogLevel level) {
  platform::LineBuffer line;
  line.append(message);
  logLine(line, level);
}

[[gnu::hot]] void QelFileHandleLogWriter::logLine(platform::LineBuffer& line, QelLogLevel /*level*/) {
  // One system call per line: the line feeds go into the buffer's free bytes around the line (writev of
  // several parts costs the kernel measurably more than one write).
  const bool owed = lineFeedOwed_.load(std::memory_order_relaxed);
  const std::string_view bytes = line.withLineFeeds(owed);
  const ssize_t written = fd_ < 0 ? (errno = EBADF, -1) : writeSystemCall(fd_, bytes.data(), bytes.size());
  if (written == static_cast<ssize_t>(bytes.size())) [[likely]] {
    if (owed) lineFeedOwed_.store(false, std::memory_order_relaxed);
    return;
  }
  const int error = written < 0 ? errno : written == 0 ? kNothingWritten : 0;
  finishLine(line, bytes, written < 0 ? 0 : static_cast<std::size_t>(written), error);
}

// A short write (a nearly full disk) continues where it stopped; a failure is reported, and what the line
// left in the file taken back.
void QelFileHandleLogWriter::finishLine(const platform::LineBuffer& line, std::string_view bytes,
                                        std::size_t done, int error) {
  while (error == 0 || error == EINTR) {
    if (done == bytes.size()) {
      lineFeedOwed_.store(false, std::memory_order_relaxed);
      return;
    }
    const ssize_t written =
        fd_ < 0 ? (errno = EBADF, -1) : writeSystemCall(fd_, bytes.data() + done, bytes.size() - done);
    error = written < 0 ? errno : written == 0 ? kNothingWritten : 0;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  char buffer[128];
  const char* reason =
      error == kNothingWritten ? "nothing was written" : strerror_r(error, buffer, sizeof buffer);
  platform::SystemLog::print("Unable to write log line \"%@\" due to \"%@\"", std::string(line.view()) + "\n",
                             reason);
  if (done > 0) takeBackPartialLine(done);
}

// The start of a line is in the file without its line feed. In a file of our own whose end is still the end
// of those bytes, they are cut off again, so the file holds whole lines only; otherwise (a descriptor we were
// handed, something written after them, a file that cannot shrink) the next line starts with a line feed.
// Either way the next line stands on a line of its own, and no byte but ours is ever taken back.
void QelFileHandleLogWriter::takeBackPartialLine(std::size_t writtenBytes) {
  const auto written = static_cast<off_t>(writtenBytes);
  struct stat status {};
  const off_t end = ownsDescriptor_ ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  if (end >= written && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == end &&
      ::ftruncate(fd_, end - written) == 0) {
    ::lseek(fd_, end - written, SEEK_SET);
    return;
  }
  lineFeedOwed_ = true;
}

std::optional<std::int64_t> QelFileHandleLogWriter::seekToEndOfFile() {
  if (fd_ < 0) return std::nullopt;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return end;
}
