// The client profile: the host's name and version, the product's plug-ins in the user's plug-in folder with
// their versions, and the participant's version, each line through the facade at Info.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "Qel/QelLogger.h"
#include "tests/Platform/BundleFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingLogWriter.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::RecordingLogWriter;

// Captures the lines the facade logs when it is switched on and asked for the client profile, and
// compares them with the plug-in folder and host bundle laid out beforehand. profileLines() is the
// one path from the product's code to the assertions, and the fixture clears the plug-in folder
// before each test. The host's name and version depend on the running executable, so one test
// starts a copy of this binary with kChildVariable set, and the child passes its last line back on
// standard output between << and >>.
constexpr const char* kChildVariable = "KAVEX_PROFILE_CHILD";

std::vector<std::string> profileLines() {
  // The writer is shared: the logger gets one reference and this function keeps the other, to read
  // the recorded lines afterwards.
  auto writer = std::make_shared<RecordingLogWriter>();
  const auto logger = QelLogger::loggerWithWriter(writer, std::make_shared<QelLogBasicFormatter>(), nullptr);
  // The facade has to be on before the profile is printed, or its lines would not reach the
  // recording writer; it is switched off again below so that its state does not carry over into
  // the next test.
  KavexOrvEEPluginLogger::initWithUsageType(true);
  KavexOrvEEPluginLogger::printDefaultUserAgentString();
  KavexOrvEEPluginLogger::initWithUsageType(false);
  std::vector<std::string> lines;
  for (const auto& line : writer->lines) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. A
    // line at a wrong level is reported and still returned.
    EXPECT_EQ(line.level, QelLogLevelInfo) << line.text;
    lines.push_back(line.text);
  }
  return lines;
}

std::string pluginFolder() {
  return PimCommonServices::pathToKavexPalistoInternetPlugin();
}

class KavexOrvEEClientProfileTest : public testing::Test {
 protected:
  void SetUp() override { platform::removeItem(pluginFolder()); }
};

TEST_F(KavexOrvEEClientProfileTest, WithoutPluginsTheListIsEmptyAndTheApplicationLineFollows) {
  const std::vector<std::string> lines = profileLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "Exist Web Plugins : (\n)");
  // With no display name or version to read, the name falls back to the executable's own, the
  // version to "(null)", and a participant that is not installed counts as 0.
  EXPECT_EQ(lines[1],
            " Application Name : KavexOrvEEClientProfileTest, Version : (null), Participant Version : 0 ");
}

TEST_F(KavexOrvEEClientProfileTest, EachMatchingPluginGetsAVersionLineInListOrder) {
  const std::string folder = pluginFolder();
  // Two bundles match and two must not: Other.plugin lacks the product's name and
  // KavexPalisto.bundle the extension. Both carry version 9, so a wrong match would show in the
  // lines.
  kavex::test::writeBundle(folder + "/KavexPalisto EEPlugin.plugin", {{"CFBundleVersion", "2.1"}});
  kavex::test::writeBundle(folder + "/Old KavexPalisto.plugin", {{"CFBundleName", "no version"}});
  kavex::test::writeBundle(folder + "/Other.plugin", {{"CFBundleVersion", "9"}});
  kavex::test::writeBundle(folder + "/KavexPalisto.bundle", {{"CFBundleVersion", "9"}});
  kavex::test::writeBundle(platform::applicationsDirectory() + "/Kavex Palisto.app",
                           {{"CFBundleVersion", "7.5"}});

  const std::vector<std::string> lines = profileLines();
  // The fixture clears only the plug-in folder, so the application goes here, ahead of the
  // assertion that may leave the test; otherwise a later test expecting participant version 0
  // would find 7.5.
  platform::removeItem(platform::applicationsDirectory() + "/Kavex Palisto.app");
  ASSERT_EQ(lines.size(), 4U);
  const std::string first = folder + "/KavexPalisto EEPlugin.plugin";
  const std::string second = folder + "/Old KavexPalisto.plugin";
  // A folder listing has no fixed order, so the order is taken from the first line and the version
  // lines are held to it.
  const bool firstListedFirst = lines[0].find(first) < lines[0].find(second);
  const std::string& a = firstListedFirst ? first : second;
  const std::string& b = firstListedFirst ? second : first;
  EXPECT_EQ(lines[0], "Exist Web Plugins : (\n    \"" + a + "\",\n    \"" + b + "\"\n)");
  EXPECT_EQ(lines[1], std::string("# Web Plugin version : ") + (firstListedFirst ? "2.1" : "(null)"));
  EXPECT_EQ(lines[2], std::string("# Web Plugin version : ") + (firstListedFirst ? "(null)" : "2.1"));
  EXPECT_EQ(lines[3],
            " Application Name : KavexOrvEEClientProfileTest, Version : (null), Participant Version : 7.5 ");
}

// The host's name and version come from the bundle that holds the running executable, so the test runs a
// copy of itself inside a bundle of each kind.
TEST_F(KavexOrvEEClientProfileTest, HostNameAndVersionFollowItsBundle) {
  // The display name wins over the bundle name. Two different versions are joined, 5.1 and 7605
  // giving "5.1 rv:7605", while equal ones or a single one appear once.
  const struct {
    kavex::test::InfoEntries entries;
    std::string applicationLine;  // empty: no line at all
  } cases[] = {
      {{{"CFBundleDisplayName", "Shown"},
        {"CFBundleName", "Named"},
        {"CFBundleShortVersionString", "5.1"},
        {"CFBundleVersion", "5.1"}},
       " Application Name : Shown, Version : 5.1, Participant Version : 0 "},
      {{{"CFBundleName", "Named"}, {"CFBundleShortVersionString", "5.1"}, {"CFBundleVersion", "7605"}},
       " Application Name : Named, Version : 5.1 rv:7605, Participant Version : 0 "},
      {{{"CFBundleName", "Named"}, {"CFBundleVersion", "7605"}},
       " Application Name : Named, Version : 7605, Participant Version : 0 "},
      {{{"CFBundleName", "Named"}, {"CFBundleShortVersionString", "5.1"}},
       " Application Name : Named, Version : 5.1, Participant Version : 0 "},
      {{{"CFBundleShortVersionString", "5.1"}}, ""},
  };
  char self[4096] = {};
  // readlink writes no terminating zero; the zeroed buffer and the one byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int index = 0;
  for (const auto& c : cases) {
    const std::string bundle =
        kavex::test::makeScratchDirectory("host" + std::to_string(index++)) + "/Host.app";
    kavex::test::writeBundle(bundle, c.entries);
    const std::string executable = kavex::test::installExecutable(bundle, "host", self);
    ::setenv(kChildVariable, "1", 1);
    // The child inherits the variable as it starts, and it is unset straight after so that the
    // child test still skips in this process. The filter keeps the copy from running this test
    // again and starting children of its own.
    kavex::test::ChildProcess child(
        {executable, "--gtest_filter=KavexOrvEEClientProfileTest.ChildPrintsTheApplicationLine"});
    ::unsetenv(kChildVariable);
    ASSERT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << child.errorOutput();
    const std::string output = child.output();
    const std::size_t start = output.find("<<");
    const std::size_t end = output.find(">>");
    // A skipped test also exits with 0, so only the marker proves that the child printed its
    // profile.
    ASSERT_NE(start, std::string::npos) << output;
    EXPECT_EQ(output.substr(start + 2, end - start - 2), c.applicationLine);
  }
}

TEST_F(KavexOrvEEClientProfileTest, ChildPrintsTheApplicationLine) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only as the child of the test above";
  const std::vector<std::string> lines = profileLines();
  // Empty brackets tell an empty profile from no output. Since the last line is sent, the nameless
  // bundle's case also requires that the plug-in list line is absent.
  std::printf("<<%s>>\n", lines.empty() ? "" : lines.back().c_str());
}

}  // namespace
