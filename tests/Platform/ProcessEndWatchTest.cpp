// A process's end told on the run loop: for a process that is killed and not yet reaped (a zombie), one that
// ends by itself, and one that had gone before the watch began; never while it runs, never inside the
// constructor, once, and never after the watch is gone. All of it again under a filter that refuses
// pidfd_open, where the watch looks at the process instead.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ProcessEndWatch.h"
#include "Platform/RunLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RefusePidfd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kRefusePidfd = kavex::test::kRefusePidfdVariable;
using kavex::test::kNoSandboxHere;

[[gnu::constructor(101)]] void refusePidfdWhenAsked() {
  kavex::test::refusePidfdWhenAsked();
}

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

TEST(ProcessEndWatchTest, TellsOfTheEndOnceOnTheRunLoop) {
  enum class End { KilledNotReaped, EndsByItself, GoneBefore };
  for (const End end : {End::KilledNotReaped, End::EndsByItself, End::GoneBefore}) {
    SCOPED_TRACE(static_cast<int>(end));
    const pid_t pid = end == End::KilledNotReaped ? spawn({"sleep", "60"}) : spawn({"sleep", "0.2"});
    ASSERT_GT(pid, 0);
    if (end == End::GoneBefore) {
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
    int told = 0;
    platform::ProcessEndWatch watch(pid, [&] { ++told; });
    EXPECT_EQ(told, 0) << "told inside the constructor";
    EXPECT_EQ(watch.processIdentifier(), pid);
    if (end == End::KilledNotReaped) {
      platform::RunLoop::runFor(2 * platform::ProcessEndWatch::kLookWithoutPidfd);
      EXPECT_EQ(told, 0) << "told while it runs";
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return told > 0; }, 5s));
    platform::RunLoop::runFor(2 * platform::ProcessEndWatch::kLookWithoutPidfd);
    EXPECT_EQ(told, 1);
    if (end != End::GoneBefore) {
      EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
  }
}

TEST(ProcessEndWatchTest, AWatchMayEndInItsCallbackAndTellsNothingOnceGone) {
  const pid_t first = spawn({"sleep", "60"});
  const pid_t second = spawn({"sleep", "60"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::unique_ptr<platform::ProcessEndWatch> ending;
  ending = std::make_unique<platform::ProcessEndWatch>(first, [&] { ending.reset(); });
  bool toldAfterDestruction = false;
  auto gone = std::make_unique<platform::ProcessEndWatch>(second, [&] { toldAfterDestruction = true; });
  gone.reset();
  ::kill(first, SIGKILL);
  ::kill(second, SIGKILL);
  EXPECT_TRUE(platform::RunLoop::runUntil([&] { return ending == nullptr; }, 5s));
  platform::RunLoop::runFor(2 * platform::ProcessEndWatch::kLookWithoutPidfd);
  EXPECT_FALSE(toldAfterDestruction);
  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);
}

// Older kernels, sandboxes and a process out of descriptors give no pidfd.
TEST(ProcessEndWatchWithoutPidfdTest, TheEndIsToldAllTheSame) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const int error : {ENOSYS, EPERM, EMFILE}) {
    ::setenv(kRefusePidfd, std::to_string(error).c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread
    kavex::test::ChildProcess child({self, "--gtest_filter=ProcessEndWatchTest.*"});
    ::unsetenv(kRefusePidfd);  // NOLINT(concurrency-mt-unsafe): the test's one thread
    const std::optional<int> status = child.waitForExit(60s);
    if (status == kNoSandboxHere) GTEST_SKIP() << "this system cannot install a seccomp filter";
    EXPECT_EQ(status, 0) << "pidfd_open failing with " << error << "\n" << child.output();
  }
}

}  // namespace
