// The user's folders follow HOME and the XDG variables at every call; relative XDG values are ignored.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/UserDirectories.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Sets HOME, the XDG variables and TMPDIR, then checks the paths the platform functions build from
// them straight afterwards. These variables belong to the whole process, so TearDown points them
// back into the temporary home, and unsets XDG_RUNTIME_DIR, before another test can see the
// changed values.
class UserDirectoriesTest : public testing::Test {
 protected:
  void TearDown() override {
    const std::string home = kavex::test::TemporaryHome::path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST_F(UserDirectoriesTest, FoldersFollowTheEnvironmentAtEachCall) {
  ::setenv("HOME", "/h/one", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_CONFIG_HOME", "/config/", 1);
  EXPECT_EQ(platform::homeDirectory(), "/h/one");
  EXPECT_EQ(platform::applicationSupportDirectory(), "/data");
  EXPECT_EQ(platform::applicationsDirectory(), "/h/one/Applications");
  EXPECT_EQ(platform::libraryDirectory(), "/h/one/.local/lib");
  // The slash that ends /config/ is dropped before the name is joined on, so the path has no
  // double slash.
  EXPECT_EQ(platform::autostartDirectory(), "/config/autostart");

  ::setenv("HOME", "/h/two/", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // The relative XDG_DATA_HOME falls back to the default folder under HOME, whose own closing
  // slash is dropped too.
  EXPECT_EQ(platform::applicationSupportDirectory(), "/h/two/.local/share");
  EXPECT_EQ(platform::applicationsDirectory(), "/h/two/Applications");
  EXPECT_EQ(platform::autostartDirectory(), "/h/two/.config/autostart");
}

TEST_F(UserDirectoriesTest, WithoutHomeTheAccountsHomeIsUsed) {
  ::unsetenv("HOME");
  const std::string home = platform::homeDirectory();
  EXPECT_EQ(home.front(), '/');
  // A home of / has to count as empty here, or the expected path would begin with two slashes.
  EXPECT_EQ(platform::applicationsDirectory(), (home == "/" ? "" : home) + "/Applications");
}

TEST_F(UserDirectoriesTest, TemporaryDirectoryEndsInOneSlashOrIsNone) {
  const std::string scratch = kavex::test::makeScratchDirectory("temporary");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", (scratch + "//").c_str(), 1);
  EXPECT_EQ(platform::temporaryDirectory(), scratch + "/");
  ::setenv("TMPDIR", (scratch + "/missing").c_str(), 1);
  EXPECT_EQ(platform::temporaryDirectory(), std::nullopt);
  ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  // TMPDIR still names the missing folder, so this answer can only come from XDG_RUNTIME_DIR.
  EXPECT_EQ(platform::temporaryDirectory(), scratch + "/");
  ::setenv("TMPDIR", "relative", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::temporaryDirectory(), std::nullopt);
  ::setenv("TMPDIR", "/", 1);
  // The root is its own closing slash and gets no second one.
  EXPECT_EQ(platform::temporaryDirectory(), "/");
}

}  // namespace
