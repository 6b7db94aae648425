// The ready-made writers and filters: the file writer (append, mode, close-on-exec, failed writes) and the
// list writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Qel/QelArrayCompositeLogWriter.h"
#include "Qel/QelFileHandleLogWriter.h"
#include "Qel/QelLogLevelFilter.h"
#include "Qel/QelLogNoFilter.h"
#include "Qel/QelLogger.h"
#include "tests/support/RecordingLogWriter.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::RecordedLine;
using kavex::test::RecordingLogWriter;

std::string contentsOf(const std::string& path) {
  return platform::readFileBounded(path, 1 << 20).value_or("<none>");
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class QelWritersTest : public testing::Test {
 protected:
  // The running test's name goes into the scratch directory because several tests use the same
  // file name, app.log.
  void SetUp() override {
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(QelWritersTest, FileWriterAppendsToAnExistingFile) {
  // The result converts to false on success, so the test goes on only once the 13 bytes of earlier
  // content are in place.
  ASSERT_FALSE(platform::writeFileAtomically(at("app.log"), "earlier line\n"));
  {
    const auto writer = QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("app.log"), 0644);
    ASSERT_NE(writer, nullptr);
    writer->logMessage("first", QelLogLevelInfo);
    // The line mixes two-byte and four-byte UTF-8 characters with a percent sign, and 99 lies
    // outside the levels 0 to 5; the text must still arrive byte for byte.
    writer->logMessage("caf\xC3\xA9 \xF0\x9F\x98\x80 100%", 99);
    writer->flush();
    // The end offset counts bytes, not characters: 13 for the earlier line, 6 for "first" and its
    // line feed, and 16 for the last line (5 for the accented word, 4 for the emoji, 4 for "100%",
    // 2 spaces and the line feed), 35 in all.
    EXPECT_EQ(writer->seekToEndOfFile(), 13 + 6 + 16);
  }
  EXPECT_EQ(contentsOf(at("app.log")), "earlier line\nfirst\ncaf\xC3\xA9 \xF0\x9F\x98\x80 100%\n");
}

TEST_F(QelWritersTest, NewFileGetsTheModeLessTheUmask) {
  // Each expected mode is mode & ~umask; for example 0666 with umask 027 loses group write and all
  // access for others, which leaves 0640.
  const struct {
    mode_t mode, umask, expected;
  } cases[] = {{0644, 022, 0644}, {0666, 027, 0640}, {0600, 0, 0600}, {0777, 077, 0700}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = at("mode" + std::to_string(n++) + ".log");
    // The umask belongs to the whole process, so it is put back right after the open, before an
    // assertion can leave the test early.
    const mode_t previous = ::umask(c.umask);
    const auto writer = QelFileHandleLogWriter::fileHandleForLoggingAtPath(path, c.mode);
    ::umask(previous);
    ASSERT_NE(writer, nullptr);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.expected) << path;
  }
  // An existing file keeps its own mode.
  ::chmod(at("mode0.log").c_str(), 0604);
  // 0600 differs from the 0604 set just before, so a writer that applied its mode argument to an
  // existing file would show up in the check below.
  ASSERT_NE(QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("mode0.log"), 0600), nullptr);
  struct stat status {};
  ::stat(at("mode0.log").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0604U);
}

TEST_F(QelWritersTest, DescriptorIsCloseOnExecAndClosedWithTheWriter) {
  auto writer = QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("app.log"), 0644);
  ASSERT_NE(writer, nullptr);
  // The number is kept because the writer is gone by the last check. F_GETFD on a closed
  // descriptor gives -1, which holds only as long as nothing opened in between takes the same
  // number.
  const int fd = writer->fileDescriptor();
  const int flags = ::fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_APPEND, 0);
  writer.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // The writers on standard output and standard error leave their descriptors open.
  QelFileHandleLogWriter::standardOutput().reset();
  QelFileHandleLogWriter::standardError().reset();
  EXPECT_GE(::fcntl(STDOUT_FILENO, F_GETFD), 0);
  EXPECT_GE(::fcntl(STDERR_FILENO, F_GETFD), 0);
}

TEST_F(QelWritersTest, PathThatCannotBeOpenedGivesAbsent) {
  // Four ways to fail: no path at all, a parent folder that does not exist and is not created, a
  // folder in place of a file, and an empty path.
  EXPECT_EQ(QelFileHandleLogWriter::fileHandleForLoggingAtPath(std::nullopt, 0644), nullptr);
  EXPECT_EQ(QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("missing/app.log"), 0644), nullptr);
  EXPECT_EQ(QelFileHandleLogWriter::fileHandleForLoggingAtPath(dir_, 0644), nullptr);
  EXPECT_EQ(QelFileHandleLogWriter::fileHandleForLoggingAtPath("", 0644), nullptr);
}

// Opening never waits on a FIFO that has no reader; a log file of the rotating writer must also be a regular
// file once opened, so a FIFO with a reader, a folder or a device is refused.
TEST_F(QelWritersTest, OpeningNeverWaitsAndALogFileMustBeRegular) {
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The open runs on a second thread, so one that blocks runs into the ten-second limit below
  // instead of hanging the whole test.
  auto opened = std::async(std::launch::async,
                           [&] { return QelFileHandleLogWriter::fileHandleForLoggingAtPath(fifo, 0644); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "open waited for a reader";
    // Opening the read end releases an open that is stuck waiting for a reader. It has to come
    // before the wait, which would otherwise never return.
    const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go
    opened.wait();
    ::close(readEnd);
  } else {
    EXPECT_EQ(opened.get(), nullptr);
  }

  // O_NONBLOCK lets this open return although no writer exists yet. The read end stays open
  // through the next checks, so a refusal there cannot come from a missing reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(QelFileHandleLogWriter::regularFileForLoggingAtPath(fifo, 0644), nullptr);
  const auto anyFile = QelFileHandleLogWriter::fileHandleForLoggingAtPath(fifo, 0644);
  ASSERT_NE(anyFile,
            nullptr);  // a writer on any file still writes to a FIFO that is read, and blocks as before
  // With O_NONBLOCK left on, a write to a full pipe would fail with EAGAIN instead of waiting for
  // the reader.
  EXPECT_EQ(::fcntl(anyFile->fileDescriptor(), F_GETFL) & O_NONBLOCK, 0);
  ::close(reader);
  EXPECT_EQ(QelFileHandleLogWriter::regularFileForLoggingAtPath(dir_, 0644), nullptr);
  // The null device can be opened for writing without error, so only a check of the file type can
  // refuse it.
  EXPECT_EQ(QelFileHandleLogWriter::regularFileForLoggingAtPath("/dev/null", 0644), nullptr);
  EXPECT_NE(QelFileHandleLogWriter::regularFileForLoggingAtPath(at("new.log"), 0644), nullptr);
}

TEST_F(QelWritersTest, FailedWriteIsReportedAndTheWriterGoesOn) {
  // Opening /dev/full succeeds, but each write to it fails with ENOSPC, which gives a repeatable
  // full disk.
  const auto writer = QelFileHandleLogWriter::fileHandleForLoggingAtPath("/dev/full", 0644);
  ASSERT_NE(writer, nullptr);
  kavex::test::StandardErrorCapture capture;
  // The quotes, the percent sign and "%@" must come back unchanged in the report, which shows that
  // the line is not taken as a format string.
  writer->logMessage("first \"quoted\" 100% %@", QelLogLevelInfo);
  writer->logMessage("second", QelLogLevelError);
  const std::string text = capture.text();
  // The reported line includes its own line feed, so the closing quote stands at the start of the
  // next line.
  EXPECT_NE(
      text.find(
          "] Unable to write log line \"first \"quoted\" 100% %@\n\" due to \"No space left on device\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("] Unable to write log line \"second\n\" due to \"No space left on device\"\n"),
            std::string::npos)
      << text;
}

TEST_F(QelWritersTest, WriteOnAClosedDescriptorIsReported) {
  const auto writer = QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("app.log"), 0644);
  ASSERT_NE(writer, nullptr);
  // Only the descriptor goes away here; the writer object lives on, so a later write meets EBADF
  // and the seek gives an empty optional rather than an offset.
  writer->closeFile();
  kavex::test::StandardErrorCapture capture;
  writer->logMessage("after close", QelLogLevelInfo);
  EXPECT_NE(capture.text().find("Unable to write log line \"after close\n\" due to \"Bad file descriptor\""),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(writer->seekToEndOfFile(), std::nullopt);
}

struct CutShortCase {
  bool ownsDescriptor;
  const char* expected;
};

// A file that may grow only to 16 bytes, in a child so the limit ends with it. The line that the limit cuts
// short is reported, and the next line does not join its fragment: a descriptor of the writer's own gets the
// fragment taken back, one it was handed gets a line feed first.
TEST_F(QelWritersTest, LineCutShortByTheFileSizeLimitLeavesTheNextLineOnALineOfItsOwn) {
  // "fits" and its line feed take 5 of the 16 bytes, leaving 11 for "this one is". An owned file
  // is cut back to 5 bytes before "after" is written; a handed one keeps the fragment and gets a
  // line feed after it.
  const CutShortCase cases[] = {{true, "fits\nafter\n"}, {false, "fits\nthis one is\nafter\n"}};
  for (const CutShortCase& c : cases) {
    const std::string logPath = at(c.ownsDescriptor ? "owned.log" : "handed.log");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);  // not a file: the limit would cut the report short too
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(report[1], STDERR_FILENO);
      (void)::signal(SIGXFSZ, SIG_IGN);
      // Only the soft limit is lowered, so the child can raise it again before the third line.
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the child.
      rlimit limit{16, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      const auto writer = c.ownsDescriptor ? QelFileHandleLogWriter::fileHandleForLoggingAtPath(logPath, 0644)
                                           : std::make_shared<QelFileHandleLogWriter>(fd, false);
      // An assertion failing in the child would not reach the parent's test result, so the exit
      // status carries the failure.
      if (!writer) _exit(2);
      writer->logMessage("fits", QelLogLevelInfo);                  // 5 bytes
      writer->logMessage("this one is too long", QelLogLevelInfo);  // 11 of its 21 bytes fit
      limit.rlim_cur = RLIM_INFINITY;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      writer->logMessage("after", QelLogLevelInfo);
      // _exit skips the exit handlers and buffered output copied from the parent, and keeps the
      // child from running on into the rest of the test.
      _exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    // Reading ends once no write end is left, hence the parent closes its own copy first. Draining
    // the pipe before waitpid keeps the child from blocking on a full pipe.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Exactly one report means that the lines before and after the cut one were written without an
    // error.
    EXPECT_EQ(occurrences(text, "Unable to write log line"), 1U) << text;
    EXPECT_NE(text.find("Unable to write log line \"this one is too long\n\" due to \"File too large\""),
              std::string::npos)
        << text;
    EXPECT_EQ(contentsOf(logPath), c.expected) << (c.ownsDescriptor ? "owned" : "handed");
  }
}

TEST_F(QelWritersTest, ListWriterWritesToEveryWriterInOrderAndSkipsOtherElements) {
  const auto first = QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("first.log"), 0644);
  const auto second = QelFileHandleLogWriter::fileHandleForLoggingAtPath(at("second.log"), 0644);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The string stands between the two writers to show that skipping an element does not end the
  // walk through the list.
  QelArrayCompositeLogWriter list({first, std::string("just a text"), second});
  list.logMessage("one", QelLogLevelInfo);
  list.logMessage("two", QelLogLevelError);
  list.flush();
  EXPECT_EQ(contentsOf(at("first.log")), "one\ntwo\n");
  EXPECT_EQ(contentsOf(at("second.log")), "one\ntwo\n");
}

// Records into one journal shared by several writers, to show the order in which they were called.
class JournalWriter : public QelLogWriter {
 public:
  // The journal is held by reference, so it must outlive each writer that shares it.
  JournalWriter(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}
  // An entry reads name:message:level with the level as a number, so Info gives "a:m:3" and Trace
  // gives "a:t:1".
  void logMessage(std::string_view message, QelLogLevel level) override {
    journal_.push_back(name_ + ":" + std::string(message) + ":" + std::to_string(level));
  }
  void flush() override { journal_.push_back(name_ + ":flush"); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
};

TEST_F(QelWritersTest, ListWriterHoldsListsLoggersAndAnything) {
  std::vector<std::string> journal;
  auto a = std::make_shared<JournalWriter>("a", journal);
  auto b = std::make_shared<JournalWriter>("b", journal);
  auto c = std::make_shared<JournalWriter>("c", journal);
  // The writer b can be reached only through this inner list, and the 42 beside it must be skipped
  // there as well.
  auto nested =
      std::make_shared<QelArrayCompositeLogWriter>(std::vector<QelArrayCompositeLogWriter::Element>{b, 42});
  // The writer c is not in the list itself, so its entries prove that the logger was called as an
  // element.
  auto logger = QelLogger::loggerWithWriter(c, nullptr, nullptr);
  auto unrelated = std::make_shared<std::vector<int>>(3, 1);
  // The empty pointer has the type of a writer but points to nothing, so the list must check for
  // null as well as for the type.
  QelArrayCompositeLogWriter list({a, unrelated, nested, std::shared_ptr<QelLogWriter>(), logger});
  list.logMessage("m", QelLogLevelInfo);
  list.logMessage("t", QelLogLevelTrace);  // the logger element drops Trace
  list.flush();
  // The first message reaches a, b and c in list order, the Trace one stops at the logger and so
  // misses c, and the flush reaches all three, through the inner list and the logger too.
  EXPECT_EQ(journal, (std::vector<std::string>{"a:m:3", "b:m:3", "c:m:3", "a:t:1", "b:t:1", "a:flush",
                                               "b:flush", "c:flush"}));
}

TEST(QelFiltersTest, BothFiltersLetEveryLevelThrough) {
  QelLogLevelFilter levelFilter;
  QelLogNoFilter noFilter;
  // The loop covers the levels 0 to 5, and the second filter gets an empty text to show that this
  // does not hold a line back either.
  for (QelLogLevel level = 0; level <= 5; ++level) {
    EXPECT_TRUE(levelFilter.filterAllowsMessage("line", level)) << level;
    EXPECT_TRUE(noFilter.filterAllowsMessage("", level)) << level;
  }
}

}  // namespace
