#pragma once
// A writer over an open file descriptor: each line and a line feed in one write, appended. A line that a full
// disk cuts short never has the next line joined to its fragment.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Qel/QelLogWriter.h"

class QelFileHandleLogWriter : public QelLogWriter {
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
  void logLine(platform::LineBuffer& line, QelLogLevel level) override;
  void flush() override {}

  // The file's length in bytes, moving to its end; absent when the descriptor cannot seek.
  std::optional<std::int64_t> seekToEndOfFile();
  void closeFile();
  int fileDescriptor() const { return fd_; }

 private:
  [[gnu::cold]] void finishLine(const platform::LineBuffer& line, std::string_view bytes, std::size_t done,
                                int error);
  void takeBackPartialLine(std::size_t writtenBytes);

  int fd_;
  bool ownsDescriptor_;
  std::atomic<bool> lineFeedOwed_{false};  // the descriptor ends inside a line that could not be taken back
};
