// kavex-gather-logs copies the product's log files into a folder for a support request through the rotating
// writer's copy: only the writer's files, each whole; a file that cannot be copied is reported as the writer
// reports it while the others still come.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::ChildProcess;
using kavex::test::logDirectory;
using kavex::test::readFile;

// Two names in the writer's form, one second apart.
const std::string kOlder = "EventEntryApp_2031-01-02 03.04.05_.log";
const std::string kNewer = "EventEntryApp_2031-01-02 03.04.06_.log";

// `status` is the exit status, or -1 when the wait of 20 seconds yields none; no test expects -1,
// so a hang fails the comparison.
struct Outcome {
  int status;
  std::string output;
  std::string errors;
};

// Callers pass just the arguments; the program's path goes in front of them here.
Outcome gather(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KAVEX_GATHER_LOGS);
  ChildProcess child(std::move(arguments));
  const int status = child.waitForExit(std::chrono::seconds(20)).value_or(-1);
  return {status, child.output(), child.errorOutput()};
}

// Each test starts with exactly three files in the log folder: two that the tool must gather and
// notes.txt, which it must leave out. The folder is removed first because the tests share it, and
// one of them deletes it while another adds 35 files.
class KavexGatherLogsTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::removeItem(logDirectory());
    // A result that converts to true means failure here, hence ASSERT_FALSE.
    ASSERT_FALSE(platform::createDirectory(logDirectory(), true));
    kavex::test::writeFile(logDirectory() + "/" + kOlder, "older line ✓\n");
    kavex::test::writeFile(logDirectory() + "/" + kNewer, "newer line\n");
    kavex::test::writeFile(logDirectory() + "/notes.txt", "not a log file\n");
  }
};

TEST_F(KavexGatherLogsTest, CopiesTheWritersFilesWholeIntoANewFolder) {
  // Only the parent exists, so the tool has to make "for support" itself, with the space in its
  // name.
  const std::string folder = kavex::test::makeScratchDirectory("request") + "/for support";
  const Outcome run = gather({folder});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.output, "2 log files from " + logDirectory() + "\ncopied to " + folder + "\n");
  EXPECT_EQ(readFile(folder + "/" + kOlder), "older line ✓\n");
  EXPECT_EQ(readFile(folder + "/" + kNewer), "newer line\n");
  // Two entries, so notes.txt did not come along.
  EXPECT_EQ(platform::contentsOfDirectory(folder)->size(), 2u);
  // Gathering leaves the log folder as it was: no new file, nothing removed.
  EXPECT_EQ(platform::contentsOfDirectory(logDirectory())->size(), 3u);
}

TEST_F(KavexGatherLogsTest, MoreFilesThanThePlugInKeepsAreAllGatheredAndNoneDeleted) {
  // Seconds 10 to 44 give 35 more logs. With the two from SetUp 37 are copied, and with notes.txt
  // 38 stay in the log folder.
  for (int second = 10; second < 45; ++second) {
    kavex::test::writeFile(
        logDirectory() + "/EventEntryApp_2031-01-02 03.05." + std::to_string(second) + "_.log", "line\n");
  }
  const std::string folder = kavex::test::makeScratchDirectory("many");
  const Outcome run = gather({folder});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(platform::contentsOfDirectory(folder)->size(), 37u);
  EXPECT_EQ(platform::contentsOfDirectory(logDirectory())->size(), 38u);
}

TEST_F(KavexGatherLogsTest, WithoutAFolderItMakesOneInTheHome) {
  const Outcome run = gather({});
  EXPECT_EQ(run.status, 0) << run.errors;
  const std::string prefix = "copied to " + kavex::test::TemporaryHome::path() + "/Kavex Palisto logs ";
  const std::size_t at = run.output.find(prefix);
  ASSERT_NE(at, std::string::npos) << run.output;
  // "copied to " has 10 characters, so the path starts at `at` + 10; the length takes off one more
  // for the final newline. With 60 characters of output and `at` 20, it takes 29 characters from
  // 30 and leaves out the newline at 59. This holds only while the path ends the output.
  const std::string folder = run.output.substr(at + 10, run.output.size() - at - 11);
  EXPECT_EQ(readFile(folder + "/" + kNewer), "newer line\n");
  // The folder lies in the home that all tests of this program share, so it would outlast this
  // test.
  platform::removeItem(folder);
}

// The copies hold what the log holds: with the usual umask 022 a folder it makes, by default or as asked, is
// the user's alone, while a parent made on the way and a folder that was already there keep their modes.
TEST_F(KavexGatherLogsTest, TheFolderItMakesIsTheUsersAlone) {
  // The mask 07777 drops the file type bits, leaving a value that compares with 0755 or 0700. A
  // lambda that returns a value cannot use ASSERT_EQ, so a failed stat is an EXPECT.
  const auto modeOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  const std::string scratch = kavex::test::makeScratchDirectory("private");
  const std::string existing = kavex::test::makeScratchDirectory("existing");
  // Set explicitly, so the expected mode does not depend on the umask the directory was made
  // under.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  // Child processes inherit the umask. It is put back before the first check on the results,
  // because a failing ASSERT leaves the test at once and would carry 022 into the next one.
  const mode_t previous = ::umask(022);
  // Both "made" and "for support" are missing. The parent gets the ordinary mode, 0777 without
  // 022, which is 0755, while the folder asked for must be 0700. The trailing slash must not
  // change which of the two counts as the folder.
  const Outcome asked = gather({scratch + "/made/for support/"});
  const Outcome byDefault = gather({});
  const Outcome into = gather({existing});
  ::umask(previous);
  EXPECT_EQ(asked.status, 0) << asked.errors;
  EXPECT_EQ(modeOf(scratch + "/made"), 0755U);
  EXPECT_EQ(modeOf(scratch + "/made/for support"), 0700U);
  EXPECT_EQ(byDefault.status, 0) << byDefault.errors;
  const std::size_t at = byDefault.output.find("copied to ");
  ASSERT_NE(at, std::string::npos) << byDefault.output;
  const std::string folder = byDefault.output.substr(at + 10, byDefault.output.size() - at - 11);
  EXPECT_EQ(modeOf(folder), 0700U);
  platform::removeItem(folder);
  EXPECT_EQ(into.status, 0) << into.errors;
  EXPECT_EQ(modeOf(existing), 0755U);
}

TEST_F(KavexGatherLogsTest, AFileThatCannotBeCopiedIsReportedAndTheOthersStillCome) {
  const std::string folder = kavex::test::makeScratchDirectory("busy");
  // A file of the same name in the target makes the copy of kOlder fail; its text is checked again
  // at the end to show that it was not overwritten.
  kavex::test::writeFile(folder + "/" + kOlder, "already here\n");
  const Outcome run = gather({folder});
  // Status 1 stands for a partial result, as opposed to the 2 expected when there is no log
  // folder.
  EXPECT_EQ(run.status, 1);
  // The comparison stops after "err : ", so the reason that follows may have any wording.
  EXPECT_NE(run.errors.find("Error copying file " + logDirectory() + "/" + kOlder + " to " + folder + "/" +
                            kOlder + ". err : "),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.output.find("not all could be copied: "), std::string::npos) << run.output;
  EXPECT_EQ(readFile(folder + "/" + kOlder), "already here\n");
  EXPECT_EQ(readFile(folder + "/" + kNewer), "newer line\n");
}

TEST_F(KavexGatherLogsTest, NoLogFolderIsAClearFailure) {
  // Undoes what SetUp made; the next test's SetUp creates the folder again.
  platform::removeItem(logDirectory());
  const Outcome run = gather({kavex::test::makeScratchDirectory("none") + "/out"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.errors.find("no log folder at " + logDirectory()), std::string::npos) << run.errors;
}

}  // namespace
