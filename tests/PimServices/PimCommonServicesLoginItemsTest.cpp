// Login items on real autostart entries, and the OS version with its lines from the running kernel.

#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "tests/PimServices/ServicesTestSupport.h"
#include "tests/support/ScopedConfigHome.h"
#include "tests/support/TemporaryHome.h"

namespace {

using Lines = std::vector<std::string>;

class PimCommonServicesLoginItemsTest : public testing::Test {
 protected:
  // A missing autostart directory counts as no entries, the state before the first item is added.
  std::size_t entryCount() const {
    return platform::contentsOfDirectory(autostart_).value_or(Lines{}).size();
  }

  kavex::test::ScopedConfigHome config_;
  // Initialized from config_, which must therefore stay declared above it.
  const std::string autostart_ = config_.autostart();
  // Nothing exists at this path; the login item calls work with the text of the path.
  const std::string participant_ = "/home/user/Applications/Kavex Palisto.app";
};

TEST_F(PimCommonServicesLoginItemsTest, AnItemIsAddedOnce) {
  EXPECT_FALSE(PimCommonServices::isLoginItem(participant_));
  EXPECT_TRUE(PimCommonServices::addLoginItem(participant_));
  // False means that nothing was added, here because the path is already listed; the entry count
  // of one confirms that no second file was written.
  EXPECT_FALSE(PimCommonServices::addLoginItem(participant_));
  EXPECT_EQ(entryCount(), 1u);
  ASSERT_EQ(PimCommonServices::loginItems().size(), 1u);
  EXPECT_EQ(PimCommonServices::loginItems()[0].location, participant_);
  EXPECT_TRUE(PimCommonServices::isLoginItem(participant_));
}

TEST_F(PimCommonServicesLoginItemsTest, RemovingAnAbsentItemChangesNothing) {
  // An unrelated entry is there so that a removal that matched too loosely would have something to
  // delete.
  ASSERT_TRUE(PimCommonServices::addLoginItem("/opt/Other.app"));
  EXPECT_FALSE(PimCommonServices::removeLoginItem(participant_));
  EXPECT_EQ(entryCount(), 1u);

  ASSERT_TRUE(PimCommonServices::addLoginItem(participant_));
  EXPECT_TRUE(PimCommonServices::removeLoginItem(participant_));
  EXPECT_FALSE(PimCommonServices::isLoginItem(participant_));
  // The second removal finds nothing and says so, and the other application's entry outlives both.
  EXPECT_FALSE(PimCommonServices::removeLoginItem(participant_));
  EXPECT_TRUE(PimCommonServices::isLoginItem("/opt/Other.app"));
}

TEST_F(PimCommonServicesLoginItemsTest, APathSpelledDifferentlyIsAnotherItem) {
  ASSERT_TRUE(PimCommonServices::addLoginItem(participant_));
  // A trailing slash, other letter case and a "./" step: paths are compared as text, without being
  // resolved or folded.
  for (const std::string& spelling :
       {participant_ + "/", std::string("/home/user/Applications/kavex palisto.app"),
        std::string("/home/user/Applications/./Kavex Palisto.app")}) {
    EXPECT_FALSE(PimCommonServices::loginItemForPath(spelling)) << spelling;
    EXPECT_FALSE(PimCommonServices::removeLoginItem(spelling)) << spelling;
  }
  // The same rule applies when adding, so one application can be listed twice under two spellings.
  EXPECT_TRUE(PimCommonServices::addLoginItem(participant_ + "/"));
  EXPECT_EQ(PimCommonServices::loginItems().size(), 2u);
}

TEST_F(PimCommonServicesLoginItemsTest, EntriesOthersWroteAreFoundAndRemovableAndBrokenOnesAreSkipped) {
  ASSERT_FALSE(platform::createDirectory(autostart_, true));
  // The group header lacks its bracket and the quote in Exec is never closed, so no path can be
  // read from it.
  ASSERT_FALSE(platform::writeFileAtomically(autostart_ + "/0-broken.desktop", "[Desktop Entry\nExec=\"\n"));
  // The path is taken from the quoted first word of Exec, so the argument after it does not
  // prevent a match.
  ASSERT_FALSE(platform::writeFileAtomically(
      autostart_ + "/1-theirs.desktop",
      "[Desktop Entry]\nType=Application\nName=Theirs\nExec=\"" + participant_ + "\" --minimized\n"));
  ASSERT_FALSE(platform::writeFileAtomically(
      autostart_ + "/2-again.desktop", "[Desktop Entry]\nType=Application\nExec=\"" + participant_ + "\"\n"));

  const std::optional<platform::LoginItem> item = PimCommonServices::loginItemForPath(participant_);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->entryPath, autostart_ + "/1-theirs.desktop") << "the first in name order";
  // An entry written by another program also blocks a second one for the same path.
  EXPECT_FALSE(PimCommonServices::addLoginItem(participant_));
  EXPECT_TRUE(PimCommonServices::removeLoginItem(participant_));
  // One call removes one entry, the first in name order. The path is still a login item until the
  // second entry is removed too.
  EXPECT_EQ(PimCommonServices::loginItemForPath(participant_)->entryPath, autostart_ + "/2-again.desktop");
  // The broken entry is passed over, not cleaned up.
  EXPECT_EQ(platform::itemKind(autostart_ + "/0-broken.desktop"), platform::ItemKind::Other);
}

class PimCommonServicesSystemVersionTest : public testing::Test {
 protected:
  kavex::test::ServicesLogRecorder log_;
  // The name that the log line carries before its message.
  static constexpr const char* func = "+[PimCommonServices getMacOSXVersion]";
};

TEST_F(PimCommonServicesSystemVersionTest, TheVersionIsTheKernelsMajorAndMinorAndTheLineHasAllThree) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  int major = 0, minor = 0, patch = 0;
  // Two numbers are enough: for a release without a third one, patch keeps its 0, and the line is
  // expected to end in ".0". A release such as "6.8.0-45-generic" gives version "6.8" and the line
  // "6.8.0".
  ASSERT_GE(std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch), 2) << names.release;

  EXPECT_EQ(PimCommonServices::getMacOSXVersion(), std::to_string(major) + "." + std::to_string(minor));
  EXPECT_EQ(log_.lines(), Lines{std::string("Info ") + func + " Mac OS Version : " + std::to_string(major) +
                                "." + std::to_string(minor) + "." + std::to_string(patch)});
}

// The UNAME26 personality makes the kernel report a 2.6 release, a version other than the real one.
TEST_F(PimCommonServicesSystemVersionTest, AnotherReportedReleaseGivesItsVersion) {
  // This argument asks for the current personality without changing it, so the value can be put
  // back later.
  const int previous = ::personality(0xffffffff);
  if (previous < 0 || ::personality(static_cast<unsigned long>(previous) | UNAME26) < 0) {
    GTEST_SKIP() << "the personality cannot be changed here";
  }
  // Read while the changed personality is in force, so it is the same release that the call below
  // sees.
  utsname names{};
  ::uname(&names);
  // Kept for later: the personality is restored before the checks, since a failing ASSERT leaves
  // the test at once and would carry the false release into later tests.
  const std::string version = PimCommonServices::getMacOSXVersion();
  ::personality(static_cast<unsigned long>(previous));
  int patch = 0;
  // The third number depends on the real kernel, so it is read from the release and not fixed.
  ASSERT_EQ(std::sscanf(names.release, "2.6.%d", &patch), 1) << names.release;
  EXPECT_EQ(version, "2.6");
  EXPECT_EQ(log_.lines(),
            Lines{std::string("Info ") + func + " Mac OS Version : 2.6." + std::to_string(patch)});
}

}  // namespace
