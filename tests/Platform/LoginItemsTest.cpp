// Login items on real autostart entries: what others wrote is read without harm (or left out), and what
// we write names its file exactly, whatever characters the path holds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Platform/FileSystem.h"
#include "Platform/LoginItems.h"
#include "tests/support/ScopedConfigHome.h"
#include "tests/support/TemporaryHome.h"

namespace {

// Gives each test a configuration folder of its own. Tests put foreign entries there with
// writeEntry, or let addLoginItem write them, and read both back through loginItems. The platform
// calls that change files return something that is true on failure, hence the ASSERT_FALSE around
// them.
class LoginItemsTest : public testing::Test {
 protected:
  void writeEntry(const std::string& name, const std::string& contents) {
    // Runs for each entry, so it has to succeed when the folder is already there. A failed ASSERT
    // leaves just this helper; the calling test goes on.
    ASSERT_FALSE(platform::createDirectory(autostart_, true));
    ASSERT_FALSE(platform::writeFileAtomically(autostart_ + "/" + name, contents));
  }
  std::vector<std::string> locations() {
    std::vector<std::string> found;
    for (const platform::LoginItem& item : platform::loginItems()) found.push_back(item.location);
    return found;
  }

  kavex::test::ScopedConfigHome config_;
  // Must stay below config_: members are initialised in the order they are declared, and this one
  // reads config_.
  const std::string autostart_ = config_.autostart();
};

// Three entries count: a, b and k. Each of the others has one reason to be left out, and none may
// stop the reading of those after it.
TEST_F(LoginItemsTest, ReadsTheProgramOfEntriesOthersWroteAndLeavesOutWhatIsNoEntry) {
  writeEntry("a-plain.desktop", "[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/plain --flag %U\n");
  // The file holds two backslashes before each inner quote. The entry's string rules make them
  // one, the quoting rules of Exec then turn backslash and quote into a plain quote, and %%
  // becomes %.
  writeEntry("b-quoted.desktop",
             "[Desktop Entry]\nType=Application\nName=B\nExec=\"/opt/With Space/\\\\\"q\\\\\" 100%%\" --x\n");
  writeEntry("c-hidden.desktop",
             "[Desktop Entry]\nType=Application\nName=C\nExec=/usr/bin/hidden\nHidden=true\n");
  writeEntry("d-no-group.desktop", "Exec=/usr/bin/nogroup\n");
  // The length is given because the bytes include a NUL, at which a plain literal would end.
  writeEntry("e-garbage.desktop", std::string("\x01\xff[\x00zz", 6));
  writeEntry("f-unterminated.desktop", "[Desktop Entry]\nExec=\"/usr/bin/open quote\n");
  writeEntry("g-no-exec.desktop", "[Desktop Entry]\nType=Application\nName=G\n");
  writeEntry("h-unknown-command.desktop", "[Desktop Entry]\nExec=kavex-no-such-program-anywhere\n");
  // The filler alone is as long as the limit, so the lines around it push the file over, whatever
  // the limit is. Exec stands before the filler, so a reader that merely cut the file short would
  // still find it.
  writeEntry("i-huge.desktop", "[Desktop Entry]\nExec=/usr/bin/huge\nComment=" +
                                   std::string(platform::LoginItemLimits::maxEntryBytes, 'x') + "\n");
  writeEntry("j-not-an-entry.txt", "[Desktop Entry]\nExec=/usr/bin/text\n");
  // A bare command is looked up in PATH. Where sh lies differs between systems, so the checks
  // below ask just for an absolute path that ends in /sh.
  writeEntry("k-path-command.desktop", "[Desktop Entry]\nExec=sh -c true\n");
  ASSERT_EQ(::mkfifo((autostart_ + "/l-fifo.desktop").c_str(), 0600),
            0);  // opening it for reading would block
  ASSERT_FALSE(platform::createDirectory(autostart_ + "/m-folder.desktop", false));

  const std::vector<std::string> found = locations();
  // Stops the test on a wrong count, since the lines below index three elements.
  ASSERT_EQ(found.size(), 3u) << testing::PrintToString(found);
  EXPECT_EQ(found[0], "/usr/bin/plain");
  EXPECT_EQ(found[1], "/opt/With Space/\"q\" 100%");
  EXPECT_EQ(found[2].front(), '/');
  EXPECT_TRUE(found[2].ends_with("/sh")) << found[2];
}

TEST_F(LoginItemsTest, WrittenEntriesNameTheirFileExactlyAndAreReadBackInNameOrder) {
  // Holds characters that mean something in an Exec line: quotes, dollar, backtick, percent,
  // backslash and semicolon, as well as a line break and a tab.
  const std::vector<std::string> paths = {
      "/opt/Kavex Palisto.app", "/opt/odd \"quoted\" $HOME `id` 100% back\\slash;rm -rf x",
      "/opt/line\nbreak and tab\t.app",
      "/opt/Kavex Palisto.app",  // the platform layer adds what it is asked; duplicates are the caller's
                                 // choice
  };
  for (const std::string& path : paths) ASSERT_FALSE(platform::addLoginItem(path)) << path;

  const std::vector<platform::LoginItem> items = platform::loginItems();
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::string> entryNames;
  // Entries come back by file name, not in the order they were added, and one path occurs twice; a
  // plain set would hide a lost duplicate.
  std::multiset<std::string> found;
  for (const platform::LoginItem& item : items) {
    entryNames.push_back(item.entryPath.substr(autostart_.size() + 1));
    found.insert(item.location);
  }
  EXPECT_EQ(found, std::multiset<std::string>(paths.begin(), paths.end()));
  EXPECT_TRUE(std::is_sorted(entryNames.begin(), entryNames.end()));
  // The space has become a hyphen and the second entry of that name got -2. It comes first because
  // '-' sorts before '.'.
  EXPECT_EQ(entryNames[0], "Kavex-Palisto.app-2.desktop");
  EXPECT_EQ(entryNames[1], "Kavex-Palisto.app.desktop");
}

TEST_F(LoginItemsTest, RemovingDeletesTheEntryAndNothingElse) {
  writeEntry("other.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
  ASSERT_FALSE(platform::addLoginItem("/opt/Mine.app"));
  std::vector<platform::LoginItem> items = platform::loginItems();
  ASSERT_EQ(items.size(), 2u);
  const platform::LoginItem mine = items[0].location == "/opt/Mine.app" ? items[0] : items[1];

  EXPECT_FALSE(platform::removeLoginItem(mine));
  EXPECT_EQ(locations(), std::vector<std::string>{"/usr/bin/other"});
  // True means failure here: the entry's file is already gone, and that has to be reported.
  EXPECT_TRUE(platform::removeLoginItem(mine)) << "removing it twice";
}

TEST_F(LoginItemsTest, TheFolderFollowsXdgConfigHomeAtEachCall) {
  ASSERT_FALSE(platform::addLoginItem("/opt/First.app"));
  EXPECT_EQ(platform::loginItems().size(), 1u);
  const std::string other = config_.path() + "/other";
  ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
  // The new folder does not exist yet, which counts as no login items. The addLoginItem below has
  // to create it.
  EXPECT_TRUE(platform::loginItems().empty());
  ASSERT_FALSE(platform::addLoginItem("/opt/Second.app"));
  EXPECT_EQ(platform::itemKind(other + "/autostart/Second.app.desktop"), platform::ItemKind::Other);

  ::unsetenv("XDG_CONFIG_HOME");  // the default under HOME
  const std::string home = kavex::test::TemporaryHome::path();
  // This home is not the fixture's own folder, so entries may be left from elsewhere. The result
  // is ignored because the folder may be missing.
  platform::removeItem(home + "/.config/autostart");
  EXPECT_TRUE(platform::loginItems().empty());
  ASSERT_FALSE(platform::addLoginItem("/opt/Third.app"));
  EXPECT_EQ(platform::itemKind(home + "/.config/autostart/Third.app.desktop"), platform::ItemKind::Other);
  platform::removeItem(home + "/.config/autostart");
}

}  // namespace
