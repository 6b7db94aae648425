// The plug-in's logging facade: system log while off, the shared logger at fixed levels and function names
// while on.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "Qel/QelLogger.h"
#include "tests/support/RecordingLogWriter.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/UserDefaultsFile.h"

namespace {

using kavex::test::RecordingFormatter;
using kavex::test::RecordingLogWriter;
using kavex::test::setLogLevelThreshold;

// The name identifies the facade's own print method, not its caller, so each level has one fixed
// name that the formatter must receive as the function.
constexpr const char* kTraceName = "+[KavexOrvEEPluginLogger printLogTrace:]";
constexpr const char* kInfoName = "+[KavexOrvEEPluginLogger printLogInfo:]";
constexpr const char* kErrorName = "+[KavexOrvEEPluginLogger printLogError:]";

// Text that would change if it were ever used as a format string: "%d" would be replaced and "%%"
// would shrink to "%". The tests expect it back character for character.
const std::string kTextWithDirectives = "# NPP_New : 100% done %d %@ %s %n %%";

class KavexOrvEEPluginLoggerTest : public testing::Test {
 protected:
  // The usage switch is static and outlives a test, so it is turned off here; the tests of the off
  // state rely on this and do not set it themselves.
  void TearDown() override { KavexOrvEEPluginLogger::initWithUsageType(false); }

  // The order trace, info, error matters: the tests compare the recorded lines and levels in this
  // sequence.
  void printAll(const std::optional<std::string>& text) {
    KavexOrvEEPluginLogger::printLogTrace(text);
    KavexOrvEEPluginLogger::printLogInfo(text);
    KavexOrvEEPluginLogger::printLogError(text);
  }

  std::shared_ptr<RecordingLogWriter> writer_ = std::make_shared<RecordingLogWriter>();
  std::shared_ptr<RecordingFormatter> formatter_ = std::make_shared<RecordingFormatter>();
};

TEST_F(KavexOrvEEPluginLoggerTest, OffWritesToTheSystemLogUnchanged) {
  // A shared logger exists while the text is printed, so an empty writer shows that the switch
  // kept the lines away, not that there was no logger.
  const auto logger = QelLogger::loggerWithWriter(writer_, formatter_, nullptr);  // present but unused
  kavex::test::StandardErrorCapture capture;
  printAll(kTextWithDirectives);
  KavexOrvEEPluginLogger::printLogInfo(std::nullopt);
  const std::string text = capture.text();
  std::size_t lines = 0;
  // The "] " before and the newline after pin both ends of the message, so a line with anything
  // added or cut is not counted. The nullopt line does not match, which leaves the three from
  // printAll.
  for (std::size_t at = text.find("] " + kTextWithDirectives + "\n"); at != std::string::npos;
       at = text.find("] " + kTextWithDirectives + "\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3U) << text;
  EXPECT_NE(text.find("] (null)\n"), std::string::npos) << text;
  EXPECT_TRUE(writer_->lines.empty());
  EXPECT_TRUE(formatter_->calls.empty());
}

TEST_F(KavexOrvEEPluginLoggerTest, OffIgnoresTheThreshold) {
  // With the facade on, "4" silences all three levels, so three lines here show that the threshold
  // plays no part while it is off.
  setLogLevelThreshold("4");
  kavex::test::StandardErrorCapture capture;
  printAll("line");
  const std::string text = capture.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  // TearDown resets only the usage switch, so a test that sets the threshold clears it itself.
  setLogLevelThreshold(std::nullopt);
}

TEST_F(KavexOrvEEPluginLoggerTest, OnWritesThroughTheSharedLoggerWithFixedNamesAndLevels) {
  const auto logger = QelLogger::loggerWithWriter(writer_, formatter_, nullptr);
  KavexOrvEEPluginLogger::initWithUsageType(true);
  kavex::test::StandardErrorCapture capture;
  printAll(kTextWithDirectives);
  KavexOrvEEPluginLogger::printLogError(std::nullopt);
  EXPECT_EQ(writer_->lines, (std::vector<kavex::test::RecordedLine>{{kTextWithDirectives, QelLogLevelTrace},
                                                                    {kTextWithDirectives, QelLogLevelInfo},
                                                                    {kTextWithDirectives, QelLogLevelError},
                                                                    {"(null)", QelLogLevelError}}));
  // Fatal on a mismatch, because the lines below index into the calls.
  ASSERT_EQ(formatter_->calls.size(), 4U);
  EXPECT_EQ(formatter_->calls[0].func, kTraceName);
  EXPECT_EQ(formatter_->calls[1].func, kInfoName);
  EXPECT_EQ(formatter_->calls[2].func, kErrorName);
  EXPECT_EQ(capture.text(), "") << "nothing goes to the system log while on";
}

TEST_F(KavexOrvEEPluginLoggerTest, OnFollowsTheThreshold) {
  const auto logger = QelLogger::loggerWithWriter(writer_, formatter_, nullptr);
  KavexOrvEEPluginLogger::initWithUsageType(true);
  // A line is written only when its level is greater than the threshold: "1" drops trace (1) and
  // keeps info (3) and error (4), while "3" keeps error alone. "2" gives the same as "1", as
  // nothing is printed at level 2, and no value or a negative one acts like "0".
  const struct {
    std::optional<std::string> threshold;
    std::vector<QelLogLevel> written;
  } rows[] = {
      {std::nullopt, {1, 3, 4}},
      {"0", {1, 3, 4}},
      {"1", {3, 4}},
      {"2", {3, 4}},
      {"3", {4}},
      {"4", {}},
      {"9", {}},
      {"-5", {1, 3, 4}},
  };
  for (const auto& row : rows) {
    // The logger already exists, so each new threshold has to take effect without making another
    // one.
    setLogLevelThreshold(row.threshold);
    // One writer serves all rows; without this, levels from earlier rows would be counted again.
    writer_->lines.clear();
    printAll("x");
    std::vector<QelLogLevel> levels;
    for (const auto& line : writer_->lines) levels.push_back(line.level);
    EXPECT_EQ(levels, row.written) << "threshold " << row.threshold.value_or("(not set)");
  }
  setLogLevelThreshold(std::nullopt);
}

TEST_F(KavexOrvEEPluginLoggerTest, OnWithoutSharedLoggerDropsLinesQuietly) {
  KavexOrvEEPluginLogger::initWithUsageType(true);
  { const auto gone = QelLogger::loggerWithWriter(writer_, formatter_, nullptr); }
  // The block held the only owning pointer, so this also checks that the shared logger is not kept
  // alive by the class itself.
  ASSERT_EQ(QelLogger::sharedLogger(), nullptr);
  kavex::test::StandardErrorCapture capture;
  printAll("dropped");
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(writer_->lines.empty());

  // A logger made later is used from its first line on; switching off returns to the system log.
  const auto later = QelLogger::loggerWithWriter(writer_, formatter_, nullptr);
  // The switch is not set again after the new logger is made: the facade has to find the current
  // logger when it prints.
  KavexOrvEEPluginLogger::printLogInfo("kept");
  EXPECT_EQ(writer_->lines.size(), 1U);
  KavexOrvEEPluginLogger::initWithUsageType(false);
  KavexOrvEEPluginLogger::printLogInfo("to the system log");
  // The count stays at 1 although the logger is still alive, so the switch alone decides where the
  // line goes.
  EXPECT_EQ(writer_->lines.size(), 1U);
  EXPECT_NE(capture.text().find("] to the system log\n"), std::string::npos);
}

}  // namespace
