// The first page of a browser started the way a desktop link starts it (the page's URL on the command line of
// a browser that is not running yet, nothing steering it afterwards), with the extension and its host as the
// per-user install puts them: the page has the object when its first script runs, or, where the browser
// could not give it then, a moment later without a reload, with its host answering. Five starts each: with
// the profile that an earlier start left, with a fresh profile each time, and with the tabs of the last
// session restored. The figures (how long after the load event a late object came) are the first-page
// benchmark's; here they are only printed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::ChildProcess;
using nlohmann::json;

constexpr const char* kDriver = KAVEX_SOURCE_DIR "/BrowserExtension/tools/first-page.py";
constexpr const char* kInstall = KAVEX_SOURCE_DIR "/scripts/install-extension.sh";

enum class Profile { kept, fresh, restored };

class KavexOrvEEExtensionFirstPageTest : public kavex::test::SessionBusTest {
 protected:
  void SetUp() override {
    SessionBusTest::SetUp();
    alarm(0);  // the starts take longer than the bus tests' watchdog; the driver has its own time-outs
    kavex::test::installParticipant();
    ChildProcess install({"bash", kInstall, KAVEX_BUILD_DIR});
    ASSERT_EQ(install.waitForExit(60s), 0) << install.output() << install.errorOutput();
  }

  static std::string installed(const std::string& path) {
    return kavex::test::TemporaryHome::path() + "/.local/lib/KavexPalisto/" + path;
  }

  // The driver's summary of `count` starts of `browser` in `folder`; with the extension that the driver puts
  // in, or (`given` false) what the install put there.
  static json starts(const std::string& browser, Profile profile, const std::string& folder, int count = 5,
                     bool given = true) {
    std::vector<std::string> command{KAVEX_PYTHON, kDriver, "--browser", browser,
                                     "--profile",  folder,  "--starts",  std::to_string(count),
                                     "--timeout",  "30"};
    if (given) {
      const std::string extension =
          installed(browser == "chromium" ? "extension/chromium" : "extension/firefox.xpi");
      command.insert(command.end(), {"--extension", extension, "--host",
                                     installed("KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost")});
    }
    if (profile == Profile::fresh) command.emplace_back("--fresh");
    if (profile == Profile::restored) command.emplace_back("--restore");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's one thread
    if (std::getenv("DISPLAY") == nullptr) command.emplace_back("--headless");
    ChildProcess driver(command);
    const std::optional<int> status = driver.waitForExit(110s);
    if (!status) driver.terminate();
    const std::string output = driver.output();
    std::cout << output;
    const std::size_t summary = output.rfind("{\"summary\"");
    EXPECT_NE(summary, std::string::npos) << output << driver.errorOutput();
    if (summary == std::string::npos) return json::object();
    return json::parse(output.substr(summary), nullptr, false)["summary"];
  }

  // Every start's page got the object without a reload, and its host answered; at least `atFirstScript` of
  // them already when the page's first script ran.
  static void expectTheObjectOnEveryFirstPage(const std::string& browser, Profile profile,
                                              int atFirstScript) {
    const json summary = starts(browser, profile, kavex::test::makeScratchDirectory(browser + "-profiles"));
    EXPECT_EQ(summary.value("starts", 0), 5) << summary;
    EXPECT_EQ(summary.value("never", -1), 0) << summary;
    EXPECT_EQ(summary.value("hostAnswered", 0), 5) << summary;
    EXPECT_GE(summary.value("atFirstScript", -1), atFirstScript) << summary;
  }
};

// Chromium loads an extension given with --load-extension anew at every start, which takes its registration
// away: each first page gets the object from the background, a moment after its load.
TEST_F(KavexOrvEEExtensionFirstPageTest, ChromiumWithTheProfileItHad) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectTheObjectOnEveryFirstPage("chromium", Profile::kept, 0);
}

TEST_F(KavexOrvEEExtensionFirstPageTest, ChromiumWithAFreshProfile) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectTheObjectOnEveryFirstPage("chromium", Profile::fresh, 0);
}

TEST_F(KavexOrvEEExtensionFirstPageTest, ChromiumWithItsTabsRestored) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectTheObjectOnEveryFirstPage("chromium", Profile::restored, 0);
}

// Firefox keeps the registration from one start to the next: the object is there before the page's scripts,
// but for a start whose page began to load before Firefox had started its extensions (about one in ten here),
// which gets it a moment after its load.
TEST_F(KavexOrvEEExtensionFirstPageTest, FirefoxWithTheProfileItHad) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectTheObjectOnEveryFirstPage("firefox", Profile::kept, 1);
}

// A fresh profile installs the extension at its first start, after its first page has begun to load.
TEST_F(KavexOrvEEExtensionFirstPageTest, FirefoxWithAFreshProfile) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectTheObjectOnEveryFirstPage("firefox", Profile::fresh, 0);
}

TEST_F(KavexOrvEEExtensionFirstPageTest, FirefoxWithItsTabsRestored) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectTheObjectOnEveryFirstPage("firefox", Profile::restored, 1);
}

// The per-user install's lasting way into a Firefox ESR profile that a start made: every start after it has
// the object before the page's scripts run; the uninstall takes it out of the profile again.
TEST_F(KavexOrvEEExtensionFirstPageTest, FirefoxWithTheInstallInItsProfile) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string profile = kavex::test::makeScratchDirectory("firefox-profile");
  EXPECT_EQ(starts("firefox", Profile::kept, profile, 0, false).value("starts", -1), 0);  // the profile made
  ChildProcess install({"bash", kInstall, "--firefox-profile", profile, KAVEX_BUILD_DIR});
  ASSERT_EQ(install.waitForExit(60s), 0) << install.output() << install.errorOutput();
  const json summary = starts("firefox", Profile::kept, profile, 5, false);
  EXPECT_EQ(summary.value("never", -1), 0) << summary;
  EXPECT_GE(summary.value("atFirstScript", -1), 1) << summary;
  EXPECT_EQ(summary.value("hostAnswered", 0), 5) << summary;

  ChildProcess uninstall({"bash", kInstall, "--uninstall"});
  ASSERT_EQ(uninstall.waitForExit(60s), 0) << uninstall.output() << uninstall.errorOutput();
  EXPECT_FALSE(platform::isRegularFile(profile + "/extensions/" KAVEX_EXTENSION_GECKO_ID ".xpi"));
  const std::string prefs = platform::readFileBounded(profile + "/user.js", 1 << 20).value_or("") +
                            platform::readFileBounded(profile + "/prefs.js", 1 << 20).value_or("");
  EXPECT_EQ(prefs.find("xpinstall.signatures.required"), std::string::npos) << prefs;
}

}  // namespace
