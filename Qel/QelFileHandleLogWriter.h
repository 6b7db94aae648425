#pragma once
// A writer over an open file descriptor: each line and a line feed in one write, appended. A line that a full
// disk cuts short never has the next line joined to its fragment.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Qel/QelLogWriter.h"

class QelFileHandleLogWriter final : public QelLogWriter {
 public:
  // Opens `path` write-only for appending, created with `mode` (less the umask) when missing, close-on-exec.
  // Absent when the path is absent or the file cannot be opened.
  // Never waits in the open: a FIFO without a reader gives absent.
  static std::shared_ptr<QelFileHandleLogWriter> fileHandleForLoggingAtPath(
      const std::optional<std::string>& path, mode_t mode);
  // The same for a log file that must be a regular file: absent when what was opened is anything else.
  static std::shared_ptr<QelFileHandleLogWriter> regularFileForLoggingAtPath(const std::string& path,
                                                                             mode_t mode);
  // The same for a name that is usually new: made there when nothing is (`made` is then true), which needs
  // no look at what was opened.
  static std::shared_ptr<QelFileHandleLogWriter> newRegularFileForLoggingAtPath(const std::string& path,
                                                                                mode_t mode, bool& made);
  static std::shared_ptr<QelFileHandleLogWriter> standardOutput();
  static std::shared_ptr<QelFileHandleLogWriter> standardError();

  QelFileHandleLogWriter(int fd, bool ownsDescriptor);
  ~QelFileHandleLogWriter() override;
  QelFileHandleLogWriter(const QelFileHandleLogWriter&) = delete;
  QelFileHandleLogWriter& operator=(const QelFileHandleLogWriter&) = delete;

  void logMessage(std::string_view message, QelLogLevel level) override;
  void logLine(platform::LineBuffer& line, QelLogLevel /*level*/) override { writeLine(line, true); }
  void flush() override {}
  // The same for a line written while other threads may be writing into the same file: a line that a full
  // disk cuts short is never cut off again (the file may end in another thread's line by then), so the next
  // line starts with the line feed it lacks. Each line is still one whole write.
  void logLineBesideOthers(platform::LineBuffer& line) { writeLine(line, false); }

  // The file's length in bytes, moving to its end; absent when the descriptor cannot seek.
  std::optional<std::int64_t> seekToEndOfFile();
  void closeFile();
  int fileDescriptor() const { return fd_; }

 private:
  // One system call per line: the line feeds go into the buffer's free bytes around the line (writev of
  // several parts costs the kernel measurably more than one write). It is the write system call itself:
  // unlike the C library's write, not a cancellation point (a logging call is no place to end a thread).
  // `alone`: no other thread writes into the file meanwhile.
  void writeLine(platform::LineBuffer& line, bool alone) {
    const bool owed = lineFeedOwed_.load(std::memory_order_relaxed);
    const std::string_view bytes = line.withLineFeeds(owed);
    const long written = fd_ < 0 ? -1 : ::syscall(SYS_write, fd_, bytes.data(), bytes.size());
    if (written == static_cast<long>(bytes.size())) [[likely]] {
      if (owed) lineFeedOwed_.store(false, std::memory_order_relaxed);
      return;
    }
    finishLine(line, bytes, written, fd_ < 0 ? EBADF : errno, alone);
  }
  // After a write that took less than the line (`written` bytes, or -1 with `error`).
  [[gnu::cold]] void finishLine(const platform::LineBuffer& line, std::string_view bytes, long written,
                                int error, bool alone);
  void takeBackPartialLine(std::size_t writtenBytes);

  int fd_;
  bool ownsDescriptor_;
  std::atomic<bool> lineFeedOwed_{false};  // the descriptor ends inside a line that could not be taken back
};
