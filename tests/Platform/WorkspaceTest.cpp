// Locating applications by bundle identifier and launching them, with real processes: the launched program
// gets its arguments as they stand, a session of its own, /dev/null as stdin (and as stdout and stderr when
// the host asks), "/" as working directory, no descriptor beyond the standard ones and default signals; when
// it ends the run loop reaps it, and nothing else of the host's children or SIGCHLD handling.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "Platform/Workspace.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RefusePidfd.h"
#include "tests/support/TemporaryHome.h"

// Launches real programs through platform::launchApplication and checks what they receive, how
// they are reaped and why a launch fails. The program launched is often this same executable,
// linked into a scratch bundle: the fixture puts a report path in the environment, the child
// inherits it, writes its state there before main and exits, and the test polls for that file. The
// other bundles hold small shell scripts or nothing that can run. Ended programs stay zombies
// until the run loop turns, so the reaping tests first wait for the end and then run the loop. The
// last test starts this executable once more to repeat two of the tests with pidfd_open refused.
extern char** environ;

namespace {

using kavex::test::writeBundle;

// Its value is the path the report is written to; while it is set, any start of this executable
// reports and exits instead of running tests.
constexpr const char* kLaunchReport = "KAVEX_TEST_LAUNCH_REPORT";
// Asked through the environment, this program runs as in a sandbox whose filter refuses pidfd_open with the
// given error, before anything else of it runs.
constexpr const char* kRefusePidfd = kavex::test::kRefusePidfdVariable;
using kavex::test::kNoSandboxHere;

// Priority 101 comes before constructors without a priority, so the refusal is in place before the
// launch reporter and the ordinary static initialisers run.
[[gnu::constructor(101)]] void refusePidfdWhenAsked() {
  kavex::test::refusePidfdWhenAsked();
}

// The launched program is this test program itself: asked through the environment, it reports how it was
// started and ends before any test runs.
[[gnu::constructor]] void reportLaunchWhenAsked(int argc, char** argv, char**) {
  // Unset means an ordinary test run, which goes on to main.
  const char* report = std::getenv(kLaunchReport);
  if (report == nullptr) return;
  std::ostringstream out;
  out << "argc " << argc << '\n';
  // The size before each argument keeps the report unambiguous when an argument is empty or holds
  // a newline: "" gives "0:" and "line\nbreak" gives "10:" and then its two lines.
  for (int i = 1; i < argc; ++i) out << std::string(argv[i]).size() << ':' << argv[i] << '\n';
  out << "fds";
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (const dirent* entry = ::readdir(fds)) {
      // Leaves out "." and "..", and the descriptor that opendir itself opened to read this list.
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(fds))
        open.push_back(std::atoi(entry->d_name));
    }
    ::closedir(fds);
    // readdir promises no order, and the test compares the list as text.
    std::sort(open.begin(), open.end());
    for (const int fd : open) out << ' ' << fd;
  }
  // readlink adds no terminator; the zeroed array and the one byte held back supply it, here and
  // for the two outputs below.
  char target[256] = {};
  ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  char output[256] = {};
  (void)::readlink("/proc/self/fd/1", output, sizeof output - 1);
  char error[256] = {};
  (void)::readlink("/proc/self/fd/2", error, sizeof error - 1);
  char cwd[256] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '?';
  // Passing no new action or mask only reads the present one, so the report shows what came
  // through exec.
  struct sigaction pipe {};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  out << "\nstdin " << target << "\nstdout " << output << "\nstderr " << error << "\ncwd " << cwd
      << "\nsession leader " << (::getsid(0) == ::getpid()) << "\nSIGPIPE default "
      << (pipe.sa_handler == SIG_DFL) << "\nSIGUSR1 blocked " << sigismember(&blocked, SIGUSR1) << "\npid "
      << ::getpid() << '\n';
  // Written under another name and then renamed: the waiting test polls for the final name and
  // would otherwise read a half-written report. The temporary stream is closed at the end of its
  // statement, before the rename.
  const std::string temporary = std::string(report) + ".partial";
  std::ofstream(temporary) << out.str();
  std::rename(temporary.c_str(), report);
  // Ends before main, so Google Test never sees the launched program's arguments.
  std::_Exit(0);
}

std::string linkTarget(const char* link) {
  char buffer[4096];
  const ssize_t length = ::readlink(link, buffer, sizeof buffer);
  // A failed readlink returns -1, which becomes an empty string; otherwise the length is needed
  // because the buffer has no terminator.
  return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string ownExecutable() {
  return linkTarget("/proc/self/exe");
}

// Polls for about ten seconds (1000 times 10 ms) and returns whatever the file holds when it first
// opens, so the file must appear complete or its writer must already have ended.
std::optional<std::string> waitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream contents;
      contents << in.rdbuf();
      return contents.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Ended: gone, or a zombie waiting for its parent to reap it.
bool hasEnded(pid_t pid) {
  // The state letter follows the program name in parentheses, and that name may itself contain ")
  // ". Searching from the end finds the right one: in "42 (a) b) Z 1" the last ") " stands just
  // before Z.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(") ");
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Gives each test a scratch folder and a report path, and leaves no child behind for the next
// test.
class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
    report_ = dir_ + "/report";
    ::setenv(kLaunchReport, report_.c_str(), 1);
  }
  // The variable has to go first: left set, the copy of this program started by the pidfd test
  // would write a report and exit with 0 without running a test.
  void TearDown() override {
    ::unsetenv(kLaunchReport);
    for (int i = 0; i < 500; ++i) {
      // Collects any child, with __WALL also those that would not raise SIGCHLD on ending. A
      // negative answer means no children are left, 0 that some still run; the wait for those
      // lasts about five seconds at most.
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG | __WALL);
      if (reaped < 0) break;
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A bundle whose executable is this test program.
  std::string probeBundle() {
    const std::string bundle = dir_ + "/Probe.app";
    writeBundle(bundle, {{"CFBundleExecutable", "probe"}, {"CFBundleIdentifier", "com.example.probe"}});
    // The link makes a launch of the bundle run this program, whose constructor then writes the
    // report.
    EXPECT_EQ(::symlink(ownExecutable().c_str(), (bundle + "/Contents/MacOS/probe").c_str()), 0);
    return bundle;
  }

  std::string dir_;
  std::string report_;
};

TEST_F(WorkspaceTest, LocatesTheFirstApplicationWithTheIdentifierInNameOrder) {
  const std::string applications = kavex::test::TemporaryHome::path() + "/Applications";
  platform::removeItem(applications);
  writeBundle(applications + "/A.app", {{"CFBundleIdentifier", "com.example.other"}});
  writeBundle(applications + "/D.app", {{"CFBundleIdentifier", "com.example.wanted"}});
  // Made after D.app but expected as the answer, so order of creation cannot pass for name order.
  // "0.notapp" would sort before both but lacks the .app ending.
  writeBundle(applications + "/B.app", {{"CFBundleIdentifier", "com.example.wanted"}});
  writeBundle(applications + "/0.notapp", {{"CFBundleIdentifier", "com.example.wanted"}});
  // An Info.plist cut off in the middle must not upset the search; in name order it stands after
  // B.app, so the search for the missing identifier is the one that has to get past it.
  writeBundle(applications + "/Broken.app", "<plist><dict><key>CFBundleIdentifier");

  EXPECT_EQ(platform::locateApplicationWithBundleIdentifier("com.example.wanted"), applications + "/B.app");
  EXPECT_FALSE(platform::locateApplicationWithBundleIdentifier("com.example.missing"));

  // The bundles are still in place while HOME points elsewhere, so finding nothing shows that the
  // lookup follows HOME at each call and keeps no earlier answer.
  const std::string otherHome = dir_ + "/otherhome";
  ASSERT_FALSE(platform::createDirectory(otherHome, true));
  const std::string home = kavex::test::TemporaryHome::path();
  ::setenv("HOME", otherHome.c_str(), 1);
  EXPECT_FALSE(platform::locateApplicationWithBundleIdentifier("com.example.wanted"));
  ::setenv("HOME", home.c_str(), 1);
  platform::removeItem(applications);
}

TEST_F(WorkspaceTest, TheProgramGetsItsArgumentsAsTheyStandAndAFreshStart) {
  const std::string bundle = probeBundle();
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec, as a careless host may leave one
  // Were it one of the standard descriptors, "fds 0 1 2" in the report would not show that the
  // launch closes the rest.
  ASSERT_GE(leaked, 3);
  ::signal(SIGPIPE, SIG_IGN);
  // A blocked signal, like the ignored SIGPIPE above, survives exec, so the program sees defaults
  // only if the launch resets them.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
  // Makes the host's folder differ from "/", so the "/" in the report cannot be inherited.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const std::string pwned = dir_ + "/pwned";

  // An option, shell syntax, an empty string, quotes and a newline: each must arrive as one
  // argument, byte for byte. Had a shell read them, the touch commands would create the "pwned"
  // file.
  const std::vector<std::string> arguments = {"-ee",
                                              dir_ + "/kavexpalisto_ee",
                                              "$(touch " + pwned + ")",
                                              "a b; touch " + pwned,
                                              "",
                                              "'\"\\`|&<>*",
                                              "line\nbreak"};
  // The host's descriptor, mask, signal action and folder are put back right after this call,
  // before the result is checked, because a failed ASSERT returns at once and would leave them
  // changed for later tests.
  const platform::LaunchResult result = platform::launchApplication(bundle, arguments);
  ::close(leaked);
  ::sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(result.error) << result.error->description;
  ASSERT_GT(result.processIdentifier, 0);

  const std::optional<std::string> report = waitForFile(report_);
  ASSERT_TRUE(report);
  // Seven arguments and the program's own name make argc 8.
  std::string expected = "argc 8\n";
  for (const std::string& argument : arguments)
    expected += std::to_string(argument.size()) + ":" + argument + "\n";
  // Output is not discarded by default, so stdout and stderr must lead where this process's own
  // do. The pid at the end shows that processIdentifier is the program itself and not some helper
  // in between.
  expected += "fds 0 1 2\nstdin /dev/null\nstdout " + linkTarget("/proc/self/fd/1") + "\nstderr " +
              linkTarget("/proc/self/fd/2") +
              "\ncwd /\nsession leader 1\nSIGPIPE default 1\nSIGUSR1 blocked 0\npid " +
              std::to_string(result.processIdentifier) + "\n";
  EXPECT_EQ(*report, expected);
  EXPECT_NE(::access(pwned.c_str(), F_OK), 0) << "an argument was run as a command";
}

// A host whose own output is a pipe that someone reads keeps the program out of it.
TEST_F(WorkspaceTest, DiscardedOutputGoesNowhereTheHostsDoes) {
  const platform::LaunchResult result =
      platform::launchApplication(probeBundle(), {}, platform::LaunchOutput::Discarded);
  ASSERT_FALSE(result.error) << result.error->description;
  const std::optional<std::string> report = waitForFile(report_);
  ASSERT_TRUE(report);
  // The three links are compared as one run of lines, so a single output still leading to the
  // host's fails the test.
  EXPECT_NE(report->find("fds 0 1 2\nstdin /dev/null\nstdout /dev/null\nstderr /dev/null\n"),
            std::string::npos)
      << *report;
}

// A new version of the application may name another executable: a launch runs what the bundle names at that
// moment, whether its Info.plist was replaced or rewritten in place.
TEST_F(WorkspaceTest, ALaunchRunsWhatTheBundleNamesNow) {
  const std::string bundle = probeBundle();
  // The second executable appends its first argument here, which records the launches that reached
  // it and their order.
  const std::string marker = dir_ + "/second";
  ASSERT_FALSE(platform::writeFileAtomically(bundle + "/Contents/MacOS/second",
                                             "#!/bin/sh\necho \"$1\" >> '" + marker + "'\n"));
  ASSERT_EQ(::chmod((bundle + "/Contents/MacOS/second").c_str(), 0755), 0);
  // Waits for each program to end before the next launch, so the marker's lines are complete and
  // in order. No run loop turns here; hasEnded counts a zombie as ended, so the wait still
  // finishes.
  const auto launchAndWait = [&](const std::string& argument) {
    const platform::LaunchResult result = platform::launchApplication(bundle, {argument});
    ASSERT_FALSE(result.error) << result.error->description;
    for (int i = 0; i < 500 && !hasEnded(result.processIdentifier); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  launchAndWait("first");
  // Only the linked test program writes a report, so this proves that the first launch ran
  // "probe".
  ASSERT_TRUE(waitForFile(report_));
  const std::string info = bundle + "/Contents/Info.plist";
  const std::string naming = kavex::test::xmlPropertyList(
      {{"CFBundleExecutable", "second"}, {"CFBundleIdentifier", "com.example.probe"}});
  // Truncating keeps the same inode, and the temporary stream closes at the end of the statement,
  // so the new contents are in the file before the launch.
  std::ofstream(info, std::ios::binary | std::ios::trunc) << naming;  // the same file, rewritten
  launchAndWait("rewritten");
  ASSERT_FALSE(platform::writeFileAtomically(info, naming + "\n"));  // another file in its place
  launchAndWait("replaced");
  // "first" is absent because that launch went to the other executable.
  EXPECT_EQ(waitForFile(marker), "rewritten\nreplaced\n");
}

// True for a zombie as well, since its /proc entry stays until the parent reaps it. With hasEnded,
// this tells ended from reaped.
bool exists(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// Answers -1 when the spawn fails; otherwise the caller has to reap the child.
pid_t spawnQuickChild() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  return ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

TEST_F(WorkspaceTest, TheRunLoopReapsTheProgramAndLeavesTheHostsSigchldAndChildrenAlone) {
  // Static because a lambda used as a signal handler can capture nothing; volatile sig_atomic_t
  // because the handler writes it while the test may be reading.
  static volatile sig_atomic_t hostSigchlds = 0;
  struct sigaction host {};
  host.sa_handler = [](int) { hostSigchlds = hostSigchlds + 1; };
  ASSERT_EQ(::sigaction(SIGCHLD, &host, nullptr), 0);
  const pid_t hostChild = spawnQuickChild();  // the host's own, which it reaps itself
  ASSERT_GT(hostChild, 0);

  const platform::LaunchResult result = platform::launchApplication(probeBundle(), {});
  ASSERT_FALSE(result.error) << result.error->description;
  ASSERT_TRUE(waitForFile(report_));
  // Both children must have ended before the loop turns: the next check needs a zombie, and the
  // WNOHANG wait further down needs the host's child to be ready.
  for (int i = 0; i < 500 && !(hasEnded(result.processIdentifier) && hasEnded(hostChild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exists(result.processIdentifier)) << "a zombie until the run loop turns";

  EXPECT_TRUE(platform::RunLoop::runUntil([&] { return !exists(result.processIdentifier); },
                                          std::chrono::seconds(5)));
  // Gives the child's pid only if its status is still uncollected; had the run loop waited for
  // just any child, this would be -1.
  EXPECT_EQ(::waitpid(hostChild, nullptr, WNOHANG), hostChild)
      << "the host's child was reaped by someone else";
  struct sigaction after {};
  ::sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(after.sa_handler, host.sa_handler);
  // At least one and not two: pending SIGCHLDs merge, so two ends close together may call the
  // handler once.
  EXPECT_GE(hostSigchlds, 1);
  ::signal(SIGCHLD, SIG_DFL);
}

TEST_F(WorkspaceTest, AFailedLaunchAnswersWhy) {
  struct Case {
    const char* name;
    kavex::test::InfoEntries entries;
    mode_t executableMode;  // 0: no executable file
    int code;
    const char* description;
  };
  // An entry that climbs out of the bundle gets the same answer as no entry at all, ENOEXEC,
  // rather than a lookup of that path. A file of mode 0644 has no execute bit for anyone, so even
  // root gets EACCES.
  const std::vector<Case> cases = {
      {"NoExecutableEntry", {{"CFBundleName", "x"}}, 0, ENOEXEC, "No executable named by the bundle"},
      {"EscapingEntry",
       {{"CFBundleExecutable", "../../../../bin/true"}},
       0,
       ENOEXEC,
       "No executable named by the bundle"},
      {"MissingExecutable", {{"CFBundleExecutable", "ghost"}}, 0, ENOENT, "No such file or directory"},
      {"NotExecutable", {{"CFBundleExecutable", "ghost"}}, 0644, EACCES, "Permission denied"},
  };
  for (const Case& c : cases) {
    const std::string bundle = dir_ + "/" + c.name + ".app";
    writeBundle(bundle, c.entries);
    if (c.executableMode != 0) {
      ASSERT_FALSE(platform::writeFileAtomically(bundle + "/Contents/MacOS/ghost", "#!/bin/sh\n"));
      ASSERT_EQ(::chmod((bundle + "/Contents/MacOS/ghost").c_str(), c.executableMode), 0);
    }
    const platform::LaunchResult result = platform::launchApplication(bundle, {});
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(result.error->code, c.code) << c.name;
    EXPECT_NE(result.error->description.find(c.description), std::string::npos) << result.error->description;
    // The message has to name the bundle, so that the user can tell which application failed.
    EXPECT_NE(result.error->description.find(bundle), std::string::npos) << result.error->description;
  }
  const platform::LaunchResult missing = platform::launchApplication(dir_ + "/Nothing.app", {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->description,
            "No application bundle at \"" + dir_ + "/Nothing.app\": No such file or directory");
}

// A browser may unload the plug-in while a program it launched still runs: the module stays loaded until
// that program has ended and been reaped, then goes.
TEST_F(WorkspaceTest, AnUnloadedModuleStaysUntilItsProgramIsReaped) {
  // The script loops until the file given as its argument exists, so the test decides when the
  // program ends.
  const std::string bundle = dir_ + "/Waiter.app";
  writeBundle(bundle, {{"CFBundleExecutable", "waiter"}});
  const std::string waiter = bundle + "/Contents/MacOS/waiter";
  ASSERT_FALSE(
      platform::writeFileAtomically(waiter, "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\n"));
  ASSERT_EQ(::chmod(waiter.c_str(), 0755), 0);
  const std::string release = dir_ + "/release";

  void* module = ::dlopen(KAVEX_LAUNCH_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Launch = int (*)(const char*, const char*);
  const auto launch = reinterpret_cast<Launch>(::dlsym(module, "kavexTestLaunch"));
  ASSERT_NE(launch, nullptr);
  const int pid = launch(bundle.c_str(), release.c_str());
  ASSERT_GT(pid, 0);
  ::dlclose(module);
  // RTLD_NOLOAD gives a handle only if the module is already loaded, but that handle counts as a
  // reference; without the dlclose the check itself would keep the module in memory.
  const auto loaded = [] {
    void* handle = ::dlopen(KAVEX_LAUNCH_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
  };
  EXPECT_TRUE(loaded()) << "unloaded while its program runs";

  // Creating the file lets the script's loop finish.
  std::ofstream(release) << "";
  EXPECT_TRUE(platform::RunLoop::runUntil([&] { return !exists(pid); }, std::chrono::seconds(10)))
      << "left a zombie";
  // Checked after the reaping, as the module may go only then; the loop is kept turning because
  // the unloading may need further turns.
  EXPECT_TRUE(platform::RunLoop::runUntil([&] { return !loaded(); }, std::chrono::seconds(5)))
      << "never unloaded";
}

// Older kernels, sandboxes and a process out of descriptors give no pidfd: the launched program is reaped
// all the same. The reaping and unload tests run again in a child under a filter that refuses pidfd_open.
TEST(WorkspaceWithoutPidfdTest, ProgramsAreReapedWhenThereIsNoPidfd) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // One error each for an older kernel, a sandbox and a process out of descriptors. Each needs a
  // fresh process, since a seccomp filter cannot be removed once installed.
  for (const int error : {ENOSYS, EPERM, EMFILE}) {
    ::setenv(kRefusePidfd, std::to_string(error).c_str(), 1);
    // The variable is set just around the start, so this child inherits it and later ones do not.
    kavex::test::ChildProcess child(
        {self, "--gtest_filter=WorkspaceTest.TheRunLoopReaps*:WorkspaceTest.AnUnloadedModule*"});
    ::unsetenv(kRefusePidfd);
    // A status that is still empty after 60 seconds equals neither value below, so a child that
    // hangs fails the test.
    const std::optional<int> status = child.waitForExit(std::chrono::seconds(60));
    if (status == kNoSandboxHere) GTEST_SKIP() << "this system cannot install a seccomp filter";
    EXPECT_EQ(status, 0) << "pidfd_open failing with " << error << "\n" << child.output();
  }
}

}  // namespace
