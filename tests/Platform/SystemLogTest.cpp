// The system log line on standard error, and the process facts it carries.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/ProcessInfo.h"
#include "Platform/SystemLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/TextShape.h"

namespace {

constexpr const char* kLogAtExit = "KAVEX_TEST_LOG_AT_EXIT";

// Asked through the environment, this program writes a system-log line from an exit handler registered
// before anything of ours was made, as a host's own handler would be, and ends before any test runs.
[[gnu::constructor]] void logAtExitWhenAsked() {
  if (std::getenv(kLogAtExit) == nullptr) return;  // NOLINT(concurrency-mt-unsafe): before any thread
  std::atexit([] { platform::SystemLog::write("late line"); });
  platform::SystemLog::write("early line");
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the point is to run the exit handlers
}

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

// The log writer reports a new file's lines together: each made as it came, and all written when they end.
TEST(SystemLogTest, LinesReportedTogetherComeOutInOrderWhenTheyEnd) {
  kavex::test::StandardErrorCapture capture;
  {
    platform::SystemLog::Lines lines;
    lines.write("first");
    lines.print("second %d %@", 2, std::string("100%"));
    lines.print(platform::runtimeFormat("%d"), std::string("not a number"));  // nothing
    EXPECT_EQ(capture.text(), "");
  }
  const std::string text = capture.text();
  const std::size_t second = text.find('\n') + 1;
  ASSERT_TRUE(kavex::test::startsWithTimestamp(text)) << text;
  ASSERT_TRUE(kavex::test::startsWithTimestamp(text.substr(second))) << text;
  EXPECT_EQ(text.substr(kavex::test::kTimestampShape.size(), second - kavex::test::kTimestampShape.size()),
            " " + expectedPrefix() + "first\n");
  EXPECT_EQ(text.substr(second + kavex::test::kTimestampShape.size()),
            " " + expectedPrefix() + "second 2 100%\n");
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

TEST(SystemLogTest, ForkedChildReportsItsOwnProcessAndThreadIds) {
  ASSERT_EQ(platform::threadId(), gettid());  // cached in the parent first
  ASSERT_EQ(platform::processId(), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(platform::threadId() == gettid() && platform::processId() == getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Standard error is a pipe or a socket whose reader has gone. Whatever the host set up for SIGPIPE, a
// system-log line neither ends the process nor reaches the host's handler, and leaves mask, disposition and
// a SIGPIPE the host had pending as they were. Each case runs in a child process of its own.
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
  for (const bool socket : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(socket ? "socket" : "pipe");
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(10);
        int ends[2];
        if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0) _exit(2);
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

// A process name too long to live inside the string object itself, read by a line written at exit.
TEST(SystemLogTest, ALineFromAnExitHandlerCarriesTheProcessName) {
  const std::string longName = "SystemLogTest-under-a-long-name";
  const std::string link = kavex::test::makeScratchDirectory("long-name") + "/" + longName;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ASSERT_EQ(::symlink(self, link.c_str()), 0);
  ::setenv(kLogAtExit, "1", 1);
  kavex::test::ChildProcess child({link});
  ::unsetenv(kLogAtExit);
  const std::string prefix = " " + longName + "[" + std::to_string(child.pid()) + ":";
  ASSERT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << child.errorOutput();
  const std::string text = child.errorOutput();
  const std::size_t late = text.find("] late line\n");
  ASSERT_NE(late, std::string::npos) << text;
  const std::size_t lineStart = text.rfind('\n', late) == std::string::npos ? 0 : text.rfind('\n', late) + 1;
  EXPECT_NE(text.substr(lineStart, late - lineStart).find(prefix), std::string::npos) << text;
}

}  // namespace
