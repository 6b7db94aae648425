// The system log line on standard error, and the process facts it carries.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Platform/ProcessInfo.h"
#include "Platform/SystemLog.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TextShape.h"

namespace {

std::string expectedPrefix() {
  return platform::processName() + "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] ";
}

TEST(SystemLogTest, LineHasTimeProcessThreadAndMessage) {
  kavex::test::StandardErrorCapture capture;
  platform::SystemLog::write("hello 100% %@ \"quoted\"");
  const std::string text = capture.text();
  ASSERT_TRUE(kavex::test::startsWithTimestamp(text)) << text;
  EXPECT_EQ(text.substr(kavex::test::kTimestampShape.size()),
            " " + expectedPrefix() + "hello 100% %@ \"quoted\"\n");
}

TEST(SystemLogTest, PrintFormatsAndMismatchWritesNothing) {
  kavex::test::StandardErrorCapture capture;
  platform::SystemLog::print("copied %@ (%d)", std::string("a%d"), 2);
  platform::SystemLog::print(platform::runtimeFormat("%d"), std::string("not a number"));
  const std::string text = capture.text();
  EXPECT_NE(text.find(expectedPrefix() + "copied a%d (2)\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(SystemLogTest, ProcessFacts) {
  EXPECT_EQ(platform::processName(), program_invocation_short_name);
  EXPECT_EQ(platform::processName(), "SystemLogTest");
  EXPECT_EQ(platform::processId(), getpid());
  EXPECT_EQ(platform::threadId(), gettid());
  int otherThreadId = 0;
  const void* otherIdentity = nullptr;
  std::thread([&] {
    otherThreadId = platform::threadId();
    otherIdentity = platform::threadIdentity();
  }).join();
  EXPECT_NE(otherThreadId, gettid());
  EXPECT_NE(otherIdentity, platform::threadIdentity());
}

TEST(SystemLogTest, ForkedChildReportsItsOwnThreadId) {
  ASSERT_EQ(platform::threadId(), gettid());  // cached in the parent first
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(platform::threadId() == gettid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
