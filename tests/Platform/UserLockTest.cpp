// The user's named lock: one holder at a time across processes, let go when its holder dies, and only in a
// runtime folder that is the user's own (else in the caller's folder of the user's own), never through a
// link or on what is not the user's file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Platform/FileSystem.h"
#include "Platform/UserLock.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using platform::UserLock;

// Takes the lock through UserLock::acquire, which returns either the lock or an Error, and checks
// who gets it and with which errno the others are refused. The lock is held as long as the
// returned object lives, so where a test keeps or drops that object decides whether the next
// attempt succeeds. The fixture directs acquire to a scratch runtime folder through
// XDG_RUNTIME_DIR.
constexpr const char* kName = "test.lock";

bool held(const std::variant<UserLock, platform::Error>& result) {
  return std::holds_alternative<UserLock>(result);
}
// A held lock gives 0, so comparing with an expected errno also fails when the lock was granted.
int errorCode(const std::variant<UserLock, platform::Error>& result) {
  const auto* error = std::get_if<platform::Error>(&result);
  return error != nullptr ? error->code : 0;
}

// Absent: no runtime folder at all.
void setRuntimeFolder(const std::optional<std::string>& path) {
  // NOLINTBEGIN(concurrency-mt-unsafe): the test's one thread
  if (path) {
    ::setenv("XDG_RUNTIME_DIR", path->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // NOLINTEND(concurrency-mt-unsafe)
}

class UserLockTest : public testing::Test {
 protected:
  void SetUp() override {
    runtime_ = kavex::test::makeScratchDirectory("run");
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    setRuntimeFolder(runtime_);
  }
  void TearDown() override { setRuntimeFolder(kavex::test::TemporaryHome::path() + "/run"); }
  std::string runtime_;
};

TEST_F(UserLockTest, OneHolderAtATimeUntilItLetsGoOrDies) {
  {
    const auto first = UserLock::acquire(kName, 0ms);
    ASSERT_TRUE(held(first));
    const auto second = UserLock::acquire(kName, 30ms);  // another open of the file, as another process's
    EXPECT_EQ(errorCode(second), ETIMEDOUT);
    EXPECT_NE(std::get<platform::Error>(second).description.find("for all of 30 ms"), std::string::npos);
  }
  // The lock taken here is a temporary, let go at the end of the statement, so the child below can
  // take it without waiting.
  EXPECT_TRUE(held(UserLock::acquire(kName, 0ms))) << "still held after its holder let go";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const auto lock = UserLock::acquire(kName, 0ms);
    (void)!::write(ready[1], held(lock) ? "y" : "n", 1);
    ::pause();
    std::_Exit(0);
  }
  char answer = 0;
  // Blocks until the child has tried for the lock, so the parent's attempt below cannot come
  // first.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(errorCode(UserLock::acquire(kName, 10ms)), ETIMEDOUT);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // waitpid has returned by now, so the holder is gone before this attempt, which allows no wait.
  EXPECT_TRUE(held(UserLock::acquire(kName, 0ms))) << "still held after its holder died";
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(UserLockTest, RefusedWhereItIsNotTheUsersOwn) {
  const std::string elsewhere = runtime_ + "/../elsewhere";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
  };
  // The lambdas reach runtime_ through the fixture, so each acts on the folder the latest SetUp
  // made, not on the one in use when the table was built.
  const Case cases[] = {
      {"no runtime folder", [] { setRuntimeFolder(std::nullopt); }, ENOENT},
      {"a relative one", [] { setRuntimeFolder("run"); }, ENOENT},
      {"a missing one", [&] { setRuntimeFolder(runtime_ + "/gone"); }, ENOENT},
      {"one that others can write", [&] { ::chmod(runtime_.c_str(), 0770); }, EPERM},
      {"a link at the name",
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), (runtime_ + "/" + kName).c_str()), 0); }, ELOOP},
      {"a folder at the name", [&] { platform::createDirectory(runtime_ + "/" + kName, false); }, EISDIR},
      {"a FIFO at the name", [&] { ASSERT_EQ(::mkfifo((runtime_ + "/" + kName).c_str(), 0600), 0); }, EPERM},
  };
  for (const Case& c : cases) {
    // Restores the variable and a folder of mode 0700 after the previous case; it must run before
    // prepare, whose changes it would otherwise undo.
    SetUp();
    c.prepare();
    EXPECT_EQ(errorCode(UserLock::acquire(kName, 0ms)), c.code) << c.name;
  }
  EXPECT_EQ(::access(elsewhere.c_str(), F_OK), -1) << "made a file through the link";
  if (::geteuid() == 0) {  // only root can give the folder to another user
    SetUp();
    // The mode is still 0700, so only the owner can be the reason for EPERM.
    ASSERT_EQ(::chown(runtime_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorCode(UserLock::acquire(kName, 0ms)), EPERM) << "another user's folder";
  }
}

// Without a runtime folder of the user's own, the processes that name the same folder in its place share the
// lock there; one that has a runtime folder keeps to it.
TEST_F(UserLockTest, WithoutARuntimeFolderTheLockIsInTheFolderNamedInItsPlace) {
  const std::string own = kavex::test::makeScratchDirectory("own");
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  const std::string lockFile = own + "/" + kName;
  const std::function<void()> noRuntimeFolders[] = {
      [] { setRuntimeFolder(std::nullopt); },
      [&] { ::chmod(runtime_.c_str(), 0777); },  // still another user's, as after su
      [&] { setRuntimeFolder(runtime_ + "/gone"); },
  };
  for (const auto& prepare : noRuntimeFolders) {
    SetUp();
    prepare();
    {
      const auto first = UserLock::acquire(kName, 0ms, own);
      ASSERT_TRUE(held(first));
      EXPECT_EQ(errorCode(UserLock::acquire(kName, 10ms, own)), ETIMEDOUT);
    }
    EXPECT_TRUE(held(UserLock::acquire(kName, 0ms, own)));
    EXPECT_EQ(platform::itemKind(lockFile), platform::ItemKind::Other);
    platform::removeItem(lockFile);
  }

  SetUp();
  EXPECT_TRUE(held(UserLock::acquire(kName, 0ms, own)));
  EXPECT_EQ(platform::itemKind(lockFile), platform::ItemKind::None) << "a runtime folder is there to use";
}

TEST_F(UserLockTest, TheFolderInItsPlaceIsRefusedWhereItIsNotTheUsersOwn) {
  const std::string target = kavex::test::makeScratchDirectory("target");
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  const std::string place = kavex::test::TemporaryHome::path() + "/scratch/place";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
  };
  const Case cases[] = {
      {"a missing one", [] {}, ENOENT},
      {"one that others can write",
       [&] {
         platform::createDirectory(place, false);
         ::chmod(place.c_str(), 0777);
       },
       EPERM},
      // O_NOFOLLOW with O_DIRECTORY answers a link with ENOTDIR.
      {"a link to a folder of the user's", [&] { ASSERT_EQ(::symlink(target.c_str(), place.c_str()), 0); },
       ENOTDIR},
  };
  for (const Case& c : cases) {
    SetUp();
    setRuntimeFolder(std::nullopt);
    platform::removeItem(place);
    c.prepare();
    const auto result = UserLock::acquire(kName, 0ms, place);
    EXPECT_EQ(errorCode(result), c.code) << c.name;
    if (const auto* error = std::get_if<platform::Error>(&result)) {
      EXPECT_TRUE(
          error->description.starts_with("No runtime folder: XDG_RUNTIME_DIR names no absolute path; "
                                         "nor in its place: "))
          << error->description;
    }
  }
  EXPECT_EQ(platform::itemKind(target + "/" + kName), platform::ItemKind::None)
      << "made a file through the link";
  platform::removeItem(place);
}

}  // namespace
