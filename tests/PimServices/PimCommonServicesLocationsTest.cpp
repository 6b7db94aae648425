// The product's locations in a temporary home and the preparation of an installed application: execute
// bits and the quarantine attribute on real files, with the exact lines of the shared logger.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "tests/PimServices/ServicesTestSupport.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/TemporaryHome.h"

namespace {

using Lines = std::vector<std::string>;

// Linux lets ordinary processes set attributes in the "user." namespace, hence the prefix before
// the macOS name.
constexpr const char* kQuarantine = "user.com.apple.quarantine";
const std::string kSetBit = "+[PimCommonServices applicationSetExecutableBit:]";
const std::string kRemoveWarning = "+[PimCommonServices applicationRemoveInternetWarning:]";

mode_t modeOf(const std::string& path) {
  // Zeroed first, so that a failed stat gives mode 0 besides the reported failure, not a random
  // value.
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky, which the tests below also expect to survive.
  return status.st_mode & 07777;
}

void writeFileWithMode(const std::string& path, mode_t mode) {
  ASSERT_FALSE(platform::writeFileAtomically(path, "#!/bin/sh\n"));
  // The mode is set with chmod after the write because the umask would otherwise take part in it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool setQuarantine(const std::string& path) {
  // The value is 18 bytes long without its terminating zero. The "l" form acts on a link itself
  // and not on its target, and flags of 0 create the attribute or replace it.
  return ::lsetxattr(path.c_str(), kQuarantine, "0083;5f3c;Browser;", 18, 0) == 0;
}

bool hasQuarantine(const std::string& path) {
  // A size of 0 asks for the length alone, so no buffer is needed and an attribute with an empty
  // value still counts as present.
  return ::lgetxattr(path.c_str(), kQuarantine, nullptr, 0) >= 0;
}

class PimCommonServicesLocationsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Kept before a test changes HOME, so that TearDown can restore the variable from it.
    home_ = kavex::test::TemporaryHome::path();
    dir_ = kavex::test::makeScratchDirectory(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    // Tests create these two items in the shared temporary home. Some tests expect no application
    // there, so leftovers would change their results.
    platform::removeItem(home_ + "/.local/share/Kavex Palisto");
    platform::removeItem(home_ + "/Applications");
  }
  // User attributes need a file system that keeps them; the temporary home's may not.
  void requireUserAttributes() {
    const std::string probe = dir_ + "/xattr-probe";
    ASSERT_FALSE(platform::writeFileAtomically(probe, ""));
    if (!setQuarantine(probe)) GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }

  std::string home_;
  std::string dir_;
  // As a member it is made before SetUp and lives until after TearDown, so it records the lines of
  // the whole test body.
  kavex::test::ServicesLogRecorder log_;
};

TEST_F(PimCommonServicesLocationsTest, TheProductDirectoryIsCreatedWithItsParentsOnceAndFoundAfterwards) {
  // None of these three levels exists yet, so the call has to make the parents as well.
  const std::string data = dir_ + "/deep/er/share";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoDirectory(), data + "/Kavex Palisto");
  EXPECT_EQ(platform::itemKind(data + "/Kavex Palisto"), platform::ItemKind::Directory);
  // The second call meets an existing directory and returns the same path; the empty log below
  // shows that this is not treated as an error.
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoDirectory(), data + "/Kavex Palisto");
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoLogDirectory(), data + "/Kavex Palisto/Logs");
  // The log path is just the product directory with "/Logs" added. Asking for it makes the product
  // directory but not the log folder, which is left to whoever opens the log.
  EXPECT_EQ(platform::itemKind(data + "/Kavex Palisto/Logs"), platform::ItemKind::None);
  EXPECT_EQ(log_.lines(), Lines{});

  ::unsetenv("XDG_DATA_HOME");
  // With the variable unset the path falls back to .local/share under the home.
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoDirectory(), home_ + "/.local/share/Kavex Palisto");
}

TEST_F(PimCommonServicesLocationsTest, APlainFileAtTheProductDirectoryCountsAndIsLeftAlone) {
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  ASSERT_FALSE(platform::writeFileAtomically(dir_ + "/Kavex Palisto", "mine"));
  // An existing item is accepted without a look at its kind, so the caller gets a path that is not
  // a directory, and the file keeps its content.
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoDirectory(), dir_ + "/Kavex Palisto");
  EXPECT_EQ(platform::readFileBounded(dir_ + "/Kavex Palisto", 100), "mine");
  EXPECT_EQ(log_.lines(), Lines{});
}

TEST_F(PimCommonServicesLocationsTest, AProductDirectoryThatCannotBeCreatedIsAbsentWithOneErrorLine) {
  ASSERT_FALSE(platform::writeFileAtomically(dir_ + "/file", ""));
  // A plain file stands where a parent directory is needed, which fails for root too, unlike a
  // directory without write permission.
  const std::string data = dir_ + "/file/share";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // The message names "share" and not "Kavex Palisto": parents are made from the top down, and
  // this is the first that fails.
  const std::string reason = "Could not create directory \"" + dir_ + "/file/share\": Not a directory";
  const Lines failed = {
      "Error +[PimCommonServices pathToKavexPalistoDirectory] Failed to create path to "
      "directory. Error is: " +
      reason};
  EXPECT_FALSE(PimCommonServices::pathToKavexPalistoDirectory());
  EXPECT_EQ(log_.lines(), failed);
  log_.clear();
  // The log path is built on the product directory, so it is absent too, and the failure is logged
  // once and not again for the log folder.
  EXPECT_FALSE(PimCommonServices::pathToKavexPalistoLogDirectory());
  EXPECT_EQ(log_.lines(), failed);
}

TEST_F(PimCommonServicesLocationsTest, UserFoldersFollowHome) {
  EXPECT_EQ(PimCommonServices::pathToApplicationUserDirectory(), home_ + "/Applications");
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoInternetPlugin(), home_ + "/.local/lib/Internet Plug-Ins");
  ::setenv("HOME", dir_.c_str(), 1);
  // The answers change as soon as HOME does, so neither path is remembered from the calls above.
  EXPECT_EQ(PimCommonServices::pathToApplicationUserDirectory(), dir_ + "/Applications");
  EXPECT_EQ(PimCommonServices::pathToKavexPalistoInternetPlugin(), dir_ + "/.local/lib/Internet Plug-Ins");
  // Unlike the product directory, these folders are named but not created.
  EXPECT_EQ(platform::itemKind(dir_ + "/Applications"), platform::ItemKind::None);
}

TEST_F(PimCommonServicesLocationsTest, OnlyTheOwnersExecuteBitIsSetAndTheOtherBitsStay) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The cases cover a plain file, one with set-user-ID, one where group and others may already
  // execute, and one with set-group-ID. The third shows that execute bits of others do not count
  // as the owner's.
  for (const Case& c : {Case{0644, 0744}, Case{04644, 04744}, Case{0611, 0711}, Case{02600, 02700}}) {
    const std::string path = dir_ + "/executable";
    writeFileWithMode(path, c.before);
    // The rounds share one recorder, so the lines of the round before must go.
    log_.clear();
    EXPECT_TRUE(PimCommonServices::applicationSetExecutableBit(path));
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
    // The numbers in the lines are decimal: mask 64 is octal 0100, the owner's execute bit, and
    // 0644 is printed as 420, 04644 as 2468. The flags are those from before the change.
    const Lines expected = {
        "Info " + kSetBit + " got file status mode, check exe bit",
        "Info " + kSetBit + " exe bit isn't set",
        "Info " + kSetBit + " attempting to set [" + path + "] with mask [64], current flags [" +
            std::to_string(c.before) + "]",
        "Info " + kSetBit + " exe bit is set",
    };
    EXPECT_EQ(log_.lines(), expected) << std::oct << c.before;
  }
}

TEST_F(PimCommonServicesLocationsTest, AnExecutableThatHasTheBitIsLeftAlone) {
  const std::string path = dir_ + "/executable";
  // The owner's bit is already there, so the two lines about an attempt are missing and the mode
  // stays the same, special bit included.
  writeFileWithMode(path, 04754);
  EXPECT_TRUE(PimCommonServices::applicationSetExecutableBit(path));
  EXPECT_EQ(modeOf(path), 04754u);
  EXPECT_EQ(log_.lines(), (Lines{"Info " + kSetBit + " got file status mode, check exe bit",
                                 "Info " + kSetBit + " exe bit is set"}));
}

TEST_F(PimCommonServicesLocationsTest, AMissingOrAbsentExecutableFailsWithTheStatValue) {
  // The number is what stat returned, not errno. The line about the file status is absent because
  // the mode was never obtained.
  const Lines failed = {"Error " + kSetBit + " finished, failed to set exe bit, error : [-1]"};
  EXPECT_FALSE(PimCommonServices::applicationSetExecutableBit(dir_ + "/missing"));
  EXPECT_EQ(log_.lines(), failed);
  log_.clear();
  // No path at all ends the same way as a path to nothing, with the same single line.
  EXPECT_FALSE(PimCommonServices::applicationSetExecutableBit(std::nullopt));
  EXPECT_EQ(log_.lines(), failed);
}

// procfs refuses every mode change, to root as well, so this works wherever the tests run.
TEST_F(PimCommonServicesLocationsTest, ARefusedChmodFailsWithItsReturnValue) {
  const std::string path = "/proc/self/status";
  // Read from the running kernel, not written as a constant, because it is also the number
  // expected in the log line.
  const mode_t mode = modeOf(path);
  // Without this precondition the call would find the bit set and succeed without trying chmod.
  ASSERT_EQ(mode & S_IXUSR, 0u);
  EXPECT_FALSE(PimCommonServices::applicationSetExecutableBit(path));
  EXPECT_EQ(log_.lines(), (Lines{
                              "Info " + kSetBit + " got file status mode, check exe bit",
                              "Info " + kSetBit + " exe bit isn't set",
                              "Info " + kSetBit + " attempting to set [" + path +
                                  "] with mask [64], current flags [" + std::to_string(mode) + "]",
                              "Error " + kSetBit + " finished, failed to set exe bit, error : [-1]",
                          }));
}

TEST_F(PimCommonServicesLocationsTest, TheQuarantineAttributeIsRemovedWhenPresentAndReportedWhenNot) {
  requireUserAttributes();
  const std::string bundle = dir_ + "/Downloaded.app";
  kavex::test::writeBundle(bundle, {{"CFBundleVersion", "1"}});
  // A file inside the bundle is marked as well, to show that removal does not go down into the
  // bundle.
  const std::string inner = bundle + "/Contents/Info.plist";
  ASSERT_TRUE(setQuarantine(bundle));
  ASSERT_TRUE(setQuarantine(inner));

  EXPECT_TRUE(PimCommonServices::applicationRemoveInternetWarning(bundle));
  EXPECT_FALSE(hasQuarantine(bundle));
  EXPECT_TRUE(hasQuarantine(inner)) << "only the path itself is touched";
  EXPECT_EQ(log_.lines(),
            Lines{"Info " + kRemoveWarning + " removing downloaded file warning flag : " + bundle});

  log_.clear();
  // A missing attribute is no failure: the answer stays true. The "removing" line is logged before
  // the outcome is known, so "not found" follows it and does not replace it.
  EXPECT_TRUE(PimCommonServices::applicationRemoveInternetWarning(bundle));
  EXPECT_EQ(log_.lines(),
            (Lines{"Info " + kRemoveWarning + " removing downloaded file warning flag : " + bundle,
                   "Info " + kRemoveWarning + " not found downloaded file warning flag"}));
}

TEST_F(PimCommonServicesLocationsTest, TheQuarantineOfALinksTargetIsNotTouched) {
  requireUserAttributes();
  const std::string target = dir_ + "/Target.app";
  const std::string link = dir_ + "/Link.app";
  ASSERT_FALSE(platform::createDirectory(target, false));
  ASSERT_TRUE(setQuarantine(target));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link has no attribute of its own, so the call reports "not found" and the mark on the
  // target stays. Following the link would clear it.
  EXPECT_TRUE(PimCommonServices::applicationRemoveInternetWarning(link));
  EXPECT_TRUE(hasQuarantine(target));
  EXPECT_EQ(log_.lines().back(), "Info " + kRemoveWarning + " not found downloaded file warning flag");
}

// An immutable file keeps its attributes even against root; making one needs CAP_LINUX_IMMUTABLE.
TEST_F(PimCommonServicesLocationsTest, AQuarantineThatCannotBeRemovedIsReportedAndTheAnswerIsStillTrue) {
  requireUserAttributes();
  const std::string path = dir_ + "/Locked.app";
  ASSERT_FALSE(platform::writeFileAtomically(path, ""));
  ASSERT_TRUE(setQuarantine(path));
  // The same descriptor serves to set the flag and to take it away again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Holds the file's original flags, which are written back after the call.
  int flags = 0;
  int immutable = 0;
  // The first operand fills the flags; the second adds the immutable bit and tries to set it.
  // Either one fails where the file system lacks such flags or the process lacks the privilege.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (immutable = flags | FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0)) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    GTEST_SKIP() << "cannot make an immutable file here: " << std::strerror(error);
  }
  // The answer is kept and checked later, so that the flag is lifted first; an immutable file
  // could not be deleted with the scratch directory.
  const bool answer = PimCommonServices::applicationRemoveInternetWarning(path);
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_TRUE(answer);
  EXPECT_EQ(
      log_.lines(),
      (Lines{"Info " + kRemoveWarning + " removing downloaded file warning flag : " + path,
             "Error " + kRemoveWarning +
                 " failed to remove downloaded file warning flag : Operation not permitted, run anyway"}));
}

TEST_F(PimCommonServicesLocationsTest, PreparingTheParticipantSetsItsBitThenClearsItsQuarantine) {
  requireUserAttributes();
  const std::string bundle = home_ + "/Applications/Kavex Palisto.app";
  const std::string executable = bundle + "/Contents/MacOS/Kavex Palisto";
  kavex::test::writeBundle(bundle, {{"CFBundleExecutable", "Kavex Palisto"}});
  // Starts without the execute bit and with the bundle marked, so both steps have work to do.
  writeFileWithMode(executable, 0644);
  ASSERT_TRUE(setQuarantine(bundle));

  EXPECT_TRUE(PimCommonServices::prepareParticipantAfterInstall());
  // Mode 0644, logged as 420, becomes 0744. The bit is set on the executable inside the bundle,
  // while the quarantine is taken from the bundle directory.
  EXPECT_EQ(modeOf(executable), 0744u);
  EXPECT_FALSE(hasQuarantine(bundle));
  EXPECT_EQ(log_.lines(), (Lines{
                              "Info " + kSetBit + " got file status mode, check exe bit",
                              "Info " + kSetBit + " exe bit isn't set",
                              "Info " + kSetBit + " attempting to set [" + executable +
                                  "] with mask [64], current flags [420]",
                              "Info " + kSetBit + " exe bit is set",
                              "Info " + kRemoveWarning + " removing downloaded file warning flag : " + bundle,
                          }));
}

TEST_F(PimCommonServicesLocationsTest, PreparingAMissingApplicationFailsWithoutTouchingTheQuarantine) {
  const Lines failed = {"Error " + kSetBit + " finished, failed to set exe bit, error : [-1]"};
  // Relies on the home having no application, which TearDown of the other tests ensures. The
  // single line shows that a failed first step ends the preparation before the quarantine step.
  EXPECT_FALSE(PimCommonServices::prepareParticipantAfterInstall());
  EXPECT_EQ(log_.lines(), failed);

  log_.clear();
  ::setenv("XDG_DATA_HOME", (dir_ + "/share").c_str(), 1);
  // The client's path starts from the product directory, and asking for that path creates it, even
  // though the application inside is missing.
  EXPECT_FALSE(PimCommonServices::prepareNativeClientAfterInstall());
  EXPECT_EQ(log_.lines(), failed);
  EXPECT_EQ(platform::itemKind(dir_ + "/share/Kavex Palisto"), platform::ItemKind::Directory)
      << "the product directory is made on the way";
}

TEST_F(PimCommonServicesLocationsTest, PreparingTheNativeClientUsesTheProductDirectory) {
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  const std::string bundle = dir_ + "/Kavex Palisto/KavexPalisto.app";
  const std::string executable = bundle + "/Contents/MacOS/KavexPalisto";
  kavex::test::writeBundle(bundle, {{"CFBundleExecutable", "KavexPalisto"}});
  // The bit is present and no quarantine was set, so both steps find nothing to change and the
  // result is still true.
  writeFileWithMode(executable, 0755);
  EXPECT_TRUE(PimCommonServices::prepareNativeClientAfterInstall());
  EXPECT_EQ(log_.lines(), (Lines{
                              "Info " + kSetBit + " got file status mode, check exe bit",
                              "Info " + kSetBit + " exe bit is set",
                              "Info " + kRemoveWarning + " removing downloaded file warning flag : " + bundle,
                              "Info " + kRemoveWarning + " not found downloaded file warning flag",
                          }));
}

TEST_F(PimCommonServicesLocationsTest, WithoutASharedLoggerTheLinesAreDroppedAndTheResultsStand) {
  const std::string path = dir_ + "/executable";
  writeFileWithMode(path, 0600);
  {
    kavex::test::ServicesLogRecorder replaced;  // its end clears the shared logger
  }
  // The return values come from the file operations, so they must be the same when there is no
  // logger to write to.
  EXPECT_TRUE(PimCommonServices::applicationSetExecutableBit(path));
  EXPECT_EQ(modeOf(path), 0700u);
  // The file has no quarantine, which counts as success here too.
  EXPECT_TRUE(PimCommonServices::applicationRemoveInternetWarning(path));
}

}  // namespace
