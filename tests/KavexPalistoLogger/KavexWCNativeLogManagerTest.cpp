#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "Qel/QelLogger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::readFile;
using testing::HasSubstr;

constexpr const char* kFormat = "EventEntryApp_%@_.log";
constexpr const char* kLateLogs = "KAVEX_TEST_LATE_LOGS";

// In the child that the late-line test starts: an exit handler registered before any of our statics is
// made, as a host's own handler would be, logs through the shared logger once those statics are destroyed.
[[gnu::constructor(101)]] void logLateWhenAsked() {
  if (std::getenv(kLateLogs) == nullptr) return;  // NOLINT(concurrency-mt-unsafe): before any thread
  std::atexit([] {
    if (QelLogger* logger = QelLogger::sharedLogger())
      logger->logFuncError("late", "%@", std::string("late line"));
  });
}

class KavexWCNativeLogManagerTest : public testing::Test {
 protected:
  void TearDown() override { KavexWCNativeLogManager::destroyLogger(); }
};

TEST_F(KavexWCNativeLogManagerTest, BuildsTheSharedFileLoggerOnceWithItsDirectory) {
  const std::string logs = kavex::test::makeScratchDirectory("manager") + "/a/b/Logs";
  KavexWCNativeLogManager::createLogger(logs, 1048576, 30, kFormat);
  QelLogger* logger = QelLogger::sharedLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(platform::itemKind(logs), platform::ItemKind::Directory);
  EXPECT_EQ(KavexWCNativeLogManager::logPath(), logs);
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey("QelVerboseLogging"), 1);
  const std::string saved = readFile(platform::UserDefaults::standard()->path());
  EXPECT_THAT(saved, HasSubstr("QelVerboseLogging=true"));

  KavexWCNativeLogManager::createLogger(logs + "/other", 10, 1, "Other_%@");
  EXPECT_EQ(QelLogger::sharedLogger(), logger);
  EXPECT_EQ(KavexWCNativeLogManager::logPath(), logs);
  EXPECT_EQ(platform::itemKind(logs + "/other"), platform::ItemKind::None);

  KavexWCNativeLogManager::destroyLogger();
  EXPECT_EQ(QelLogger::sharedLogger(), nullptr);
  EXPECT_EQ(KavexWCNativeLogManager::logPath(), std::nullopt);
  KavexWCNativeLogManager::createLogger(logs, 1048576, 30, kFormat);
  EXPECT_NE(QelLogger::sharedLogger(), nullptr);
}

TEST_F(KavexWCNativeLogManagerTest, PlainFileAtThePathIsUsedAsItIs) {
  const std::string path = kavex::test::makeScratchDirectory("manager-file") + "/Logs";
  std::ofstream(path) << "x";
  KavexWCNativeLogManager::createLogger(path, 1048576, 30, kFormat);
  ASSERT_NE(QelLogger::sharedLogger(), nullptr);
  QelLogger::sharedLogger()->logFuncInfo("f", "%@", std::string("lost"));
  EXPECT_EQ(readFile(path), "x");
}

TEST_F(KavexWCNativeLogManagerTest, DirectoryThatCannotBeCreatedIsReportedAndTheProcessGoesOn) {
  const std::string blocker = kavex::test::makeScratchDirectory("manager-blocked") + "/file";
  std::ofstream(blocker) << "x";
  kavex::test::StandardErrorCapture systemLog;
  KavexWCNativeLogManager::createLogger(blocker + "/Logs", 1048576, 30, kFormat);
  KavexWCNativeLogManager::createLogger(std::nullopt, 1048576, 30, kFormat);
  EXPECT_THAT(
      systemLog.text(),
      HasSubstr("*** Assertion failure in +[KavexWCNativeLogManager createLogger:sizeOfLogs:numOfLogs:"
                "nameFormat:], KavexWCNativeLogManager.cpp:"));
  EXPECT_THAT(systemLog.text(), HasSubstr("Not a directory"));
  EXPECT_EQ(QelLogger::sharedLogger(), nullptr);
}

// The file logger as the plug-in builds it: lines of the product's form, rotating at the size limit, never
// more than 30 files.
TEST_F(KavexWCNativeLogManagerTest, ProductLinesRotateAndNeverExceedThirtyFiles) {
  const std::string logs = kavex::test::makeScratchDirectory("manager-rotation");
  for (int day = 1; day <= 29; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "EventEntryApp_2014-03-%02d 14.05.09_.log", day);
    std::ofstream(logs + "/" + name) << "old\n";
  }
  KavexWCNativeLogManager::createLogger(logs, 200, 30, kFormat);
  QelLogger* logger = QelLogger::sharedLogger();
  ASSERT_NE(logger, nullptr);
  // About two lines fit a file, and four come each second: the others of that second are left out, and
  // the next file says how many.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  for (int line = 0; std::chrono::steady_clock::now() < deadline; ++line) {
    logger->logFuncInfo("+[KavexOrvEEPluginLogger printLogInfo:]", "%@", "line " + std::to_string(line));
    EXPECT_LE(platform::contentsOfDirectory(logs)->size(), 30u);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto names = platform::contentsOfDirectory(logs).value();
  std::sort(names.begin(), names.end());
  const auto firstNew = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return !name.starts_with("EventEntryApp_2014");
  });
  const auto oldLeft = firstNew - names.begin();
  ASSERT_GE(names.end() - firstNew, 2);
  ASSERT_LT(oldLeft, 29);
  // What is left of the old files is the newest of them: deletion went oldest first.
  for (std::ptrdiff_t i = 0; i < oldLeft; ++i) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "EventEntryApp_2014-03-%02d 14.05.09_.log",
                  static_cast<int>(30 - oldLeft + i));
    EXPECT_EQ(names[static_cast<std::size_t>(i)], expected);
  }

  const auto fileName =
      testing::MatchesRegex(R"(EventEntryApp_[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\.[0-9]{2}\.[0-9]{2}_\.log)");
  const auto line = testing::MatchesRegex(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )"
      R"((INFO  \+\[KavexOrvEEPluginLogger printLogInfo:\] line [0-9]+|)"
      R"(ERROR -\[KavexCyclicWriter logMessage:level:\] [0-9]+ lines were left out .*))");
  const std::string newest = names.back();
  ASSERT_THAT(newest, fileName);
  std::istringstream lines(readFile(logs + "/" + newest));
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) EXPECT_THAT(text, line);
  EXPECT_GT(count, 0);
}

// A line is built in a buffer on the stack with room for about 2 KiB and moves to the heap beyond: lines on
// both sides of that edge, with two-byte characters across it, reach the file whole, each with one line feed.
TEST_F(KavexWCNativeLogManagerTest, LinesOfAnyLengthReachTheFileWholeWithOneLineFeed) {
  const std::string logs = kavex::test::makeScratchDirectory("manager-lengths");
  KavexWCNativeLogManager::createLogger(logs, 1048576, 30, kFormat);
  QelLogger* logger = QelLogger::sharedLogger();
  ASSERT_NE(logger, nullptr);
  std::vector<std::string> expected;
  for (const std::size_t length : {0, 1, 1990, 2005, 2006, 2007, 2008, 2015, 2040, 5000, 100000}) {
    const std::string message = std::string(length / 2, 'a') + std::string(length - length / 2, 'b') +
                                (length % 3 == 0 ? "" : "\xC3\xA9");
    logger->logFuncInfo(QelFunctionName("+[KavexOrvEEPluginLogger printLogInfo:]"), "%@", message);
    expected.push_back("INFO  +[KavexOrvEEPluginLogger printLogInfo:] " + message);
    logger->logFuncError(std::string("caller").c_str(), "%@ %d", message, 7);
    expected.push_back("ERROR caller " + message + " 7");
  }
  const std::vector<std::string> names = platform::contentsOfDirectory(logs).value();
  ASSERT_EQ(names.size(), 1u);
  const std::string text = readFile(logs + "/" + names.front());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_GT(end - at, 24u) << lines.size();
    lines.push_back(text.substr(at + 24, end - at - 24));  // after the time stamp and its blank
  }
  EXPECT_EQ(lines, expected);
}

// Runs itself as a child with the late exit handler, which must still find the shared logger and its file.
TEST(KavexWCNativeLogManagerLateTest, LinesLoggedAtExitStillReachTheFile) {
  if (const char* logs = std::getenv(kLateLogs)) {  // NOLINT(concurrency-mt-unsafe)
    KavexWCNativeLogManager::createLogger(std::string(logs), 1048576, 30, kFormat);
    ASSERT_NE(QelLogger::sharedLogger(), nullptr);
    QelLogger::sharedLogger()->logFuncError("early", "%@", std::string("early line"));
    return;  // the exit handler writes when the program ends
  }
  const std::string logs = kavex::test::makeScratchDirectory("manager-late");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ::setenv(kLateLogs, logs.c_str(), 1);
  kavex::test::ChildProcess child({self, "--gtest_filter=KavexWCNativeLogManagerLateTest.*"});
  ::unsetenv(kLateLogs);
  ASSERT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << child.output() << child.errorOutput();
  std::string written;
  for (const std::string& name : platform::contentsOfDirectory(logs).value_or(std::vector<std::string>{}))
    written += readFile(logs + "/" + name);
  EXPECT_THAT(written, HasSubstr("early line"));
  EXPECT_THAT(written, HasSubstr("late line"));
}

}  // namespace
