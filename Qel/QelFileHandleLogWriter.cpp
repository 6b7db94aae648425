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

// A short write (a nearly full disk) continues where it stopped; a failure is reported, and what the line
// left in the file taken back.
void QelFileHandleLogWriter::finishLine(const platform::LineBuffer& line, std::string_view bytes,
                                        long written, int error, bool alone) {
  std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
  if (written >= 0) error = written == 0 ? kNothingWritten : 0;
  while (error == 0 || error == EINTR) {
    if (done == bytes.size()) {
      lineFeedOwed_.store(false, std::memory_order_relaxed);
      return;
    }
    const long more = ::syscall(SYS_write, fd_, bytes.data() + done, bytes.size() - done);
    error = more < 0 ? errno : more == 0 ? kNothingWritten : 0;
    if (more > 0) done += static_cast<std::size_t>(more);
  }
  char buffer[128];
  const char* reason =
      error == kNothingWritten ? "nothing was written" : strerror_r(error, buffer, sizeof buffer);
  platform::SystemLog::print("Unable to write log line \"%@\" due to \"%@\"", std::string(line.view()) + "\n",
                             reason);
  if (done == 0) return;
  if (alone) {
    takeBackPartialLine(done);
  } else {
    lineFeedOwed_.store(true, std::memory_order_relaxed);
  }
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
