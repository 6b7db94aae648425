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
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/UserDefaultsFile.h"

namespace {

using kavex::test::replaceUserDefaultsAndWait;

constexpr const char* kReadAtExit = "KAVEX_TEST_READ_DEFAULTS_AT_EXIT";

// Asked through the environment, this program reads the standard store from an exit handler registered
// before the store was made, as a host's own handler would be, and ends before any test runs.
[[gnu::constructor]] void readDefaultsAtExitWhenAsked() {
  if (std::getenv(kReadAtExit) == nullptr) return;  // NOLINT(concurrency-mt-unsafe): before any thread
  std::atexit([] {
    const platform::UserDefaults* defaults = platform::UserDefaults::standard();
    const bool seen = defaults != nullptr && defaults->integerForKey("PimLogLevel") == 4 &&
                      defaults->stringForKey("PimLogLevel") == "4";
    std::_Exit(seen ? 0 : 3);
  });
  if (platform::UserDefaults::standard() == nullptr) std::_Exit(2);
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the point is to run the exit handlers
}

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

// The log threshold is read on every line from the place the store keeps its value in, also while the key
// is not in the file (as it mostly is not): that place follows the file as the key comes, changes and goes.
TEST(UserDefaultsTest, AKeptValueFollowsTheKeyAsItComesAndGoes) {
  const std::string path = kavex::test::makeScratchDirectory("kept") + "/defaults.conf";
  kavex::test::writeFile(path, "[Defaults]\nOther=1\n");
  platform::UserDefaults defaults(path);
  const std::atomic<std::int64_t>* kept = defaults.integerValueForKey("Level");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->load(), 0);
  EXPECT_EQ(defaults.integerValueForKey("Level"), kept);
  const auto becomes = [&](const std::string& contents, std::int64_t value) {
    ASSERT_FALSE(platform::writeFileAtomically(path, "[Defaults]\n" + contents));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kept->load() != value && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kept->load(), value) << contents;
    EXPECT_EQ(defaults.integerForKey("Level"), value) << contents;
  };
  becomes("Level=3\n", 3);
  becomes("Level=-1\nOther=2\n", -1);
  becomes("Other=2\n", 0);
  becomes("Level=4\n", 4);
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

  // The value the file holds already is not written again (every browser start sets it).
  defaults->setBoolForKey("QelVerboseLogging", true);
  ASSERT_TRUE(defaults->synchronize());
  struct stat again {};
  ASSERT_EQ(::stat(path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, after.st_ino);

  // Saved, it survives another program's rewrite only if that program keeps it: ours is no longer pending.
  replaceUserDefaultsAndWait("PimLogLevel=2\n");
  EXPECT_EQ(defaults->stringForKey("QelVerboseLogging"), std::nullopt);
}

// The key file format does not carry every byte: a carriage return that ends up at the end of another
// program's value would be lost by a save, so the save is not made.
TEST(UserDefaultsTest, SaveRefusesToChangeAValueAnotherProgramWrote) {
  const std::string path = kavex::test::makeScratchDirectory("round-trip") + "/defaults.conf";
  const std::string contents("[Defaults]\nOther=ab\r\0tail\n", 27);
  kavex::test::writeFile(path, contents);
  platform::UserDefaults defaults(path);
  ASSERT_EQ(defaults.stringForKey("Other"), "ab\r");
  defaults.setBoolForKey("QelVerboseLogging", true);
  kavex::test::StandardErrorCapture capture;
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(kavex::test::readFile(path), contents);
  EXPECT_NE(capture.text().find("Could not save the user defaults"), std::string::npos) << capture.text();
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
  // ThreadSanitizer starts a thread of its own with the first thread the program makes.
  std::thread([] {}).join();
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

// The watcher follows the settings folder, and the configuration folder above it, going away and coming
// back, however the folders come back: all at once, or one by one with the file written last.
TEST(UserDefaultsTest, FoldersDeletedAndMadeAgainAreFollowed) {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  const std::string folder =
      kavex::test::userDefaultsPath().substr(0, kavex::test::userDefaultsPath().rfind('/'));
  const std::string configHome = folder.substr(0, folder.rfind('/'));
  const auto waitForLevel = [&](std::int64_t level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (defaults->integerForKey("PimLogLevel") != level) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the store never read level " << level;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  replaceUserDefaultsAndWait("PimLogLevel=1\n");

  ASSERT_FALSE(platform::removeItem(folder));
  waitForLevel(0);
  replaceUserDefaultsAndWait("PimLogLevel=4\n");  // makes the folder again
  EXPECT_EQ(defaults->integerForKey("PimLogLevel"), 4);

  ASSERT_FALSE(platform::removeItem(configHome));
  waitForLevel(0);
  replaceUserDefaultsAndWait("PimLogLevel=2\n");
  EXPECT_EQ(defaults->integerForKey("PimLogLevel"), 2);

  ASSERT_FALSE(platform::removeItem(configHome));
  waitForLevel(0);
  ASSERT_EQ(::mkdir(configHome.c_str(), 0700), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(platform::writeFileAtomically(kavex::test::userDefaultsPath(), "[Defaults]\nPimLogLevel=3\n"));
  waitForLevel(3);

  // Moved away and another folder moved into its place.
  ASSERT_EQ(::rename(folder.c_str(), (configHome + "/moved away").c_str()), 0);
  waitForLevel(0);
  const std::string replacement = configHome + "/replacement";
  ASSERT_EQ(::mkdir(replacement.c_str(), 0700), 0);
  ASSERT_FALSE(platform::writeFileAtomically(replacement + "/defaults.conf", "[Defaults]\nPimLogLevel=5\n"));
  ASSERT_EQ(::rename(replacement.c_str(), folder.c_str()), 0);
  waitForLevel(5);
  ASSERT_FALSE(
      platform::writeFileAtomically(configHome + "/moved away/defaults.conf", "[Defaults]\nPimLogLevel=6\n"));
  replaceUserDefaultsAndWait("PimLogLevel=1\n");
  EXPECT_EQ(defaults->integerForKey("PimLogLevel"), 1) << "the folder moved away is no longer followed";
}

// Children forked while the watcher reloads (and holds the store's lock to swap in what it read) must
// still read their settings: each child reads one and exits; a child that has not ended by the deadline
// hangs on a lock it inherited held.
TEST(UserDefaultsTest, ChildrenForkedDuringReloadsReadTheirSettings) {
  const std::string directory = kavex::test::makeScratchDirectory("forks");
  const std::string path = directory + "/d.conf";
  // Many keys make each reload hold the lock long enough for forks to meet it.
  std::string many;
  for (int i = 0; i < 600; ++i)
    many += "AKeyLongerThanAShortString" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  ASSERT_FALSE(platform::writeFileAtomically(path, "[Defaults]\nN=1\n" + many));
  platform::UserDefaults defaults(path);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Renamed into place without waiting for the disk, so the watcher reloads back to back.
    for (int i = 0; !stop.load(); ++i) {
      std::ofstream(path + ".new") << "[Defaults]\nN=" << i % 7 + 1 << "\n" << many;
      ::rename((path + ".new").c_str(), path.c_str());
    }
  });
  constexpr int kBatches = 100;
  constexpr int kBatchSize = 20;
  int hung = 0;
  int failed = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<pid_t> children;
    for (int i = 0; i < kBatchSize; ++i) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // No allocation here: the value is short enough to live in the string itself.
        const std::optional<std::string> value = defaults.stringForKey("N");
        _exit(value && value->size() == 1 ? 0 : 1);
      }
      children.push_back(child);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t reaped = waitpid(-1, &status, WNOHANG);
      if (reaped <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      std::erase(children, reaped);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    hung += static_cast<int>(children.size());
    for (const pid_t child : children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(hung, 0) << "of " << kBatches * kBatchSize << " children";
  EXPECT_EQ(failed, 0) << "of " << kBatches * kBatchSize << " children";
}

// An exit handler of the host reads the settings after our statics were destroyed at exit: the store stays.
TEST(UserDefaultsTest, TheStandardStoreIsStillReadableFromALateExitHandler) {
  replaceUserDefaultsAndWait("PimLogLevel=4\n");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ::setenv(kReadAtExit, "1", 1);
  kavex::test::ChildProcess child({self});
  ::unsetenv(kReadAtExit);
  EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << child.errorOutput();
}

}  // namespace
