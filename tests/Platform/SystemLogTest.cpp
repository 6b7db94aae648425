// The system log line on standard error, and the process facts it carries.

#include <gtest/gtest.h>
#include <signal.h>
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
  platform::SystemLog::print("%d", std::string("not a number"));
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

// Standard error is a pipe whose reader has gone. Whatever the host set up for SIGPIPE, a system-log line
// neither ends the process nor reaches the host's handler, and leaves mask, disposition and a SIGPIPE the
// host had pending as they were. Each case runs in a child process of its own.
TEST(SystemLogTest, ABrokenStandardErrorLeavesTheHostsSigpipeAlone) {
  static volatile sig_atomic_t hostHandlerCalls = 0;
  enum class Host { Default, Handler, Ignored, BlockedAndPending };
  const struct {
    const char* name;
    Host host;
  } cases[] = {{"default", Host::Default},
               {"handler", Host::Handler},
               {"ignored", Host::Ignored},
               {"blocked and pending", Host::BlockedAndPending}};
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      int ends[2];
      if (pipe(ends) != 0) _exit(2);
      close(ends[0]);
      dup2(ends[1], STDERR_FILENO);
      if (c.host == Host::Handler) {
        signal(SIGPIPE, [](int) { hostHandlerCalls = hostHandlerCalls + 1; });
      } else {
        signal(SIGPIPE, c.host == Host::Ignored ? SIG_IGN : SIG_DFL);
      }
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      if (c.host == Host::BlockedAndPending) {
        sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
        raise(SIGPIPE);
      }
      sigset_t maskBefore;
      sigprocmask(SIG_BLOCK, nullptr, &maskBefore);
      platform::SystemLog::write("nobody reads this");
      platform::SystemLog::write("nor this");
      sigset_t maskAfter;
      sigprocmask(SIG_BLOCK, nullptr, &maskAfter);
      sigset_t pending;
      sigpending(&pending);
      struct sigaction disposition {};
      sigaction(SIGPIPE, nullptr, &disposition);
      if (sigismember(&maskAfter, SIGPIPE) != sigismember(&maskBefore, SIGPIPE)) _exit(3);
      if (sigismember(&pending, SIGPIPE) != (c.host == Host::BlockedAndPending ? 1 : 0)) _exit(4);
      if (hostHandlerCalls != 0) _exit(5);
      if ((disposition.sa_handler == SIG_IGN) != (c.host == Host::Ignored)) _exit(6);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << c.name;
  }
}

}  // namespace
