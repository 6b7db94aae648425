#pragma once
// Writes log lines into a bounded set of files in one directory, named after the local time at which each was
// started: a new file when the current one would pass the size limit, the oldest deleted when there would be
// more than `logNum`. It adopts the files that earlier runs left, and reports its own work to the system log.
// The files are kept in the order they came, not by name: after the clock went back, names no longer say it.
// A watch on the folder tells it of files that others delete, move or make there.
// A file is never let grow past its limit by more than a line: names are stamped to the second, so a file
// that fills within its second has no successor until the next one, and the lines meanwhile are left out
// (never waited for: the caller is often the browser's main thread) and counted in the next file's first
// line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KavexPalistoLogger/QelCircularLoggerDelegate.h"
#include "Platform/FolderWatch.h"
#include "Platform/LocalTime.h"
#include "Platform/SystemLog.h"
#include "Platform/TimedLock.h"
#include "Qel/QelFileHandleLogWriter.h"
#include "Qel/QelLogWriter.h"

class KavexCyclicWriter : public QelLogWriter {
 public:
  // How long a caller waits for the writer before its line is dropped.
  static constexpr std::chrono::milliseconds kLockTimeout{500};

  // Where a writer's lines go when it needs a file (its first line, a full file).
  enum class FileChoice {
    // A new file: one file per process, as the plug-in has it (one per browser process).
    newFilePerProcess,
    // The newest file in the folder while the line fits, beside other processes that do the same, so that
    // short-lived processes (a host per page) fill files instead of starting one each.
    appendToMostRecent,
  };

  // `path` must exist; `numOfLogs` at least 1; `nameFormat` holds one "%@" for the time stamp and starts with
  // a character that is neither "%" nor ".".
  KavexCyclicWriter(std::string path, std::int32_t sizeOfLogs, std::int32_t numOfLogs, std::string nameFormat,
                    FileChoice fileChoice = FileChoice::newFilePerProcess);
  ~KavexCyclicWriter() override;
  KavexCyclicWriter(const KavexCyclicWriter&) = delete;
  KavexCyclicWriter& operator=(const KavexCyclicWriter&) = delete;

  void logMessage(std::string_view message, QelLogLevel level) override;
  void logLine(platform::LineBuffer& line, QelLogLevel level) override;
  void flush() override {}  // every line is written as it arrives

  // Copies every listed file into `path`; the outcome goes to the delegate.
  void submitToPath(const std::string& path);
  void appendToMostRecentLogFile();
  void startNewLogFile();
  // A file for a line of `lineLength`, as the writer's file choice says.
  void nextFile(std::int32_t lineLength);
  void removeFirstFile();
  void sortFilesByCreationDate();
  // Brings the list in line with the folder: names that are no longer regular files there (deleted or moved
  // away by someone else) go, and files under the prefix that another writer made come in, each placed by
  // when it was made; but `opening`, a file being opened that will join the list at its end.
  void refreshFileNames(const std::string& opening = {});
  // Stops the folder watch's thread (at exit): from then on each line asks whether its file still has a name.
  void stopWatching() { folderWatch_.stop(); }
  bool matchFilenameToFormat(std::string_view fileName) const;
  std::string getFormattedLogFilename() const;
  static std::string formatedDateAndTimeFromNSDate(platform::Clock::time_point date);

  const std::string& logNameFormat() const { return logNameFormat_; }
  void setLogNameFormat(std::string logNameFormat) {
    logNameFormat_ = std::move(logNameFormat);
    folderWatch_.watchFolder(logPath_, std::string(namePrefix()));
  }
  const std::string& logPath() const { return logPath_; }
  void setLogPath(std::string logPath) {
    logPath_ = std::move(logPath);
    folderWatch_.watchFolder(logPath_, std::string(namePrefix()));
  }
  const std::shared_ptr<QelFileHandleLogWriter>& fileHandle() const { return fileHandle_; }
  void setFileHandle(std::shared_ptr<QelFileHandleLogWriter> fileHandle) {
    fileHandle_ = std::move(fileHandle);
  }
  platform::TimedLock& lockLogger() { return lockLogger_; }
  QelCircularLoggerDelegate* delegate() const { return delegate_; }
  void setDelegate(QelCircularLoggerDelegate* delegate) { delegate_ = delegate; }

  // Read-only views for diagnostics and tests.
  std::int32_t countedSize() const { return currentSize; }
  std::int32_t sizeLimit() const { return logSize; }
  const std::vector<std::string>& fileNames() const { return _fileNames; }
  const platform::FolderWatch& folderWatch() const { return folderWatch_; }
  // Lines left out since the open file filled, not yet told in a file.
  std::int64_t linesLeftOut() const { return leftOut_; }

 private:
  using FolderEntry = platform::FolderEntry;
  // While one lives, the writer's reports go to the system log together (a new file's few lines in one
  // write to standard error).
  class Reporting;
  template <class... Args>
  void report(platform::FormatString<Args...> format, const Args&... args) {
    if (report_ != nullptr) {
      report_->print(format, args...);
    } else {
      platform::SystemLog::print(format, args...);
    }
  }
  std::string_view namePrefix() const;
  // Whether the open file was deleted or moved away (or its folder with it), from what the watch says.
  bool fileLostItsName() const;
  // The regular files under the prefix, sorted by name; absent when the folder cannot be read.
  std::optional<std::vector<FolderEntry>> folderEntries() { return folderWatch_.entries(); }
  // The entry of that name in `entries` (sorted by name), or none.
  static const FolderEntry* entryNamed(const std::vector<FolderEntry>& entries, const std::string& name);
  void refreshFileNames(const std::vector<FolderEntry>& present);
  bool carryOnInMostRecentFile(std::int32_t lineLength);
  // Opens `name` in the folder for appending (no file open when it cannot be) and counts from its length.
  void openToAppend(const std::string& name);
  void countFrom(std::int64_t size);
  // The count of the open file, and where its real length is read again.
  void setCount(std::int64_t units);
  // Adds to the count what other processes appended to the open file since its length was last read.
  void countOthersLines();
  // Whether a new file now would get the name of the open one.
  bool inTheOpenFilesSecond() const;
  void leaveOut();
  // Writes a line into the open file while the lock is held.
  void writeUnderLock(platform::LineBuffer& line);
  // The line that says how many lines were left out, before the first line of the next file.
  void tellLinesLeftOut();

  std::int32_t logNum;
  std::int32_t logSize;
  std::int32_t currentSize = 0;
  std::string logNameFormat_;
  std::string logPath_;
  std::shared_ptr<QelFileHandleLogWriter> fileHandle_;
  platform::TimedLock lockLogger_;
  QelCircularLoggerDelegate* delegate_ = nullptr;  // not owned
  std::vector<std::string> _fileNames;             // oldest first; the last one is the file being written
  FileChoice fileChoice_;
  std::string openName_;  // the name under which the open file was opened
  // Other processes may append to the open file (its name made by them too, in the same second, or the
  // newest file that hosts share): its real length is read again when the count reaches `lengthCheckAt_`,
  // and what it holds beyond `expectedLength_` (its length then, plus the bytes of our own lines since) is
  // theirs.
  std::int64_t lengthCheckAt_ = 0;
  std::int64_t expectedLength_ = 0;
  std::int64_t leftOut_ = 0;
  platform::SystemLog::Lines* report_ = nullptr;  // while a Reporting lives
  // Where the list stands against the folder: the watch's count of others' changes when it was last made
  // from the folder, and whether the writer's own work has left it apart from the folder since.
  std::uint64_t listedAt_ = 0;
  bool listOutOfDate_ = true;
  platform::FolderWatch folderWatch_;
};
