// The next version in one step: packaging/next-version.sh, run on a copy of the project's CMakeLists.txt and
// the package's changelog, changes both so that the package build's check of the two passes, which a change
// of project(VERSION) alone fails; a version that is not above the current one, or not numbers and dots,
// changes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::ChildProcess;
using kavex::test::readFile;

// Each test works on its own scratch copy, so the script's edits never reach the source tree.
// SetUp keeps both files' text from before any run, which lets a test prove what was changed and
// what was left alone.
class NextVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = kavex::test::makeScratchDirectory("source");
    ASSERT_FALSE(platform::createDirectory(root_ + "/packaging/files", true));
    for (const char* file : {"CMakeLists.txt", "packaging/files/changelog", "packaging/next-version.sh",
                             "packaging/ChangelogVersion.cmake"}) {
      ASSERT_FALSE(platform::copyItem(std::string(KAVEX_SOURCE_DIR) + "/" + file, root_ + "/" + file));
    }
    project_ = readFile(root_ + "/CMakeLists.txt");
    changelog_ = readFile(changelog());
    // The searched text is 9 characters long, so `at` lands on the version's first digit, and the
    // version runs to the next space. The leading space in it passes over a VERSION that directly
    // follows a parenthesis, as in cmake_minimum_required(VERSION 3.25).
    const std::size_t at = project_.find(" VERSION ") + 9;
    current_ = project_.substr(at, project_.find(' ', at) - at);
  }
  std::string changelog() const { return root_ + "/packaging/files/changelog"; }
  // The new version goes first, then one argument per change. A script that has not ended within
  // 30 seconds gives -1, which never reads as success.
  int run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"bash", root_ + "/packaging/next-version.sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess script(command);
    return script.waitForExit(30s).value_or(-1);
  }
  // What the package build says of the changelog for `version`: 0 when it takes it.
  int buildChecks(const std::string& version) const {
    // The definitions must stand before -P, because cmake's script mode sees only the variables
    // set ahead of it.
    ChildProcess check({"cmake", "-DKAVEX_CHANGELOG=" + changelog(), "-DKAVEX_VERSION=" + version, "-P",
                        root_ + "/packaging/ChangelogVersion.cmake"});
    return check.waitForExit(30s).value_or(-1);
  }
  std::string root_, project_, changelog_, current_;
};

TEST_F(NextVersionTest, OneStepChangesTheVersionAndTheChangelogTogether) {
  // The untouched copy has to pass first, or the refusal of 9.9.9 below would prove nothing.
  ASSERT_EQ(buildChecks(current_), 0);
  EXPECT_NE(buildChecks("9.9.9"), 0) << "a project(VERSION) changed alone must stop the build";

  // Long enough to need wrapping: up to "where" the line takes 75 characters, and "the" opens the
  // next one.
  const std::string change =
      "Pages that start together launch one participant application also where the browser has no runtime "
      "folder.";
  ASSERT_EQ(run({"9.9.9", change, "Removing the package leaves the folders it found."}), 0);
  // The space after 9.9.9 rules out a longer version such as 9.9.90.
  EXPECT_NE(readFile(root_ + "/CMakeLists.txt").find("project(KavexPalistoEventEntryPlugin VERSION 9.9.9 "),
            std::string::npos);
  EXPECT_EQ(buildChecks("9.9.9"), 0);

  const std::string text = readFile(changelog());
  // The expected text stops just before the entry's date, which differs from run to run.
  EXPECT_TRUE(
      text.starts_with("kavex-palisto-eventry (9.9.9) bookworm; urgency=medium\n\n"
                       "  * Pages that start together launch one participant application also where\n"
                       "    the browser has no runtime folder.\n"
                       "  * Removing the package leaves the folders it found.\n\n"
                       " -- Kavex Palisto developers <eventry@palisto.kavex.com>  "))
      << text;
  EXPECT_TRUE(text.ends_with("\n\n" + changelog_)) << "the earlier entries stay as they were";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  ")) {  // the changes, which are wrapped
      EXPECT_LE(line.size(), 80U) << line;
    }
  }
}

TEST_F(NextVersionTest, AVersionNotAboveTheCurrentOneOrNotNumbersChangesNothing) {
  // In turn: equal, lower, a hyphen, a letter, and five parts where CMake takes at most four.
  for (const std::string& version :
       {current_, std::string("0.1"), std::string("1.0.1-1"), std::string("v2"), std::string("1.2.3.4.5")}) {
    EXPECT_NE(run({version, "A change."}), 0) << version;
    EXPECT_NE(run({version}), 0) << "no change named: " << version;
  }
  // The version is acceptable here, so only the empty change can cause the refusal.
  EXPECT_NE(run({"9.9.9", ""}), 0) << "an empty change";
  // Compared after all eleven refused runs, so a partial edit by any of them shows.
  EXPECT_EQ(readFile(root_ + "/CMakeLists.txt"), project_);
  EXPECT_EQ(readFile(changelog()), changelog_);
}

}  // namespace
