#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "KavexPalistoLogger/KavexCyclicWriter.h"
#include "Platform/FileSystem.h"
#include "tests/support/FileContents.h"
#include "tests/support/ProcessTimeZone.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::ProcessTimeZone;
using kavex::test::readFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kFormat = "EventEntryApp_%@_.log";

void touch(const std::string& path, const std::string& contents = "old\n") {
  kavex::test::writeFile(path, contents);
}

std::string oldName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "EventEntryApp_2014-03-%02d 14.05.09_.log", index);
  return name;
}

std::vector<std::string> sortedEntries(const std::string& directory) {
  auto names = platform::contentsOfDirectory(directory).value();
  std::sort(names.begin(), names.end());
  return names;
}

// The name a file started now gets, in the present time zone.
std::string nameStartedNow(int secondsLater = 0) {
  return "EventEntryApp_" +
         KavexCyclicWriter::formatedDateAndTimeFromNSDate(platform::Clock::now() +
                                                          std::chrono::seconds(secondsLater)) +
         "_.log";
}

// Waits a generous while at most for `condition`; answers whether it came.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Until the writer's folder watch has taken in everything the kernel has told it so far.
bool watchCaughtUp(const KavexCyclicWriter& writer) {
  return eventually([&] { return writer.folderWatch().caughtUp(); });
}

// Writes `line` until it shows in the file under the writer's newest name in its folder, as a line does that
// comes a moment after the file written before was deleted or moved away; answers whether it did. The lines
// before it went into the file that was written until then. The writer's files must take all these lines,
// so that only a lost file starts a new one.
constexpr std::int32_t kRoomForEveryLine = 1 << 20;
bool writeUntilItLandsInANewFile(KavexCyclicWriter& writer, const std::string& line) {
  if (writer.sizeLimit() < kRoomForEveryLine) return false;
  return eventually([&] {
    writer.logMessage(line, 3);
    return !writer.fileNames().empty() &&
           readFile(writer.logPath() + "/" + writer.fileNames().back()).ends_with(line + "\n");
  });
}

class KavexCyclicWriterTest : public testing::Test {
 protected:
  void SetUp() override { directory_ = kavex::test::makeScratchDirectory("logs"); }
  std::string pathOf(const std::string& name) const { return directory_ + "/" + name; }
  std::string directory_;
};

TEST_F(KavexCyclicWriterTest, AdoptsSortsAndTrimsExistingFiles) {
  for (int i = 35; i >= 1; --i) touch(pathOf(oldName(i)));
  touch(pathOf("EventEntryApp_not made by us"));  // matches the prefix, sorts last
  touch(pathOf("other.log"));
  kavex::test::StandardErrorCapture systemLog;
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);

  ASSERT_EQ(writer.fileNames().size(), 30u);
  EXPECT_EQ(writer.fileNames().front(), oldName(7));  // the six sorting first are gone
  EXPECT_EQ(writer.fileNames().back(), "EventEntryApp_not made by us");
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(platform::itemKind(pathOf(oldName(i))), platform::ItemKind::None);
    EXPECT_THAT(systemLog.text(), HasSubstr("Removing filename " + pathOf(oldName(i))));
  }
  EXPECT_EQ(platform::itemKind(pathOf("other.log")), platform::ItemKind::Other);
  EXPECT_EQ(writer.fileHandle(), nullptr);  // nothing opened before the first line
}

TEST_F(KavexCyclicWriterTest, UnreadableDirectoryStartsEmpty) {
  KavexCyclicWriter writer(directory_ + "/missing", 1000, 30, kFormat);
  EXPECT_TRUE(writer.fileNames().empty());
}

TEST_F(KavexCyclicWriterTest, FirstLineStartsANewTimeNamedFile) {
  touch(pathOf(oldName(1)));
  const mode_t previousMask = umask(002);
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);
  writer.logMessage("first line", 3);
  writer.logMessage("second line", 3);
  umask(previousMask);

  ASSERT_EQ(writer.fileNames().size(), 2u);
  const std::string& name = writer.fileNames().back();
  EXPECT_THAT(name, testing::MatchesRegex(
                        R"(EventEntryApp_[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\.[0-9]{2}\.[0-9]{2}_\.log)"));
  EXPECT_EQ(readFile(pathOf(name)), "first line\nsecond line\n");
  EXPECT_EQ(readFile(pathOf(oldName(1))), "old\n");
  struct stat status {};
  ASSERT_EQ(stat(pathOf(name).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0664u);
  EXPECT_EQ(writer.countedSize(), 21);
}

TEST_F(KavexCyclicWriterTest, SizeCountsUtf16CodeUnitsAndAFullFileStartsANewOne) {
  ProcessTimeZone zone("UTC0");
  KavexCyclicWriter writer(directory_, 10, 30, kFormat);
  kavex::test::StandardErrorCapture systemLog;
  writer.logMessage("\xC3\xA9\xF0\x9F\x98\x80", 3);  // é (1 unit) and an emoji outside the BMP (2 units)
  EXPECT_EQ(writer.countedSize(), 3);
  writer.logMessage("1234567", 3);  // 3 + 7 = 10: exactly fills the file
  EXPECT_EQ(writer.countedSize(), 10);
  EXPECT_THAT(systemLog.text(), Not(HasSubstr("already full")));
  writer.logMessage("", 3);  // an empty line counts nothing and still fits
  zone.setSecondsAhead(1);   // a new file gets a name of its own
  writer.logMessage("x", 3);
  EXPECT_THAT(systemLog.text(), HasSubstr("Start a new file, this one is already full (1 + 10 > 10)"));
  EXPECT_EQ(writer.countedSize(), 1);
}

TEST_F(KavexCyclicWriterTest, LineLongerThanTheLimitRaisesItForGood) {
  KavexCyclicWriter writer(directory_, 4, 30, kFormat);
  kavex::test::StandardErrorCapture systemLog;
  writer.logMessage("123456", 3);
  EXPECT_THAT(systemLog.text(),
              HasSubstr("Filesize appears to be to small for a single message, increase it (6 > 4)."));
  EXPECT_THAT(systemLog.text(), HasSubstr("New size is 6."));
  EXPECT_EQ(writer.sizeLimit(), 6);
  EXPECT_EQ(readFile(pathOf(writer.fileNames().back())), "123456\n");
}

TEST_F(KavexCyclicWriterTest, FullListDeletesTheOldestAfterCreatingTheNewFile) {
  for (int i = 1; i <= 30; ++i) touch(pathOf(oldName(i)));
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);
  kavex::test::StandardErrorCapture systemLog;
  writer.logMessage("line", 3);
  EXPECT_THAT(systemLog.text(), HasSubstr("New file will be #31, need to remove the oldest one"));
  EXPECT_THAT(systemLog.text(), HasSubstr("Removing filename " + pathOf(oldName(1))));
  EXPECT_EQ(sortedEntries(directory_).size(), 30u);
  EXPECT_EQ(platform::itemKind(pathOf(oldName(1))), platform::ItemKind::None);
  EXPECT_EQ(writer.fileNames().size(), 30u);
}

// After a flight west the files written before are named an hour ahead of the new ones: still the new ones
// stay and the old ones go, in the order the files came.
TEST_F(KavexCyclicWriterTest, AfterTheClockWentBackTheOldestFilesGoNotTheNewest) {
  ProcessTimeZone zone("UTC-1");
  const std::vector<std::string> before = {nameStartedNow(-1), nameStartedNow()};
  for (const std::string& name : before) touch(pathOf(name));
  zone.set("UTC0");
  KavexCyclicWriter writer(directory_, 5, 3, kFormat);  // each line fills a file
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    zone.setSecondsAhead(i);
    writer.logMessage("new " + std::to_string(i), 3);
    written.push_back(writer.fileNames().back());
  }
  EXPECT_THAT(writer.fileNames(), ElementsAre(written[0], written[1], written[2]));
  EXPECT_THAT(sortedEntries(directory_), ElementsAre(written[0], written[1], written[2]));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(pathOf(written[i])), "new " + std::to_string(i) + "\n");
}

// A file another writer made (here one whose clock is behind, so its name sorts first) joins the list by
// when it was made: files made before it go first.
TEST_F(KavexCyclicWriterTest, AnotherWritersFileTakesItsPlaceByWhenItWasMade) {
  touch(pathOf(oldName(2)));
  ProcessTimeZone zone("UTC0");
  KavexCyclicWriter writer(directory_, 5, 3, kFormat);
  writer.logMessage("new 0", 3);
  const std::string first = writer.fileNames().back();
  touch(pathOf(oldName(1)), "other\n");
  ASSERT_TRUE(watchCaughtUp(writer));
  std::vector<std::string> written;
  for (int i = 1; i <= 2; ++i) {
    zone.setSecondsAhead(i);
    writer.logMessage("new " + std::to_string(i), 3);
    written.push_back(writer.fileNames().back());
  }
  EXPECT_THAT(writer.fileNames(), ElementsAre(oldName(1), written[0], written[1]));
  EXPECT_EQ(platform::itemKind(pathOf(first)), platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind(pathOf(oldName(2))), platform::ItemKind::None);
  EXPECT_EQ(readFile(pathOf(oldName(1))), "other\n");
}

// Until just after the system clock's next second has begun, so that what follows has most of a second.
void waitForTheNextSecond() {
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(1));
}

// What a file holds by the writer's count: its ASCII characters without the line feeds.
std::int64_t countedLength(const std::string& text) {
  return static_cast<std::int64_t>(text.size() - std::count(text.begin(), text.end(), '\n'));
}

// The number that a line telling of lines left out gives, or absent for any other line.
std::optional<long> linesLeftOutTold(const std::string& line) {
  static const std::regex note(
      R"([0-9-]{10} [0-9:.]{12} ERROR -\[KavexCyclicWriter logMessage:level:\] ([0-9]+) lines were left out )"
      R"(before this one: the log file before was full, and its successor could start only in the next )"
      R"(second \(file names are stamped to the second\))");
  std::smatch match;
  if (!std::regex_match(line, match, note)) return std::nullopt;
  return std::stol(match[1]);
}

// A page that logs fast fills a file within one second, when a new file would have the same name: the
// lines that do not fit are left out, never waited for, and the next file starts by saying how many, in
// both ways of choosing a file.
TEST_F(KavexCyclicWriterTest, LinesThatWouldPassTheLimitWithinTheSecondAreLeftOutAndCounted) {
  using Choice = KavexCyclicWriter::FileChoice;
  for (const Choice choice : {Choice::newFilePerProcess, Choice::appendToMostRecent}) {
    SCOPED_TRACE(static_cast<int>(choice));
    const std::string folder = kavex::test::makeScratchDirectory("fast");
    constexpr std::int32_t kLimit = 1000;
    const std::string line(99, 'x');                            // ten fill a file
    const std::string after = "after " + std::string(93, '-');  // no room for it either
    const kavex::test::StandardErrorCapture systemLog;
    KavexCyclicWriter writer(folder, kLimit, 30, kFormat, choice);
    waitForTheNextSecond();
    for (int i = 0; i < 200; ++i) writer.logMessage(line, 3);
    waitForTheNextSecond();
    writer.logMessage(after, 3);

    long written = 0;
    long told = 0;
    for (const std::string& name : sortedEntries(folder)) {
      std::istringstream lines(readFile(platform::appendingPathComponent(folder, name)));
      std::int64_t counted = 0;  // the note of lines left out is the one line a file may pass its limit by
      for (std::string each; std::getline(lines, each);) {
        if (const std::optional<long> count = linesLeftOutTold(each)) {
          told += *count;
          continue;
        }
        counted += static_cast<std::int64_t>(each.size());
        if (each == line) {
          ++written;
        } else {
          EXPECT_EQ(each, after) << name;
        }
      }
      EXPECT_LE(counted, kLimit) << name;
    }
    EXPECT_EQ(written + told, 200);
    EXPECT_GT(told, 0);
    EXPECT_EQ(writer.linesLeftOut(), 0);
    std::istringstream newest(readFile(platform::appendingPathComponent(folder, writer.fileNames().back())));
    std::string first;
    std::string second;
    ASSERT_TRUE(std::getline(newest, first) && std::getline(newest, second));
    EXPECT_TRUE(linesLeftOutTold(first)) << first;
    EXPECT_EQ(second, after);
    // The system log says it once for the second, not for each line.
    const std::string reported = systemLog.text();
    const std::string once = "lines are left out until then";
    ASSERT_THAT(reported, HasSubstr(once));
    EXPECT_EQ(reported.find(once), reported.rfind(once));
  }
}

// A new file started within the second of the one it replaces is that very file again: it goes on from its
// length, and it is listed once, so that no real file is deleted for a second entry of it.
TEST_F(KavexCyclicWriterTest, AFileStartedAgainInItsSecondGoesOnFromItsLengthListedOnce) {
  touch(pathOf(oldName(1)));
  KavexCyclicWriter writer(directory_, 100, 3, kFormat);
  writer.logMessage("aaa", 3);
  const std::string first = writer.fileNames().back();
  for (int i = 0; i < 5; ++i) writer.startNewLogFile();
  if (writer.fileNames().back() != first) GTEST_SKIP() << "the second changed between the files";
  EXPECT_THAT(writer.fileNames(), ElementsAre(oldName(1), first));
  EXPECT_EQ(writer.countedSize(), 4);  // its three characters and their line feed, in bytes
  writer.logMessage("bbb", 3);
  EXPECT_EQ(readFile(pathOf(first)), "aaa\nbbb\n");
  EXPECT_EQ(readFile(pathOf(oldName(1))), "old\n");
}

TEST_F(KavexCyclicWriterTest, WithOneFileTheLiveFileKeepsItsLines) {
  KavexCyclicWriter writer(directory_, 100, 1, kFormat);
  writer.logMessage("aaa", 3);
  // Within the same second the new file is the one being written: its entry goes, the file stays.
  writer.startNewLogFile();
  writer.logMessage("bbb", 3);
  ASSERT_EQ(writer.fileNames().size(), 1u);
  const std::string live = pathOf(writer.fileNames().back());
  ASSERT_EQ(platform::itemKind(live), platform::ItemKind::Other);
  EXPECT_THAT(readFile(live), testing::EndsWith("bbb\n"));
  EXPECT_EQ(sortedEntries(directory_).size(), 1u);
}

TEST_F(KavexCyclicWriterTest, LockHeldTooLongDropsTheLineWithABanner) {
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);
  writer.logMessage("kept", 3);
  const std::int32_t sizeBefore = writer.countedSize();
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    const std::lock_guard lock(writer.lockLogger());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  kavex::test::StandardErrorCapture systemLog;
  writer.logMessage("dropped", 4);
  writer.submitToPath(directory_ + "/elsewhere");
  release.set_value();
  holder.join();

  const std::string banner =
      "\n\n\n\n******************** Error - Unable to obtain exclusive access to logger "
      "********************\n";
  EXPECT_THAT(systemLog.text(), HasSubstr(banner + "* logMessage:\"dropped\"\tlevel:4 *\n\n"));
  EXPECT_THAT(systemLog.text(), HasSubstr(banner + "* submitToPath:\"" + directory_ + "/elsewhere\" *\n\n"));
  EXPECT_EQ(writer.countedSize(), sizeBefore);
  EXPECT_EQ(readFile(pathOf(writer.fileNames().back())), "kept\n");
}

TEST_F(KavexCyclicWriterTest, UnusableDirectoryLosesLinesButNoFiles) {
  const std::string plainFile = pathOf("not-a-directory");
  touch(plainFile);
  KavexCyclicWriter writer(plainFile, 1000, 1, kFormat);
  kavex::test::StandardErrorCapture systemLog;
  writer.logMessage("one", 3);
  writer.logMessage("two", 3);
  EXPECT_EQ(writer.fileHandle(), nullptr);
  EXPECT_TRUE(writer.fileNames().empty());
  EXPECT_EQ(readFile(plainFile), "old\n");
  const std::string text = systemLog.text();
  // Every line tries again.
  EXPECT_NE(text.find("Start a new log file"), text.rfind("Start a new log file"));
}

// A real file system that fills up, in a child with a mount namespace of its own so the mount ends with it.
// The line that the full disk cuts short is taken back, and the line written once there is room again starts
// on a line of its own.
TEST_F(KavexCyclicWriterTest, FullFileSystemLeavesOnlyWholeLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string line(99, 'a');  // 100 bytes with its line feed
  const std::string result = pathOf("result");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    const std::string small = pathOf("small");
    if (::mkdir(small.c_str(), 0755) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0) {
      _exit(3);
    }
    // Two pages: the filler takes one, so the log file can grow to 4096 bytes, and the 41st line is cut
    // short.
    touch(small + "/filler", "x");
    KavexCyclicWriter writer(small, 1 << 20, 30, kFormat);
    for (int i = 0; i < 41; ++i) writer.logMessage(line, 3);
    ::unlink((small + "/filler").c_str());
    writer.logMessage("room again", 3);
    touch(result, readFile(small + "/" + writer.fileNames().back()));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this machine refuses a mount namespace";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += line + "\n";
  EXPECT_EQ(readFile(result), whole + "room again\n");
}

// Waits for `operation` a generous while; if it hangs on the FIFO, opens the FIFO's other end so it ends.
bool finishesWithoutWaitingOn(const std::string& fifo, const std::function<void()>& operation) {
  auto done = std::async(std::launch::async, operation);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  const int writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writeEnd >= 0) ::close(writeEnd);
  return false;
}

// Only regular files are the writer's: a FIFO and a folder under the prefix are neither adopted nor deleted,
// and nothing waits on the FIFO.
TEST_F(KavexCyclicWriterTest, EntriesThatAreNotRegularFilesAreLeftAlone) {
  const std::string folder = pathOf("EventEntryApp_old logs");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  touch(folder + "/keep.txt", "keep\n");
  const std::string fifo = pathOf("EventEntryApp_zz fifo");  // sorts last, as the newest file would
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  touch(pathOf(oldName(1)), "one\n");
  const std::string destination = kavex::test::makeScratchDirectory("submitted-regular");

  kavex::test::StandardErrorCapture systemLog;
  KavexCyclicWriter writer(directory_, 1000, 1, kFormat);
  EXPECT_THAT(writer.fileNames(), ElementsAre(oldName(1)));
  EXPECT_TRUE(finishesWithoutWaitingOn(fifo, [&] { writer.submitToPath(destination); }));
  EXPECT_EQ(readFile(destination + "/" + oldName(1)), "one\n");
  for (int i = 0; i < 3; ++i) writer.logMessage("line", 3);

  EXPECT_EQ(readFile(folder + "/keep.txt"), "keep\n");
  struct stat status {};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(writer.fileNames().size(), 1u);
  EXPECT_THAT(readFile(pathOf(writer.fileNames().back())), testing::EndsWith("line\n"));
  EXPECT_EQ(platform::itemKind(pathOf(oldName(1))), platform::ItemKind::None);  // a real log file goes
}

class RecordingDelegate : public QelCircularLoggerDelegate {
 public:
  void didSubmitDataToPath(const std::string& path, const std::optional<platform::Error>& error) override {
    calls.emplace_back(path, error);
  }
  std::vector<std::pair<std::string, std::optional<platform::Error>>> calls;
};

TEST_F(KavexCyclicWriterTest, SubmitCopiesEveryFileAndReportsTheLastFailure) {
  touch(pathOf(oldName(1)), "one\n");
  touch(pathOf(oldName(2)), "two\n");
  const std::string destination = kavex::test::makeScratchDirectory("submitted");
  touch(destination + "/" + oldName(1), "already there\n");
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);
  RecordingDelegate delegate;
  writer.setDelegate(&delegate);
  kavex::test::StandardErrorCapture systemLog;
  writer.submitToPath(destination);

  EXPECT_THAT(systemLog.text(), HasSubstr("Error copying file " + pathOf(oldName(1)) + " to " + destination +
                                          "/" + oldName(1) + ". err : "));
  EXPECT_EQ(readFile(destination + "/" + oldName(2)), "two\n");
  EXPECT_EQ(readFile(destination + "/" + oldName(1)), "already there\n");
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].first, destination);
  EXPECT_TRUE(delegate.calls[0].second.has_value());

  const std::string fresh = kavex::test::makeScratchDirectory("submitted-again");
  writer.submitToPath(fresh);
  ASSERT_EQ(delegate.calls.size(), 2u);
  EXPECT_FALSE(delegate.calls[1].second.has_value());
}

TEST_F(KavexCyclicWriterTest, AppendToMostRecentCountsTheFileInBytes) {
  touch(pathOf(oldName(1)), "one\n");
  touch(pathOf(oldName(2)), "\xC3\xA9t\xC3\xA9\n");  // 6 bytes, 4 units
  KavexCyclicWriter writer(directory_, 1000, 30, kFormat);
  writer.appendToMostRecentLogFile();
  EXPECT_EQ(writer.countedSize(), 6);
  ASSERT_NE(writer.fileHandle(), nullptr);
  writer.fileHandle()->logMessage("more", 3);
  EXPECT_EQ(readFile(pathOf(oldName(2))), "\xC3\xA9t\xC3\xA9\nmore\n");
  EXPECT_EQ(writer.fileNames().size(), 2u);
}

// The folder goes while lines are written (removed, made read-only, replaced by a file): nothing is lost but
// the lines that had nowhere to go, and once the folder is back, a line a moment later lands in a file there.
TEST_F(KavexCyclicWriterTest, AFolderThatGoesAndComesBackGetsTheNextLine) {
  enum class Fault { removed, replacedByAFile, readOnly };
  for (const Fault fault : {Fault::removed, Fault::replacedByAFile, Fault::readOnly}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string folder = kavex::test::makeScratchDirectory("going");
    KavexCyclicWriter writer(folder, kRoomForEveryLine, 30, kFormat);
    kavex::test::StandardErrorCapture systemLog;
    writer.logMessage("before", 3);
    const std::string first = folder + "/" + writer.fileNames().back();
    switch (fault) {
      case Fault::removed:
        ASSERT_FALSE(platform::removeItem(folder));
        break;
      case Fault::replacedByAFile:
        ASSERT_FALSE(platform::removeItem(folder));
        touch(folder, "a file\n");
        break;
      case Fault::readOnly:
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        break;
    }
    writer.logMessage("while gone", 3);
    if (fault == Fault::replacedByAFile) {
      EXPECT_EQ(readFile(folder), "a file\n");
      ASSERT_EQ(::unlink(folder.c_str()), 0);
    }
    if (fault != Fault::readOnly) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (fault == Fault::readOnly) {
      // The open file stays writable: nothing was lost at all.
      writer.logMessage("back", 3);
      EXPECT_EQ(readFile(first), "before\nwhile gone\nback\n");
    } else {
      EXPECT_TRUE(writeUntilItLandsInANewFile(writer, "back"));
      EXPECT_THAT(systemLog.text(), HasSubstr("The log file was deleted"));
    }
    EXPECT_EQ(sortedEntries(folder).size(), 1U);
  }
}

// Someone else deletes or moves away the files being written (clean-up tools do, and so does a second
// writer of the same folder): a deleted live file is left a moment later, and files gone from the folder
// leave the list by the next new file, so the count of files stays true and nothing is deleted twice.
TEST_F(KavexCyclicWriterTest, FilesDeletedOrMovedAwayByOthersLeaveTheList) {
  for (int i = 1; i <= 3; ++i) touch(pathOf(oldName(i)));
  KavexCyclicWriter writer(directory_, kRoomForEveryLine, 3, kFormat);
  writer.logMessage("one", 3);
  ASSERT_EQ(writer.fileNames().size(), 3U);  // the oldest went for the new file
  const std::string live = writer.fileNames().back();

  ASSERT_EQ(::unlink(pathOf(live).c_str()), 0);
  EXPECT_TRUE(writeUntilItLandsInANewFile(writer, "two"));
  EXPECT_EQ(std::count(writer.fileNames().begin(), writer.fileNames().end(), live),
            writer.fileNames().back() == live ? 1 : 0);

  const std::string elsewhere = kavex::test::makeScratchDirectory("moved");
  ASSERT_EQ(::rename(pathOf(oldName(2)).c_str(), (elsewhere + "/moved.log").c_str()), 0);
  ASSERT_EQ(::unlink(pathOf(oldName(3)).c_str()), 0);
  ASSERT_TRUE(watchCaughtUp(writer));
  kavex::test::StandardErrorCapture systemLog;
  writer.startNewLogFile();
  EXPECT_THAT(systemLog.text(), Not(HasSubstr("Could not remove")));
  for (const std::string& name : writer.fileNames())
    EXPECT_TRUE(platform::isRegularFile(pathOf(name))) << name;
  EXPECT_EQ(readFile(elsewhere + "/moved.log"), "old\n");
}

// A live file that someone moves away, alone (renamed in its folder, or into another) or with its folder,
// takes none of the lines that come a moment later: they start a new file in the log folder, and the moved
// file keeps what it had.
TEST_F(KavexCyclicWriterTest, AFileMovedAwayTakesNoMoreLines) {
  enum class Move { renamedInItsFolder, intoAnotherFolder, withItsFolder };
  for (const Move move : {Move::renamedInItsFolder, Move::intoAnotherFolder, Move::withItsFolder}) {
    SCOPED_TRACE(static_cast<int>(move));
    const std::string folder = kavex::test::makeScratchDirectory("moving");
    const std::string elsewhere = kavex::test::makeScratchDirectory("elsewhere");
    KavexCyclicWriter writer(folder, kRoomForEveryLine, 30, kFormat);
    writer.logMessage("before", 3);
    const std::string live = platform::appendingPathComponent(folder, writer.fileNames().back());
    std::string moved;
    switch (move) {
      case Move::renamedInItsFolder:
        moved = platform::appendingPathComponent(folder, "renamed.log");
        ASSERT_EQ(::rename(live.c_str(), moved.c_str()), 0);
        break;
      case Move::intoAnotherFolder:
        moved = platform::appendingPathComponent(elsewhere, "moved.log");
        ASSERT_EQ(::rename(live.c_str(), moved.c_str()), 0);
        break;
      case Move::withItsFolder: {
        const std::string movedFolder = platform::appendingPathComponent(elsewhere, "logs");
        moved = platform::appendingPathComponent(movedFolder, writer.fileNames().back());
        ASSERT_EQ(::rename(folder.c_str(), movedFolder.c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        break;
      }
    }
    EXPECT_TRUE(writeUntilItLandsInANewFile(writer, "after"));
    // Lines written before the watch told went on into the moved file, which has a name.
    EXPECT_THAT(readFile(moved), testing::StartsWith("before\n"));
  }
}

// Makes this process the root of a user namespace of its own in which inotify allows no more than `limit`
// ("max_inotify_watches" or "max_inotify_instances") at 0, as when the user's watches are used up; the
// machine's own limits stay as they are. Only for a child process with one thread.
bool withNoInotifyLeft(const std::string& limit) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const auto writeTo = [](const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  };
  return ::unshare(CLONE_NEWUSER) == 0 && writeTo("/proc/self/setgroups", "deny") &&
         writeTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         writeTo("/proc/sys/user/" + limit, "0");
}

// Where the kernel refuses a watch, each line asks whether its file still has a name, as a writer without a
// watch must: a deleted file is left at the very next line, and the system log says once why.
TEST_F(KavexCyclicWriterTest, WithoutInotifyLeftEachLineChecksItsFile) {
  for (const std::string limit : {"max_inotify_watches", "max_inotify_instances"}) {
    SCOPED_TRACE(limit);
    const std::string folder = kavex::test::makeScratchDirectory("unwatched");
    const std::string result = folder + ".result";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!withNoInotifyLeft(limit)) _exit(3);
      std::string text;
      {
        kavex::test::StandardErrorCapture systemLog;
        KavexCyclicWriter writer(folder, 1000, 30, kFormat);
        writer.logMessage("one", 3);
        ::unlink((folder + "/" + writer.fileNames().back()).c_str());
        writer.logMessage("two", 3);
        writer.startNewLogFile();
        text = readFile(folder + "/" + writer.fileNames().front()) + systemLog.text();
      }
      touch(result, text);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "this machine refuses a user namespace of our own";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = readFile(result);
    EXPECT_THAT(text, testing::StartsWith("two\n"));
    const std::string refusal = "Cannot watch the log folder \"" + folder + "\": ";
    EXPECT_THAT(text, HasSubstr(refusal));
    EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << "said more than once";
  }
}

// A burst of changes while the writer's process stands still overflows the kernel's queue of notices, and
// the deletion of the live file and a new file of another writer are among the notices lost: the writer
// looks at its file when it hears of the loss, and the next new file lists the folder.
TEST_F(KavexCyclicWriterTest, AfterLostNoticesTheFolderIsLookedAtAgain) {
  const std::optional<std::string> queueLimit =
      platform::readFileBounded("/proc/sys/fs/inotify/max_queued_events", 64);
  const long queued = queueLimit ? std::strtol(queueLimit->c_str(), nullptr, 10) : 0;
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "a queue of notices this long takes too long to fill";
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    KavexCyclicWriter writer(directory_, kRoomForEveryLine, 30, kFormat);
    writer.logMessage("before", 3);
    char byte = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(2);
    if (!writeUntilItLandsInANewFile(writer, "after")) _exit(3);
    const auto& names = writer.fileNames();
    _exit(std::find(names.begin(), names.end(), oldName(1)) != names.end() ? 0 : 4);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::vector<std::string> live = sortedEntries(directory_);
  ASSERT_EQ(live.size(), 1U);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::string churn = pathOf("churn");
  for (long i = 0; i <= queued / 2; ++i) {
    touch(churn, "");
    ::unlink(churn.c_str());
  }
  touch(pathOf(oldName(1)));
  ASSERT_EQ(::unlink(pathOf(live[0]).c_str()), 0);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  for (const int end : {ready[0], ready[1], go[0], go[1]}) ::close(end);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the deletion went unseen, 4: the other writer's file";
}

// How often the process's threads but the calling one went to sleep (voluntary context switches): a
// sleeping thread that is woken goes to sleep again, so this counts the wake-ups of the process's watchers.
long otherThreadsSleeps() {
  const std::string self = std::to_string(::gettid());
  long sleeps = 0;
  const std::vector<std::string> tasks = platform::contentsOfDirectory("/proc/self/task").value();
  for (const std::string& task : tasks) {
    if (task == self) continue;
    std::istringstream status(readFile("/proc/self/task/" + task + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sleeps += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return sleeps;
}

// The writer's own new files and deletions are told to its folder watch too; the watch's thread sleeps
// through them, since they tell the writer nothing it does not know (waking a thread costs more than the
// file operations themselves).
TEST_F(KavexCyclicWriterTest, TheWritersOwnNewFilesLeaveItsWatchAsleep) {
  const kavex::test::StandardErrorCapture systemLog;
  for (int i = 1; i <= 3; ++i) touch(pathOf(oldName(i)));
  ProcessTimeZone zone("UTC");
  KavexCyclicWriter writer(directory_, kRoomForEveryLine, 3, kFormat);
  writer.logMessage("first", 3);
  ASSERT_TRUE(watchCaughtUp(writer));
  const long before = otherThreadsSleeps();
  for (int second = 1; second <= 20; ++second) {
    zone.setSecondsAhead(second);
    writer.startNewLogFile();
  }
  ASSERT_TRUE(watchCaughtUp(writer));
  // 40 notices came (20 files made, 20 deleted); a few wake-ups may come from elsewhere.
  EXPECT_LT(otherThreadsSleeps() - before, 5);
  EXPECT_EQ(writer.fileNames().size(), 3U);
  EXPECT_EQ(writer.folderWatch().followed(), platform::FolderWatch::Followed::named);
}

// A forked child has no watcher thread: its lines check their file themselves, and stopping its copy of the
// watch (as its exit does) leaves the parent's watch running.
TEST_F(KavexCyclicWriterTest, AForkedChildChecksItsOwnLinesAndLeavesTheParentsWatch) {
  KavexCyclicWriter writer(directory_, kRoomForEveryLine, 30, kFormat);
  writer.logMessage("parent", 3);
  ASSERT_EQ(writer.folderWatch().followed(), platform::FolderWatch::Followed::named);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDERR_FILENO);
    alarm(10);  // a stop that waited for the parent's thread ends the child with SIGALRM
    ::unlink(pathOf(writer.fileNames().back()).c_str());
    writer.logMessage("child", 3);
    const bool leftAtOnce = readFile(pathOf(writer.fileNames().back())) == "child\n";
    writer.stopWatching();
    _exit(leftAtOnce ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child deleted the file the parent writes, too, and the parent's watch goes on telling.
  EXPECT_TRUE(writeUntilItLandsInANewFile(writer, "parent again"));
  EXPECT_EQ(writer.folderWatch().followed(), platform::FolderWatch::Followed::named);
  ASSERT_EQ(::unlink(pathOf(writer.fileNames().back()).c_str()), 0);
  EXPECT_TRUE(writeUntilItLandsInANewFile(writer, "parent at last"));
}

// Two processes write the same folder as fast as they can, with small files so they rotate and trim each
// other's files all the time, and older files that neither adopted (a third writer's) are in the folder too:
// every line in every file is whole and one process's own (or tells of lines left out), no file holds
// anything else, the folder never holds more files than the limit plus one, and no file passes its size limit
// by more than what each process may write between two readings of its length. (The two share the file of
// each second, so they make few files, and the older files may outlast the run.)
TEST_F(KavexCyclicWriterTest, TwoProcessesWritingOneFolderKeepLinesWholeAndTheCountBounded) {
  constexpr int kLimit = 5;
  constexpr std::int32_t kSizeLimit = 1 << 20;
  const std::string body(60, 'x');
  std::vector<pid_t> writers;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  for (const char tag : {'A', 'B'}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      KavexCyclicWriter writer(directory_, kSizeLimit, kLimit, kFormat);
      char byte = 0;
      if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(2);
      // Every 0.4 s a new file starts, as the size limit makes it at some pace, so each writer makes files of
      // several seconds, whose names differ.
      const auto start = std::chrono::steady_clock::now();
      auto nextRotation = start;
      for (auto now = start; now < start + std::chrono::milliseconds(2500);
           now = std::chrono::steady_clock::now()) {
        if (now >= nextRotation) {
          writer.startNewLogFile();
          nextRotation += std::chrono::milliseconds(400);
        }
        writer.logMessage(std::string(1, tag) + " " + body, 3);
      }
      _exit(0);
    }
    writers.push_back(child);
  }
  char readiness[2];
  ASSERT_EQ(::read(ready[0], readiness, 1) + ::read(ready[0], readiness + 1, 1), 2);
  for (int i = 1; i <= kLimit; ++i) touch(pathOf(oldName(i)));
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (const int end : {ready[0], ready[1], go[0], go[1]}) ::close(end);
  std::size_t most = 0;
  for (int alive = 2; alive > 0;) {
    most = std::max(most, sortedEntries(directory_).size());
    for (pid_t& child : writers) {
      int status = 0;
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        child = -1;
        --alive;
      }
    }
  }
  EXPECT_LE(most, static_cast<std::size_t>(kLimit + 1));
  const std::vector<std::string> names = sortedEntries(directory_);
  EXPECT_LE(names.size(), static_cast<std::size_t>(kLimit + 1));
  // Two processes sharing this second's file each read its length after a sixteenth of the limit of their
  // own lines: between those readings the other's lines go uncounted.
  constexpr std::int64_t kSharedFileBound = kSizeLimit + 2 * (kSizeLimit / 16) + 2 * 62 + 2 * 300;
  for (const std::string& name : names) {
    const std::string text = readFile(pathOf(name));
    EXPECT_LE(countedLength(text), kSharedFileBound) << name;
    std::istringstream lines(text);
    // The third writer's files that the two have not deleted yet hold what they held.
    if (name.starts_with("EventEntryApp_2014")) {
      EXPECT_EQ(text, "old\n") << name;
      continue;
    }
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line == "A " + body || line == "B " + body || linesLeftOutTold(line))
          << name << ": [" << line << "]";
    }
    EXPECT_EQ(text.back(), '\n') << name;
  }
}

// Lines written by `threads` threads of one writer, each "T<tag><thread> <number> " and padding to `width`
// characters, while one more thread starts new files under the writer's lock as often as it can, and another
// opens and closes files of its own, as a browser's threads do (a descriptor closed too early would be
// reused, and a line written through it would go astray); until the second has turned after they are done,
// when one last line tells of lines left out, if any.
void writeFromThreadsAcrossNewFiles(KavexCyclicWriter& writer, const std::string& tag, int threads,
                                    int linesEach, std::size_t width) {
  std::atomic<int> writing{threads};
  std::thread rotating([&] {
    while (writing.load() > 0) {
      {
        const std::lock_guard lock(writer.lockLogger());
        writer.startNewLogFile();
      }
      std::this_thread::yield();
    }
  });
  std::thread bystander([&] {
    while (writing.load() > 0) {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < linesEach; ++i) {
        std::string line = "T" + tag + std::to_string(t) + " " + std::to_string(i) + " ";
        line.resize(width, 'x');
        writer.logMessage(line, 3);
      }
      --writing;
    });
  }
  for (std::thread& thread : writers) thread.join();
  rotating.join();
  bystander.join();
  waitForTheNextSecond();
  writer.logMessage("last of " + tag, 3);
}

// What the files of a folder hold: how often each thread's numbered line is there, the lines told as left
// out, and anything else.
struct FolderLines {
  std::map<std::string, int> counts;  // "T<tag><thread> <number>" of each whole line
  long told = 0;
  std::vector<std::string> others;
  std::int64_t largestCount = 0;  // the largest file's characters without its line feeds and notes
};

FolderLines linesIn(const std::string& folder, std::size_t width) {
  FolderLines found;
  static const std::regex numbered(R"((T[0-9.]+ [0-9]+) x*)");
  for (const std::string& name : sortedEntries(folder)) {
    std::istringstream lines(readFile(platform::appendingPathComponent(folder, name)));
    std::int64_t counted = 0;
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (const std::optional<long> told = linesLeftOutTold(line)) {
        found.told += *told;
        continue;
      }
      counted += static_cast<std::int64_t>(line.size());
      if (line.size() == width && std::regex_match(line, match, numbered)) {
        ++found.counts[match[1]];
      } else {
        found.others.push_back(name);
        found.others.back().append(": ").append(line);
      }
    }
    found.largestCount = std::max(found.largestCount, counted);
  }
  return found;
}

// Threads logging at once write their lines outside the writer's lock while others wait for it, and new
// files start meanwhile: every line is whole, in exactly one file, and the one it was counted in (so no file
// passes its limit), or told as left out; none is lost.
TEST_F(KavexCyclicWriterTest, ThreadsWritingAcrossNewFilesKeepEveryLineWholeAndInOneFile) {
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  constexpr std::size_t kWidth = 60;
  constexpr std::int32_t kSizeLimit = 32 << 10;
  const kavex::test::StandardErrorCapture quiet;
  KavexCyclicWriter writer(directory_, kSizeLimit, 100000, kFormat);
  writeFromThreadsAcrossNewFiles(writer, "", kThreads, kLines, kWidth);

  const FolderLines found = linesIn(directory_, kWidth);
  EXPECT_THAT(found.others, ElementsAre(testing::EndsWith(": last of ")));
  for (const auto& [line, count] : found.counts) ASSERT_EQ(count, 1) << line;
  EXPECT_EQ(static_cast<long>(found.counts.size()) + found.told, kThreads * kLines);
  // A file started again within its second counts from its length, which lines still on their way into it
  // are not in yet: at most one line a thread beyond the limit.
  EXPECT_LE(found.largestCount, kSizeLimit + kThreads * static_cast<std::int64_t>(kWidth));
}

// The same from two processes with threads of their own, writing one folder.
TEST_F(KavexCyclicWriterTest, ProcessesWithThreadsWritingOneFolderKeepEveryLineWholeAndInOneFile) {
  constexpr int kThreads = 3;
  constexpr int kLines = 2000;
  constexpr std::size_t kWidth = 60;
  constexpr std::int32_t kSizeLimit = 32 << 10;
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      KavexCyclicWriter writer(directory_, kSizeLimit, 100000, kFormat);
      writeFromThreadsAcrossNewFiles(writer, std::to_string(process) + ".", kThreads, kLines, kWidth);
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const FolderLines found = linesIn(directory_, kWidth);
  EXPECT_THAT(found.others, testing::UnorderedElementsAre(testing::EndsWith(": last of 0."),
                                                          testing::EndsWith(": last of 1.")));
  for (const auto& [line, count] : found.counts) ASSERT_EQ(count, 1) << line;
  EXPECT_EQ(static_cast<long>(found.counts.size()) + found.told, 2L * kThreads * kLines);
  // Each process reads its file's length after a sixteenth of the limit of its own lines.
  EXPECT_LE(found.largestCount,
            kSizeLimit + 2 * (kSizeLimit / 16) + 2L * kThreads * static_cast<std::int64_t>(kWidth));
}

// A writer for many short-lived processes carries on in the newest file while the line fits: the file made
// last, which after the clock went back is not the one whose name sorts last.
TEST_F(KavexCyclicWriterTest, AppendingWriterCarriesOnInTheNewestFileWhileTheLineFits) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> madeInOrder;  // name, contents
    std::optional<std::string> appendedTo;                         // absent: a new file
  };
  const Case cases[] = {
      {"room", {{oldName(1), "one\n"}, {oldName(2), "two\n"}}, oldName(2)},
      {"full", {{oldName(1), "one\n"}, {oldName(2), std::string(97, 'x') + "\n"}}, std::nullopt},
      {"clock went back", {{oldName(9), "ahead\n"}, {oldName(1), "after\n"}}, oldName(1)},
      {"empty folder", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = kavex::test::makeScratchDirectory("appending");
    for (const auto& [name, contents] : c.madeInOrder) {
      touch(platform::appendingPathComponent(folder, name), contents);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later birth time, not the same tick
    }
    KavexCyclicWriter writer(folder, 100, 30, kFormat, KavexCyclicWriter::FileChoice::appendToMostRecent);
    writer.logMessage("line", 3);
    const std::string written = writer.fileNames().back();
    if (c.appendedTo) {
      EXPECT_EQ(written, *c.appendedTo);
      EXPECT_EQ(sortedEntries(folder).size(), c.madeInOrder.size());
    } else {
      EXPECT_EQ(sortedEntries(folder).size(), c.madeInOrder.size() + 1);
    }
    const auto before = std::find_if(c.madeInOrder.begin(), c.madeInOrder.end(),
                                     [&](const auto& made) { return made.first == written; });
    std::string expected = before == c.madeInOrder.end() ? "" : before->second;
    expected += "line\n";
    EXPECT_EQ(readFile(platform::appendingPathComponent(folder, written)), expected);
  }
}

// Two processes append to one file at once, as the hosts of two pages do. Every line stays whole and one
// process's own, and the shared file passes its limit by little although each process writes lines the other
// does not count.
TEST_F(KavexCyclicWriterTest, TwoProcessesAppendingToOneFileKeepLinesWholeAndTheFileNearItsLimit) {
  constexpr std::int32_t kLimit = 64 << 10;
  const std::string body(60, 'x');
  const std::string shared = pathOf(oldName(1));
  touch(shared, "");
  std::vector<pid_t> writers;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  for (const char tag : {'A', 'B'}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      KavexCyclicWriter writer(directory_, kLimit, 5, kFormat,
                               KavexCyclicWriter::FileChoice::appendToMostRecent);
      writer.logMessage(std::string(1, tag) + " first", 3);  // both have the shared file open before they go
      char byte = 0;
      if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(2);
      for (int i = 0; i < 3000; ++i) writer.logMessage(std::string(1, tag) + " " + body, 3);
      _exit(0);
    }
    writers.push_back(child);
  }
  char readiness[2];
  ASSERT_EQ(::read(ready[0], readiness, 1) + ::read(ready[0], readiness + 1, 1), 2);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (const int end : {ready[0], ready[1], go[0], go[1]}) ::close(end);
  for (const pid_t child : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string sharedText = readFile(shared);
  EXPECT_THAT(sharedText, HasSubstr("A first\n"));
  EXPECT_THAT(sharedText, HasSubstr("B first\n"));
  EXPECT_GT(sharedText.size(), static_cast<std::size_t>(kLimit) * 7 / 8);
  EXPECT_LE(sharedText.size(), static_cast<std::size_t>(kLimit) * 9 / 8);
  for (const std::string& name : sortedEntries(directory_)) {
    std::istringstream lines(readFile(pathOf(name)));
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line == "A " + body || line == "B " + body || line == "A first" || line == "B first")
          << name << ": [" << line << "]";
    }
  }
}

TEST(KavexCyclicWriterNamesTest, PrefixAndTimeStamp) {
  KavexCyclicWriter writer("/nonexistent", 10, 1, kFormat);
  EXPECT_TRUE(writer.matchFilenameToFormat("EventEntryApp_anything"));
  EXPECT_FALSE(writer.matchFilenameToFormat("eventEntryApp_2014"));
  EXPECT_FALSE(writer.matchFilenameToFormat("EventEntryApp"));
  KavexCyclicWriter dotted("/nonexistent", 10, 1, "Name.%@");
  EXPECT_TRUE(dotted.matchFilenameToFormat("Name_x"));

  setenv("TZ", "UTC0", 1);
  tzset();
  const auto moment = platform::Clock::from_time_t(1393855509);  // 2014-03-03 14:05:09 UTC
  EXPECT_EQ(KavexCyclicWriter::formatedDateAndTimeFromNSDate(moment), "2014-03-03 14.05.09");

  // The name is the format with the time stamp in its "%@", as the format language fills it.
  const char* const stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}";
  const std::pair<const char*, std::string> names[] = {
      {kFormat, std::string("EventEntryApp_") + stamp + "_\\.log"},
      {"%@", stamp},
      {"Log %% of %@.txt", std::string("Log % of ") + stamp + "\\.txt"},
      {"Plain", "Plain"},
      {"Two %@ %d", "Two %@ %d"},  // a format that cannot be filled stands as it is
  };
  for (const auto& [format, name] : names) {
    EXPECT_THAT(KavexCyclicWriter("/nonexistent", 10, 1, format).getFormattedLogFilename(),
                testing::MatchesRegex(name))
        << format;
  }
}

}  // namespace
