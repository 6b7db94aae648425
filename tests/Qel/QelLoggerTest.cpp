// The logger: pipeline, level threshold from the user defaults, shared logger, factories, and the logger as
// another logger's writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/ProcessInfo.h"
#include "Qel/QelFileHandleLogWriter.h"
#include "Qel/QelLogLevelFilter.h"
#include "Qel/QelLogNoFilter.h"
#include "Qel/QelLogStandardFormatter.h"
#include "Qel/QelLogger.h"
#include "tests/support/RecordingLogWriter.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/TextShape.h"
#include "tests/support/UserDefaultsFile.h"

namespace {

using kavex::test::RecordedLine;
using kavex::test::RecordingFormatter;
using kavex::test::RecordingLogWriter;
using kavex::test::setLogLevelThreshold;

// What the process writes to standard output while it lives.
class StandardOutputCapture {
 public:
  StandardOutputCapture() {
    // Text still in the stdio buffer belongs to the time before the capture and would otherwise be
    // flushed into it.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    char path[] = "/tmp/kavex-stdout-XXXXXX";
    // mkstemp fills in the X's in place, hence the writable array. The file loses its name right
    // away and lives on through its descriptors, so nothing is left in /tmp even if the test dies.
    capture_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(capture_, STDOUT_FILENO);
  }
  ~StandardOutputCapture() {
    // Flushes while standard output still leads to the capture file, so that late text does not
    // spill into the real output after the switch back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(capture_);
  }
  // Reads what has reached the descriptor so far and does not flush stdio, so a line that a writer
  // left in a buffer would be missing here.
  std::string text() const {
    std::string contents;
    char buffer[4096];
    for (off_t offset = 0;;) {
      // pread leaves the file offset alone. Standard output shares that offset through dup2, so
      // moving it would make later writes land in the wrong place.
      const ssize_t got = ::pread(capture_, buffer, sizeof buffer, offset);
      if (got <= 0) return contents;
      contents.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
  }

 private:
  int saved_;
  int capture_;
};

// Members are initialised in the order they are declared, and the logger is built from the other
// two, so it has to stay last. The absent filter lets the logger install its default.
struct Recorded {
  std::shared_ptr<RecordingLogWriter> writer = std::make_shared<RecordingLogWriter>();
  std::shared_ptr<RecordingFormatter> formatter = std::make_shared<RecordingFormatter>();
  std::shared_ptr<QelLogger> logger = QelLogger::loggerWithWriter(writer, formatter, nullptr);
};

// Turns every line away but keeps what it was shown, so a test can tell a line stopped here from
// one that never got this far.
class RefusingFilter : public QelLogFilter {
 public:
  bool filterAllowsMessage(std::string_view message, QelLogLevel level) override {
    seen.push_back({std::string(message), level});
    return false;
  }
  std::vector<RecordedLine> seen;
};

TEST(QelLoggerTest, ThresholdTableIsReadAfreshOnEveryCall) {
  struct Row {
    std::optional<std::string> threshold;
    bool trace, debug, info, error;  // Assert is never gated
  };
  // Applied one after the other in this process: each row is a change made while the logger runs.
  const Row rows[] = {
      {std::nullopt, true, true, true, true}, {"-1", true, true, true, true},
      {"0", true, true, true, true},          {"1", false, true, true, true},
      {"2", false, false, true, true},        {"3", false, false, false, true},
      {"4", false, false, false, false},      {"7", false, false, false, false},
      {"abc", true, true, true, true},        {"", true, true, true, true},
      {"4", false, false, false, false},      {std::nullopt, true, true, true, true},  // removed again
  };
  Recorded recorded;
  // A logFunc call of a named level passes only above the threshold: at "2", Trace (1) and Debug
  // (2) stop while Info (3) gets through. Row order matters as well: "abc" after "7" shows that an
  // unreadable value opens the logger again instead of keeping the old threshold, and the last row
  // shows the same for a removed one.
  for (const Row& row : rows) {
    setLogLevelThreshold(row.threshold);
    const std::string label = row.threshold.value_or("(not set)");
    recorded.writer->lines.clear();
    recorded.logger->logFuncTrace("f", "trace");
    recorded.logger->logFuncDebug("f", "debug");
    recorded.logger->logFuncInfo("f", "info");
    recorded.logger->logFuncError("f", "error");
    recorded.logger->logFuncAssert("f", "assert");
    std::vector<RecordedLine> expected;
    if (row.trace) expected.push_back({"trace", QelLogLevelTrace});
    if (row.debug) expected.push_back({"debug", QelLogLevelDebug});
    if (row.info) expected.push_back({"info", QelLogLevelInfo});
    if (row.error) expected.push_back({"error", QelLogLevelError});
    expected.push_back({"assert", QelLogLevelAssert});
    EXPECT_EQ(recorded.writer->lines, expected) << "threshold " << label;

    // The operations without a function name, and logFunc, never consult the threshold.
    recorded.writer->lines.clear();
    recorded.logger->logDebug("d");
    recorded.logger->logInfo("i");
    recorded.logger->logError("e");
    recorded.logger->logAssert("a");
    recorded.logger->logFunc("f", "t", {}, QelLogLevelTrace);
    EXPECT_EQ(recorded.writer->lines,
              (std::vector<RecordedLine>{{"d", 2}, {"i", 3}, {"e", 4}, {"a", 5}, {"t", 1}}))
        << "threshold " << label;
  }
  // The threshold lives in the user defaults, outside the logger, so it would outlast this test
  // and silence lines in others.
  setLogLevelThreshold(std::nullopt);
}

TEST(QelLoggerTest, IsLogLevelAllowedComparesWithTheThreshold) {
  Recorded recorded;
  setLogLevelThreshold("3");
  // Here equality passes, unlike in the logFunc calls of the table above: 3 is allowed at
  // threshold 3.
  EXPECT_FALSE(recorded.logger->isLogLevelAllowed(2));
  EXPECT_TRUE(recorded.logger->isLogLevelAllowed(3));
  // The extremes would overflow if the comparison were done by subtraction.
  EXPECT_TRUE(recorded.logger->isLogLevelAllowed(INT64_MAX));
  EXPECT_FALSE(recorded.logger->isLogLevelAllowed(INT64_MIN));
  // This value does not fit in 32 bits, so the neighbours on either side are told apart only if
  // the setting is read and compared in 64.
  setLogLevelThreshold("-9000000000");
  EXPECT_TRUE(recorded.logger->isLogLevelAllowed(-8999999999));
  EXPECT_FALSE(recorded.logger->isLogLevelAllowed(-9000000001));
  setLogLevelThreshold(std::nullopt);
  // A missing threshold counts as 0, which is why 0 passes and -1 does not.
  EXPECT_TRUE(recorded.logger->isLogLevelAllowed(0));
  EXPECT_FALSE(recorded.logger->isLogLevelAllowed(-1));
}

TEST(QelLoggerTest, StoppedLineIsNeverFormatted) {
  Recorded recorded;
  setLogLevelThreshold("4");
  recorded.logger->logFuncError("f", "%@", std::string("x"));
  // An empty formatter record shows that the threshold is checked before any formatting, so a
  // stopped line costs no text building.
  EXPECT_TRUE(recorded.formatter->calls.empty());
  EXPECT_TRUE(recorded.writer->lines.empty());
  setLogLevelThreshold(std::nullopt);
}

TEST(QelLoggerTest, PipelineHandsFunctionNameFormatAndLevelOn) {
  Recorded recorded;
  recorded.logger->logFuncInfo("+[PimCommonServices getMacOSXVersion]", "version %@ (%d)", std::string("6.1"),
                               6);
  // A null name reaches the formatter as an absent one, not as an empty string.
  recorded.logger->logFuncError(nullptr, "no name");
  // Levels beyond the named ones are handed through unchanged; logFunc takes its arguments as a
  // ready list.
  recorded.logger->logFunc("f", "level %d", std::vector<platform::FormatArgument>{42}, 42);
  ASSERT_EQ(recorded.formatter->calls.size(), 3U);
  EXPECT_EQ(recorded.formatter->calls[0].func, "+[PimCommonServices getMacOSXVersion]");
  EXPECT_EQ(recorded.formatter->calls[0].level, QelLogLevelInfo);
  EXPECT_EQ(recorded.formatter->calls[1].func, std::nullopt);
  EXPECT_EQ(recorded.writer->lines,
            (std::vector<RecordedLine>{{"version 6.1 (6)", 3}, {"no name", 4}, {"level 42", 42}}));
}

TEST(QelLoggerTest, FunctionNameThatIsNotUtf8IsAbsent) {
  Recorded recorded;
  // A sequence broken by ASCII, two impossible bytes, a surrogate and an overlong form: in each
  // case the whole name is dropped, not repaired, even where most of it is readable.
  const char* names[] = {"bad\xC3(", "\xFF\xFE", "\xED\xA0\x80surrogate", "\xC0\x80overlong"};
  for (const char* name : names) recorded.logger->logFuncInfo(name, "m");
  recorded.logger->logFuncInfo("caf\xC3\xA9", "m");
  ASSERT_EQ(recorded.formatter->calls.size(), 5U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recorded.formatter->calls[i].func, std::nullopt) << i;
  EXPECT_EQ(recorded.formatter->calls[4].func, "caf\xC3\xA9");
  EXPECT_EQ(recorded.writer->lines.size(), 5U);  // the lines themselves are still written

  // The same through the real formatter, where an absent name is written as "(no func)".
  auto writer = std::make_shared<RecordingLogWriter>();
  const auto standard =
      QelLogger::loggerWithWriter(writer, std::make_shared<QelLogStandardFormatter>(), nullptr);
  standard->logFuncInfo("bad\xC3(", "m");
  ASSERT_EQ(writer->lines.size(), 1U);
  EXPECT_NE(writer->lines[0].text.find("] [lvl=3] (no func) m"), std::string::npos) << writer->lines[0].text;
}

TEST(QelLoggerTest, MismatchedFormatDropsTheLineWithoutMessage) {
  Recorded recorded;
  kavex::test::StandardErrorCapture capture;
  // runtimeFormat postpones the check of format against arguments to the call; a literal with this
  // mismatch would not compile. The first call gives text to %d, the second has one argument for
  // two places.
  recorded.logger->logFuncInfo("f", platform::runtimeFormat("%d"), std::string("text"));
  recorded.logger->logInfo(platform::runtimeFormat("%@ %@"), std::string("one"));
  EXPECT_TRUE(recorded.writer->lines.empty());
  EXPECT_EQ(capture.text(), "");
}

TEST(QelLoggerTest, FilterSeesTheFinishedLineAndCanStopIt) {
  auto writer = std::make_shared<RecordingLogWriter>();
  auto filter = std::make_shared<RefusingFilter>();
  const auto logger = QelLogger::loggerWithWriter(writer, nullptr, filter);
  logger->logFuncError("f", "a %@ c", std::string("b"));
  // The placeholder is already filled in, so the filter judges the text that would be written and
  // not the format.
  EXPECT_EQ(filter->seen, (std::vector<RecordedLine>{{"a b c", 4}}));
  EXPECT_TRUE(writer->lines.empty());
}

TEST(QelLoggerTest, LoggerAsWriterFormatsAgainWithoutFunctionNameOrThreshold) {
  auto innerWriter = std::make_shared<RecordingLogWriter>();
  auto innerFormatter = std::make_shared<RecordingFormatter>();
  const auto inner = QelLogger::loggerWithWriter(innerWriter, innerFormatter, nullptr);
  const auto outer = QelLogger::loggerWithWriter(inner, std::make_shared<QelLogStandardFormatter>(), nullptr);

  const struct {
    QelLogLevel level;
    bool passes;
  } levels[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}, {5, true}, {6, false}, {-1, false}};
  // As a writer, the logger accepts levels 2 to 5, Debug to Assert. Trace (1) is dropped here
  // although logFunc would pass it on.
  for (const auto& row : levels) {
    innerWriter->lines.clear();
    innerFormatter->calls.clear();
    // The percent signs must come out unchanged: a finished line is data for the inner logger and
    // is never read as a format again.
    inner->logMessage("line with 100% and %@ inside", row.level);
    if (!row.passes) {
      EXPECT_TRUE(innerWriter->lines.empty()) << "level " << row.level;
      continue;
    }
    EXPECT_EQ(innerWriter->lines, (std::vector<RecordedLine>{{"line with 100% and %@ inside", row.level}}));
    ASSERT_EQ(innerFormatter->calls.size(), 1U);
    EXPECT_EQ(innerFormatter->calls[0].func, std::nullopt);
  }

  // Through the outer logger: its own line, then formatted once more by the inner formatter.
  innerWriter->lines.clear();
  setLogLevelThreshold("3");  // no effect on the inner logger's pass
  // Of the three calls one line survives. Error (4) is above 3 and goes through both loggers, the
  // first Trace stops at the outer threshold, and the second skips that threshold but falls to the
  // inner level range.
  outer->logFuncError("outerFunc", "boom");
  outer->logFuncTrace("outerFunc", "stopped by the outer threshold");
  outer->logFunc("outerFunc", "trace", {}, QelLogLevelTrace);  // reaches the inner logger, which drops it
  ASSERT_EQ(innerWriter->lines.size(), 1U);
  EXPECT_TRUE(kavex::test::endsWith(innerWriter->lines[0].text, "] [lvl=4] outerFunc boom"))
      << innerWriter->lines[0].text;
  setLogLevelThreshold(std::nullopt);

  // The flush travels from the outer logger through the inner one to its writer. A count of
  // exactly 1 also shows that the lines logged before caused no flush.
  outer->flush();
  EXPECT_EQ(innerWriter->flushes, 1);

  // With a standard formatter inside, the second pass shows in the line: no function name there.
  auto writer = std::make_shared<RecordingLogWriter>();
  const auto standardInner =
      QelLogger::loggerWithWriter(writer, std::make_shared<QelLogStandardFormatter>(), nullptr);
  standardInner->logMessage("finished", QelLogLevelInfo);
  ASSERT_EQ(writer->lines.size(), 1U);
  EXPECT_TRUE(kavex::test::endsWith(writer->lines[0].text, "] [lvl=3] (no func) finished"))
      << writer->lines[0].text;
}

TEST(QelLoggerTest, NewestLoggerIsSharedAndAnyDestructionClearsIt) {
  // Holds only if no logger from an earlier test is still alive and registered.
  EXPECT_EQ(QelLogger::sharedLogger(), nullptr);
  auto older = QelLogger::logger();
  EXPECT_EQ(QelLogger::sharedLogger(), older.get());
  // Built without a factory, yet it becomes the shared one, so registering is part of
  // construction.
  auto newer = std::make_shared<QelLogger>();
  EXPECT_EQ(QelLogger::sharedLogger(), newer.get());
  older.reset();
  // The older logger was no longer the shared one, and its end still clears the pointer. The newer
  // logger lives on and works, but sharedLogger no longer leads to it.
  EXPECT_EQ(QelLogger::sharedLogger(), nullptr);
  ASSERT_NE(newer, nullptr);
  {
    StandardOutputCapture capture;
    newer->logAssert("still usable");
    EXPECT_EQ(capture.text(), "still usable\n");
  }
  auto third = QelLogger::loggerWithWriter(nullptr, nullptr, nullptr);
  EXPECT_EQ(QelLogger::sharedLogger(), third.get());
  third.reset();
  EXPECT_EQ(QelLogger::sharedLogger(), nullptr);
}

// Adds nothing but the inherited constructors; it exists to give the factories a type other than
// the base to build.
class DerivedLogger : public QelLogger {
 public:
  using QelLogger::QelLogger;
};

TEST(QelLoggerTest, FactoriesConstructTheClassTheyAreCalledOn) {
  // The declared type is part of the test: a factory that always built the base class would not
  // compile here.
  const std::shared_ptr<DerivedLogger> plain = QelLogger::logger<DerivedLogger>();
  EXPECT_EQ(QelLogger::sharedLogger(), plain.get());
  const std::shared_ptr<DerivedLogger> standard = QelLogger::standardLogger<DerivedLogger>();
  EXPECT_EQ(QelLogger::sharedLogger(), standard.get());
  EXPECT_NE(std::dynamic_pointer_cast<QelLogStandardFormatter>(standard->formatter()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<QelLogLevelFilter>(standard->filter()), nullptr);
  const auto out = std::dynamic_pointer_cast<QelFileHandleLogWriter>(standard->writer());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->fileDescriptor(), STDOUT_FILENO);
  // The logger is a temporary and gone after this statement; err shares ownership of the writer,
  // which therefore outlives it.
  const auto err =
      std::dynamic_pointer_cast<QelFileHandleLogWriter>(QelLogger::standardLoggerWithStderr()->writer());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->fileDescriptor(), STDERR_FILENO);
}

TEST(QelLoggerTest, SettersInstallDefaultsForAbsentAndKeepTheSameObject) {
  auto writer = std::make_shared<RecordingLogWriter>();
  const auto logger = QelLogger::loggerWithWriter(writer, nullptr, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<QelLogBasicFormatter>(logger->formatter()), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<QelLogStandardFormatter>(logger->formatter()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<QelLogNoFilter>(logger->filter()), nullptr);
  EXPECT_EQ(logger->writer(), writer);
  // Setting the writer that is already installed must neither lose it nor hold it twice, which the
  // use count below confirms.
  logger->setWriter(writer);
  EXPECT_EQ(logger->writer(), writer);
  EXPECT_EQ(writer.use_count(), 2);  // shared by the test and the logger, no more
  logger->setWriter(nullptr);
  // Passing null releases the old writer at once and puts one for standard output in its place, so
  // the logger is never without a writer.
  EXPECT_EQ(writer.use_count(), 1);
  const auto out = std::dynamic_pointer_cast<QelFileHandleLogWriter>(logger->writer());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->fileDescriptor(), STDOUT_FILENO);
  // Keeps the old filter alive. Were it destroyed, the new default could be allocated at the same
  // address and the comparison below would mean nothing.
  const auto filter = logger->filter();
  logger->setFilter(nullptr);
  EXPECT_NE(logger->filter(), nullptr);
  EXPECT_NE(logger->filter(), filter);
}

TEST(QelLoggerTest, LoggerWithNothingWritesTheMessageAloneToStandardOutput) {
  StandardOutputCapture capture;
  const auto logger = std::make_shared<QelLogger>();
  logger->logFuncInfo("someFunction", "hello %@ %d%%", std::string("world"), 5);
  logger->logError("second");
  // Neither the function name nor the level appears, because the default formatter passes the
  // message alone; "%d%%" with 5 becomes "5%".
  EXPECT_EQ(capture.text(), "hello world 5%\nsecond\n");
}

TEST(QelLoggerTest, StandardLoggerWithStderrWritesTheStandardLine) {
  kavex::test::StandardErrorCapture capture;
  const auto logger = QelLogger::standardLoggerWithStderr();
  logger->logFuncError("failingFunction", "it failed");
  // The timestamp, process and thread vary from run to run, so only the shape of the beginning and
  // the exact end are compared.
  EXPECT_TRUE(kavex::test::startsWithTimestamp(capture.text()) &&
              kavex::test::endsWith(capture.text(), "] [lvl=4] failingFunction it failed\n"))
      << capture.text();
}

TEST(QelLoggerTest, StandardLoggerWithPathOpensTheFileOrLeavesEverythingAsItWas) {
  const std::string directory = kavex::test::makeScratchDirectory("withPath");
  const auto existing = QelLogger::logger();
  // The failure has to show before a logger is constructed: construction would replace the shared
  // logger, and destroying the half-made one would clear it.
  const auto missing = QelLogger::standardLoggerWithPath(directory + "/no/such/folder/app.log");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(QelLogger::sharedLogger(), existing.get());
  // Missing folders are not created on the way either.
  EXPECT_EQ(platform::itemKind(directory + "/no"), platform::ItemKind::None);

  // The mask makes the mode predictable: a file asked for with 0666 under 027 ends up as 0640. The
  // old mask returns directly after the file is opened.
  const mode_t previous = ::umask(027);
  const auto logger = QelLogger::standardLoggerWithPath(directory + "/app.log");
  ::umask(previous);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(QelLogger::sharedLogger(), logger.get());
  logger->logFuncInfo("f", "into the file");
  struct stat status {};
  ASSERT_EQ(::stat((directory + "/app.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640U);
  // The logger is still alive and was not flushed, so the line must be in the file as soon as the
  // log call returns.
  const auto contents = platform::readFileBounded(directory + "/app.log", 4096);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(kavex::test::startsWithTimestamp(*contents) &&
              kavex::test::endsWith(*contents, "] [lvl=3] f into the file\n"))
      << *contents;
}

TEST(QelLoggerTest, StandardFormatterLineShape) {
  QelLogStandardFormatter formatter;
  // The argument itself contains a placeholder, which must reach the line as it is and not be
  // expanded a second time.
  const std::string text = "a%@b";
  const platform::FormatArgument arguments[] = {platform::FormatArgument(text)};
  const auto line = formatter.stringForFunc("-[Thing doIt:]", "msg %@", arguments, QelLogLevelInfo);
  ASSERT_TRUE(line);
  char thread[32];
  std::snprintf(thread, sizeof thread, "%p",
                platform::threadIdentity());  // the C library's "0x" and lower case
  ASSERT_TRUE(kavex::test::startsWithTimestamp(*line)) << *line;
  // The timestamp has a fixed width, so cutting it off leaves text that can be compared exactly.
  EXPECT_EQ(line->substr(kavex::test::kTimestampShape.size()), " " + platform::processName() + "[" +
                                                                   std::to_string(getpid()) + "/" + thread +
                                                                   "] [lvl=3] -[Thing doIt:] msg a%@b");

  // The offset found in the first line fits this one too, because timestamp, process and thread
  // take up the same width in both.
  EXPECT_EQ(formatter.stringForFunc(std::nullopt, "x", {}, 42)->substr(line->find(" [lvl=")),
            " [lvl=42] (no func) x");
  // Called directly with text for %d, the formatter still answers with a line and puts "(null)" in
  // place of the message.
  EXPECT_EQ(formatter.stringForFunc("f", "%d", arguments, 4)->substr(line->find(" [lvl=")),
            " [lvl=4] f (null)");
}

}  // namespace
