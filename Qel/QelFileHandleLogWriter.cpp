#include "Qel/QelFileHandleLogWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/SystemLog.h"

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::fileHandleForLoggingAtPath(
    const std::optional<std::string>& path, mode_t mode) {
  if (!path) return nullptr;
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  return std::make_shared<QelFileHandleLogWriter>(fd, true);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::standardOutput() {
  return std::make_shared<QelFileHandleLogWriter>(STDOUT_FILENO, false);
}

std::shared_ptr<QelFileHandleLogWriter> QelFileHandleLogWriter::standardError() {
  return std::make_shared<QelFileHandleLogWriter>(STDERR_FILENO, false);
}

QelFileHandleLogWriter::QelFileHandleLogWriter(int fd, bool ownsDescriptor) : fd_(fd), ownsDescriptor_(ownsDescriptor) {}

QelFileHandleLogWriter::~QelFileHandleLogWriter() { closeFile(); }

void QelFileHandleLogWriter::closeFile() {
  if (ownsDescriptor_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void QelFileHandleLogWriter::logMessage(std::string_view message, QelLogLevel /*level*/) {
  char lineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {&lineFeed, 1}};
  std::size_t remaining = message.size() + 1;
  int part = 0;
  // One writev per line; a short write (a nearly full disk) continues where it stopped.
  while (remaining > 0) {
    const ssize_t written = fd_ < 0 ? (errno = EBADF, -1) : ::writev(fd_, parts + part, 2 - part);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const char* reason = written < 0 ? std::strerror(errno) : "nothing was written";
      platform::SystemLog::print("Unable to write log line \"%@\" due to \"%@\"", std::string(message) + "\n", reason);
      return;
    }
    remaining -= static_cast<std::size_t>(written);
    auto advance = static_cast<std::size_t>(written);
    while (part < 2 && advance >= parts[part].iov_len) {
      advance -= parts[part].iov_len;
      ++part;
    }
    if (part < 2) {
      parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + advance;
      parts[part].iov_len -= advance;
    }
  }
}

std::optional<std::int64_t> QelFileHandleLogWriter::seekToEndOfFile() {
  if (fd_ < 0) return std::nullopt;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return end;
}
