// Running checks and launching with real processes: copies of a small program laid out as the participant
// bundle, imitators that only borrow its name, and processes of another user.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/RunningApplications.h"
#include "tests/PimServices/ServicesTestSupport.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

// Checks PimCommonServices' running queries and launching against real processes instead of mocks.
// The fixture lays out a bundle around the system's sleep program, and the tests start that
// executable, look-alikes of it, or the same file under another user. They then compare the
// answers, the system-log lines and the platform layer's counts. Process objects own the children,
// so a child ends with its scope, before TearDown deletes the bundle it runs from.
extern char** environ;

namespace {

using Lines = std::vector<std::string>;

// Takes the first folder holding an executable file of that name. If neither does, the bare name
// comes back, and posix_spawn would take it as a path relative to the working directory, because
// it does not search PATH.
std::string systemProgram(const char* name) {
  for (const std::string folder : {"/usr/bin/", "/bin/"}) {
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  }
  return name;
}

// A process of this test, killed and reaped when the test lets go of it.
class Process {
 public:
  Process(const std::string& program, std::vector<std::string> arguments) {
    // The pointers lead into the by-value arguments, which therefore have to live until
    // posix_spawn returns. The closing null ends the list.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ unspecified, so it is set back to -1, the value that the
    // destructor and the callers' checks rely on.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Takes over a child that was already forked; from here on this object kills and reaps it.
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process() {
    // The guard matters beyond skipping work: kill with -1 would signal every process this user
    // may signal, and with 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A second owner would kill and reap the same pid again, by which time it could belong to
  // another process.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PimCommonServicesRunningTest : public testing::Test {
 protected:
  void SetUp() override {
    applications_ = kavex::test::TemporaryHome::path() + "/Applications";
    // Clears what an earlier test may have left, so each test starts with just the bundle written
    // below.
    platform::removeItem(applications_);
    bundle_ = applications_ + "/Kavex Palisto.app";
    // Tests of other programs may run the participant at the same time; an identifier of this process's own
    // keeps their applications out of the counts.
    identifier_ = "com.Kavex.Kavex-Palisto.test-" + std::to_string(::getpid());
    kavex::test::writeBundle(bundle_, {{"CFBundleIdentifier", identifier_},
                                       {"CFBundleExecutable", "Kavex Palisto"},
                                       {"CFBundleName", "Kavex Palisto"}});
    executable_ = kavex::test::installExecutable(bundle_, "Kavex Palisto", systemProgram("sleep"));
  }
  void TearDown() override { platform::removeItem(applications_); }

  // The copy sleeps for 600 seconds, far longer than a test needs, and lives only as long as the
  // returned pointer, so callers must keep it. The check is an EXPECT because ASSERT macros work
  // only in functions returning void.
  std::unique_ptr<Process> startCopy() {
    auto copy = std::make_unique<Process>(executable_, std::vector<std::string>{executable_, "600"});
    EXPECT_GT(copy->pid(), 0);
    return copy;
  }

  // What applicationLaunched wrote to the system log, and its answer.
  std::pair<bool, Lines> applicationLaunched() {
    // Capturing starts before the call and the text is read before the capture ends, so the lines
    // are those of this one query.
    kavex::test::StandardErrorCapture systemLog;
    const bool answer = PimCommonServices::applicationLaunched(identifier_);
    return {answer, kavex::test::systemLogMessages(systemLog.text())};
  }

  std::string applications_;
  std::string bundle_;
  std::string identifier_;
  std::string executable_;
};

TEST_F(PimCommonServicesRunningTest, ApplicationLaunchedCountsTheRunningCopies) {
  const Lines none = {"Check for NSApplicationBundleIdentifier : " + identifier_,
                      "Not found NSApplicationBundleIdentifier : " + identifier_};
  EXPECT_EQ(applicationLaunched(), std::make_pair(false, none));

  // Held to the end of the test, so the second copy raises the count from 1 to 2. The logged list
  // then repeats the name once per process instead of merging equal names.
  const auto first = startCopy();
  EXPECT_EQ(applicationLaunched(),
            std::make_pair(true, Lines{"Check for NSApplicationBundleIdentifier : " + identifier_,
                                       "Found 1 applications with NSApplicationBundleIdentifier : " +
                                           identifier_ + " ((\"Kavex Palisto\"))"}));

  const auto second = startCopy();
  EXPECT_EQ(applicationLaunched(),
            std::make_pair(true, Lines{"Check for NSApplicationBundleIdentifier : " + identifier_,
                                       "Found 2 applications with NSApplicationBundleIdentifier : " +
                                           identifier_ + " ((\"Kavex Palisto\", \"Kavex Palisto\"))"}));
}

TEST_F(PimCommonServicesRunningTest, ProcessesThatOnlyImitateTheNameDoNotCount) {
  // The system's program, started under the bundle executable's name.
  Process renamed(systemProgram("sleep"), {executable_, "600"});
  // A bundle claiming the identifier whose executable is a link to the system's program: the kernel names
  // the program's own file as the process's executable.
  const std::string fake = applications_ + "/Fake.app";
  kavex::test::writeBundle(fake,
                           {{"CFBundleIdentifier", identifier_}, {"CFBundleExecutable", "Kavex Palisto"}});
  const std::string linked = fake + "/Contents/MacOS/Kavex Palisto";
  ASSERT_EQ(::symlink(systemProgram("sleep").c_str(), linked.c_str()), 0);
  Process throughLink(linked, {linked, "600"});
  // Both imitators must really be running; otherwise the false answers below would prove nothing.
  ASSERT_GT(renamed.pid(), 0);
  ASSERT_GT(throughLink.pid(), 0);

  EXPECT_FALSE(applicationLaunched().first);
  EXPECT_FALSE(PimCommonServices::isApplicationRunning(bundle_));
}

TEST_F(PimCommonServicesRunningTest, ProcessesOfAnotherUserDoNotCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
  // The other user must reach the executable inside the temporary home.
  const std::string root =
      kavex::test::TemporaryHome::path().substr(0, kavex::test::TemporaryHome::path().rfind('/'));
  // Mode 0711 lets others pass through the folder without listing it. For a home of /tmp/a/home,
  // root is /tmp/a.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t nobody = 65534;
    // The order is fixed: once setuid has given up root, the process may no longer change its
    // groups. The child leaves through _exit so that it runs none of the test program's exit
    // handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
    ::execl(executable_.c_str(), executable_.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Adopted right after the fork, so a failing assertion further down still kills and reaps the
  // child.
  const Process other(child);
  // Wait until it runs the bundle's program.
  std::string target;
  // Until exec succeeds, the link in /proc names the test program itself. Polling allows 500 waits
  // of 5 ms, about 2.5 seconds.
  for (int i = 0; i < 500 && target != executable_; ++i) {
    char buffer[4096] = {};
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buffer, sizeof buffer);
    // readlink adds no terminating zero, so the length it returns sets the end; a failure gives an
    // empty target and another try.
    target.assign(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (target != executable_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::chmod(root.c_str(), 0700);
  ASSERT_EQ(target, executable_);

  EXPECT_FALSE(applicationLaunched().first);
  EXPECT_FALSE(PimCommonServices::isApplicationRunning(bundle_));
  const auto mine = startCopy();
  // One and not two: this user's copy is found while the other user's process, running the same
  // file, still does not count.
  EXPECT_EQ(platform::runningApplicationsWithBundleIdentifier(identifier_).size(), 1u);
}

TEST_F(PimCommonServicesRunningTest, IsApplicationRunningComparesTheBundleHoweverItIsSpelled) {
  const std::string link = kavex::test::makeScratchDirectory("links") + "/Linked.app";
  ASSERT_EQ(::symlink(bundle_.c_str(), link.c_str()), 0);
  const std::string folderLink = kavex::test::makeScratchDirectory("folder-link") + "/Apps";
  ASSERT_EQ(::symlink(applications_.c_str(), folderLink.c_str()), 0);
  // Shares the identifier with the running bundle but lies elsewhere, so a check by identifier
  // alone would wrongly report it as running.
  const std::string other = applications_ + "/Other.app";
  kavex::test::writeBundle(other, {{"CFBundleIdentifier", identifier_}});

  EXPECT_FALSE(PimCommonServices::isApplicationRunning(bundle_));
  {
    // The inner block ends this copy. Its destructor waits for the process to be gone, so the
    // final check can expect false at once.
    const auto copy = startCopy();
    for (const std::string& path : {bundle_, bundle_ + "/", applications_ + "/./Kavex Palisto.app", link,
                                    folderLink + "/Kavex Palisto.app"}) {
      EXPECT_TRUE(PimCommonServices::isApplicationRunning(path)) << path;
    }
    EXPECT_FALSE(PimCommonServices::isApplicationRunning(other));
    EXPECT_FALSE(PimCommonServices::isApplicationRunning(applications_ + "/Missing.app"));
    EXPECT_FALSE(PimCommonServices::isApplicationRunning(executable_)) << "the executable is not the bundle";
  }
  EXPECT_FALSE(PimCommonServices::isApplicationRunning(bundle_));
}

TEST_F(PimCommonServicesRunningTest, LaunchingARunningApplicationStartsNoSecondCopy) {
  const auto copy = startCopy();
  // True here means that the application is running, not that this call started it.
  EXPECT_TRUE(PimCommonServices::launchApplication(bundle_));
  EXPECT_EQ(platform::runningApplicationsWithBundleIdentifier(identifier_).size(), 1u);
}

TEST_F(PimCommonServicesRunningTest, LaunchingAnApplicationThatDoesNotRunStartsIt) {
  const std::string quick = applications_ + "/Quick.app";
  kavex::test::writeBundle(quick, {{"CFBundleExecutable", "Quick"}});
  const std::string marker = applications_ + "/started";
  const std::string script = quick + "/Contents/MacOS/Quick";
  // writeFileAtomically returns an error on failure and nothing on success, hence ASSERT_FALSE.
  // The script's only effect is to create the empty marker file.
  ASSERT_FALSE(platform::writeFileAtomically(script, "#!/bin/sh\n: > '" + marker + "'\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  EXPECT_TRUE(PimCommonServices::launchApplication(quick));
  bool started = false;
  // The launch may return before the script has run, so the marker is polled for up to about 2.5
  // seconds.
  for (int i = 0; i < 500 && !started; ++i) {
    started = platform::itemKind(marker) != platform::ItemKind::None;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(started);
  // Reaps the remaining children until waitpid returns -1 because none are left; __WALL includes
  // children made by clone.
  while (::waitpid(-1, nullptr, __WALL) > 0) {
  }

  kavex::test::writeBundle(quick, {{"CFBundleName", "Quick"}});  // names no executable now
  EXPECT_FALSE(PimCommonServices::launchApplication(quick));
}

}  // namespace
