// The user defaults store: integers by key, a boolean saved atomically, and changes by other programs seen
// while running through the watcher thread.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/FileSystem.h"
#include "Platform/UserDefaults.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/UserDefaultsFile.h"

namespace {

using kavex::test::replaceUserDefaultsAndWait;

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  if (auto listed = platform::contentsOfDirectory(directory)) names.insert(listed->begin(), listed->end());
  return names;
}

TEST(UserDefaultsTest, StandardStoreLivesInTheConfigHome) {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->path(), kavex::test::TemporaryHome::path() + "/.config/Kavex Palisto/defaults.conf");
  EXPECT_EQ(platform::UserDefaults::standard(), defaults);
}

// Values are read without the store's lock from a fixed set of slots; keys beyond them, or too long for one,
// must read the same, and a key that disappears reads 0.
TEST(UserDefaultsTest, ManyAndLongKeysReadTheSameAsFew) {
  std::string contents;
  for (int i = 0; i < 40; ++i) contents += "Key" + std::to_string(i) + "=" + std::to_string(i * 10) + "\n";
  const std::string longKey(80, 'L');
  contents += longKey + "=77\n";
  replaceUserDefaultsAndWait(contents);
  const platform::UserDefaults& defaults = *platform::UserDefaults::standard();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(defaults.integerForKey("Key" + std::to_string(i)), i * 10) << i;
  EXPECT_EQ(defaults.integerForKey(longKey), 77);
  EXPECT_EQ(defaults.integerForKey("Key40"), 0);

  replaceUserDefaultsAndWait("Key3=5\n");
  EXPECT_EQ(defaults.integerForKey("Key3"), 5);
  EXPECT_EQ(defaults.integerForKey("Key1"), 0);
  EXPECT_EQ(defaults.integerForKey(longKey), 0);
  EXPECT_EQ(defaults.integerForKey("Key39"), 0);
}

TEST(UserDefaultsTest, IntegerForKeyTable) {
  replaceUserDefaultsAndWait(
      "Plain=3\nNegative=-2\nPlus=+4\nSpaced=  7 \nWord=abc\nTrailing=3abc\nEmpty=\nDecimal=2.5\n"
      "Huge=99999999999999999999\nYes=true\nNo=false\nBig=9000000000\n");
  const platform::UserDefaults& defaults = *platform::UserDefaults::standard();
  const struct {
    const char* key;
    std::int64_t value;
  } cases[] = {
      {"Plain", 3},    {"Negative", -2},    {"Plus", 4},    {"Spaced", 7}, {"Word", 0},
      {"Trailing", 0}, {"Empty", 0},        {"Decimal", 0}, {"Huge", 0},   {"Yes", 1},
      {"No", 0},       {"Big", 9000000000}, {"Absent", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(defaults.integerForKey(c.key), c.value) << c.key;
  EXPECT_EQ(defaults.stringForKey("Word"), "abc");
  EXPECT_EQ(defaults.stringForKey("Absent"), std::nullopt);
}

TEST(UserDefaultsTest, ChangesByAnotherProgramAreSeenWhileRunning) {
  replaceUserDefaultsAndWait("PimLogLevel=4\n");
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey("PimLogLevel"), 4);
  replaceUserDefaultsAndWait("PimLogLevel=1\n");
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey("PimLogLevel"), 1);
  replaceUserDefaultsAndWait("");
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey("PimLogLevel"), 0);
}

TEST(UserDefaultsTest, FileRewrittenInPlaceIsSeenToo) {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  {
    std::ofstream file(kavex::test::userDefaultsPath(), std::ios::trunc);
    file << "[Defaults]\nInPlace=12\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (defaults->integerForKey("InPlace") != 12) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The file disappearing empties the store.
  ASSERT_FALSE(platform::removeItem(kavex::test::userDefaultsPath()));
  while (defaults->integerForKey("InPlace") != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(UserDefaultsTest, BoolIsSavedAtomicallyKeepingOtherKeysAndComments) {
  replaceUserDefaultsAndWait("PimLogLevel=2\nOther=kept value\n");
  const std::string path = kavex::test::userDefaultsPath();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  defaults->setBoolForKey("QelVerboseLogging", true);
  EXPECT_EQ(defaults->integerForKey("QelVerboseLogging"), 1);  // visible before it is saved
  EXPECT_EQ(defaults->stringForKey("QelVerboseLogging"), "true");
  ASSERT_TRUE(defaults->synchronize());

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "saved by renaming a new file over the old one";
  const std::optional<std::string> saved = platform::readFileBounded(path, 4096);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("# written by the tests"), std::string::npos) << *saved;
  EXPECT_NE(saved->find("PimLogLevel=2\n"), std::string::npos) << *saved;
  EXPECT_NE(saved->find("Other=kept value\n"), std::string::npos) << *saved;
  EXPECT_NE(saved->find("QelVerboseLogging=true\n"), std::string::npos) << *saved;
  EXPECT_EQ(entriesOf(path.substr(0, path.rfind('/'))), std::set<std::string>{"defaults.conf"});

  // Saved, it survives another program's rewrite only if that program keeps it: ours is no longer pending.
  replaceUserDefaultsAndWait("PimLogLevel=2\n");
  EXPECT_EQ(defaults->stringForKey("QelVerboseLogging"), std::nullopt);
}

TEST(UserDefaultsTest, UnsavedBoolOutlivesReloads) {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  defaults->setBoolForKey("Pending", true);
  replaceUserDefaultsAndWait("PimLogLevel=3\n");
  EXPECT_EQ(defaults->integerForKey("Pending"), 1);
  EXPECT_EQ(defaults->integerForKey("PimLogLevel"), 3);
  defaults->setBoolForKey("Pending", false);
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_NE(platform::readFileBounded(kavex::test::userDefaultsPath(), 4096)->find("Pending=false\n"),
            std::string::npos);
}

TEST(UserDefaultsTest, SaveRefusesToReplaceAFileItCannotRead) {
  replaceUserDefaultsAndWait("Other=1\n");
  const std::string garbage = "[Defaults]\nOther=1\nthis line is not a key file line\n";
  kavex::test::writeUserDefaultsAsAnotherProgram(garbage);
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  defaults->setBoolForKey("QelVerboseLogging", true);
  kavex::test::StandardErrorCapture capture;
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_EQ(platform::readFileBounded(kavex::test::userDefaultsPath(), 4096), garbage);
  EXPECT_NE(capture.text().find("Could not save the user defaults"), std::string::npos) << capture.text();
}

// The process's open descriptors, without the one that listing them used.
std::set<int> openDescriptors() {
  std::set<int> open;
  for (const std::string& name : entriesOf("/proc/self/fd")) {
    const int fd = std::stoi(name);
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  }
  return open;
}

TEST(UserDefaultsTest, StoreOfItsOwnMakesItsFolderAndDescriptorsAreCloseOnExec) {
  const std::string directory = kavex::test::makeScratchDirectory("own") + "/deeper/folder";
  const std::set<int> before = openDescriptors();
  {
    platform::UserDefaults defaults(directory + "/defaults.conf");
    EXPECT_EQ(platform::itemKind(directory), platform::ItemKind::Directory);
    EXPECT_EQ(defaults.integerForKey("Anything"), 0);
    int opened = 0;
    for (const int fd : openDescriptors()) {
      if (before.count(fd) != 0) continue;
      ++opened;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0)
          << "descriptor " << fd << " is inherited by child programs";
    }
    EXPECT_EQ(opened, 2);  // the file watch and the wake-up
  }
  EXPECT_EQ(openDescriptors(), before) << "the destructor closes what it opened";
}

std::string signalMaskLine(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(7);
  }
  return {};
}

TEST(UserDefaultsTest, WatcherThreadBlocksSignalsAndDestructorJoinsIt) {
  const std::set<std::string> before = entriesOf("/proc/self/task");
  auto defaults =
      std::make_unique<platform::UserDefaults>(kavex::test::makeScratchDirectory("mask") + "/d.conf");
  std::set<std::string> added;
  for (const std::string& task : entriesOf("/proc/self/task")) {
    if (before.count(task) == 0) added.insert(task);
  }
  ASSERT_EQ(added.size(), 1U);
  const std::uint64_t blocked = std::stoull(signalMaskLine(*added.begin()), nullptr, 16);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM, SIGWINCH}) {
    EXPECT_NE(blocked & (std::uint64_t{1} << (signal - 1)), 0U) << "signal " << signal << " not blocked";
  }
  // The caller's own mask is left as it was.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
  defaults.reset();
  EXPECT_EQ(entriesOf("/proc/self/task"), before);
}

// As a child that returns from main after fork would: its static store is destroyed there.
TEST(UserDefaultsTest, StoreDestroyedInAForkedChildLeavesTheParentsWatcherRunning) {
  const std::string path = kavex::test::makeScratchDirectory("forked") + "/d.conf";
  auto defaults = std::make_unique<platform::UserDefaults>(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a destructor that waits for the parent's thread ends the child with SIGALRM
    defaults.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_FALSE(platform::writeFileAtomically(path, "[Defaults]\nN=5\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (defaults->integerForKey("N") != 5) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the parent's watcher stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(UserDefaultsTest, ReadersRaceTheWatcherSafely) {
  const std::string directory = kavex::test::makeScratchDirectory("race");
  platform::UserDefaults defaults(directory + "/d.conf");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::int64_t sum = 0;
    while (!stop.load())
      sum += defaults.integerForKey("N") + static_cast<std::int64_t>(defaults.stringForKey("N").has_value());
    EXPECT_GE(sum, 0);
  });
  for (int i = 1; i <= 50; ++i) {
    ASSERT_FALSE(
        platform::writeFileAtomically(directory + "/d.conf", "[Defaults]\nN=" + std::to_string(i) + "\n"));
    if (i % 10 == 0) {
      defaults.setBoolForKey("Flag", i % 20 == 0);
      defaults.synchronize();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (defaults.integerForKey("N") != 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(defaults.integerForKey("N"), 50);
}

TEST(UserDefaultsTest, ManyStoresComeAndGoQuickly) {
  const std::string directory = kavex::test::makeScratchDirectory("churn");
  for (int i = 0; i < 50; ++i) {
    platform::UserDefaults defaults(directory + "/d.conf");
    if (i % 2 == 0) {
      ASSERT_FALSE(platform::writeFileAtomically(directory + "/d.conf", "[Defaults]\nN=1\n"));
    }
  }
}

}  // namespace
