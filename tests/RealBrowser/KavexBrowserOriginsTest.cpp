// Which pages the plug-in serves in the real browser (kavex-browser, QtWebKit), which gives a plug-in no
// document origin, so the plug-in reads the location of the instance's window. The plug-in is installed as
// scripts/install-plugin.sh installs it, naming http://localhost/* as its origins; pages come from a loopback
// HTTP server of the test's own, so http://localhost:PORT and http://127.0.0.1:PORT are two origins of the
// one server. An allowed page gets the object and its whole flow works (the demo page); a page of another
// origin, a frame of another origin inside an allowed page and pages that make themselves look like the
// allowed origin get nothing and launch nothing; the administrator's list changed while the browser runs
// counts for the next page.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/AdministratorsOrigins.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/RealBrowser/PluginInBrowserTest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::ChildProcess;
using kavex::test::error;
using kavex::test::logText;
using kavex::test::occurrences;

struct Outcome {
  int status;
  std::string output;
  std::string errors;
};

class KavexBrowserOriginsTest : public kavex::test::PluginInBrowserTest {
 protected:
  void SetUp() override {
    PluginInBrowserTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    kavex::test::installParticipant();
    const std::string script = KAVEX_SOURCE_DIR "/scripts/install-plugin.sh";
    ChildProcess install({"bash", script, "--origin", "http://localhost/*", KAVEX_BUILD_DIR});
    ASSERT_EQ(install.waitForExit(30s), 0) << install.errorOutput();
    // The site: the test pages and the demo, and the file a page waits for.
    site_ = kavex::test::makeScratchDirectory("site");
    ASSERT_EQ(symlink(KAVEX_SOURCE_DIR "/tests/RealBrowser/pages", (site_ + "/pages").c_str()), 0);
    ASSERT_EQ(symlink(KAVEX_SOURCE_DIR "/demo", (site_ + "/demo").c_str()), 0);
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site_});
    for (int tries = 0; port_.empty() && tries < 100; ++tries) {
      const std::string said = server_->output();
      const std::size_t at = said.find(" port ");
      if (at != std::string::npos) port_ = said.substr(at + 6, said.find(' ', at + 6) - at - 6);
      if (port_.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port_.empty()) << server_->errorOutput();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    server_.reset();
    platform::removeItem(kavex::test::TemporaryHome::path() + "/.mozilla");
    PluginInBrowserTest::TearDown();
  }

  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + port_ + "/" + path;
  }

  // The browser on one address, with no plug-in folder but the user's.
  static Outcome browse(const std::string& address) {
    ChildProcess browser(
        {"env", "MOZ_PLUGIN_PATH=", "QTWEBKIT_PLUGIN_PATH=", KAVEX_BROWSER, "--timeout", "30", address});
    const std::optional<int> status = browser.waitForExit(40s);
    if (!status) browser.terminate();
    return {status.value_or(-1), browser.output(), browser.errorOutput()};
  }

  // The administrator's list as the user's Firefox managed-storage file, which the plug-in reads first.
  static void administrator(const nlohmann::json& origins) {
    kavex::test::writeAdministratorsOrigins(KAVEX_EXTENSION_GECKO_ID, origins);
  }

  std::string site_;
  std::string port_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(KavexBrowserOriginsTest, AnAllowedPageGetsTheObjectAndItsWholeFlowWorks) {
  const Outcome page = browse(url("localhost", "demo/index.html?scripted=1&n=20&version=" KAVEX_VERSION));
  EXPECT_EQ(page.status, 0) << page.output << page.errors;
  EXPECT_EQ(page.output.find("CHECK FAIL"), std::string::npos) << page.output;
  EXPECT_EQ(occurrences(page.output, "CHECK PASS"), 16u) << page.output;
  EXPECT_TRUE(appearInOrder(
      logText(), {kavex::test::info("# NPP_New : Page Origin : # http://localhost:" + port_ + " #"),
                  "START PARTICIPANT SUCCESS"}));
}

TEST_F(KavexBrowserOriginsTest, PagesOfAnotherOriginGetNothingHoweverTheyLookAndLaunchNothing) {
  struct Case {
    std::string address;
    std::vector<std::string> lines;  // what the page says, in this order
    std::string refused;             // the origin in the plug-in's refusal
  };
  const std::string other = "http://127.0.0.1:" + port_;
  const std::string noObject = ": no object, startParticipant threw TypeError";
  const Case cases[] = {
      {url("127.0.0.1", "pages/probe.html"), {"plain" + noObject}, other},
      {url("localhost", "pages/frames.html"),
       {"frame of the same origin: object", "frame of another origin" + noObject, "top page: object"},
       other},
      {url("127.0.0.1", "pages/probe.html?pushState"),
       {"pushState to the allowed origin: SecurityError", "pushState" + noObject},
       other},
      {url("127.0.0.1", "pages/probe.html?domain"),
       {"document.domain = localhost: SecurityError", "domain" + noObject},
       other},
      {url("127.0.0.1", "pages/probe.html?getter"),
       {"location.href getter: TypeError", "getter" + noObject},
       other},
      // Made by an allowed page, which a data: or blob: page's origin is not.
      {url("localhost", "pages/probe.html?data"), {"data" + noObject}, "data:"},
      {url("localhost", "pages/probe.html?blob"), {"blob" + noObject}, "blob:"},
  };
  for (const Case& c : cases) {
    platform::removeItem(kavex::test::logDirectory());
    const Outcome page = browse(c.address);
    EXPECT_EQ(page.status, 0) << c.address << "\n" << page.output << page.errors;
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = page.output.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << c.address << ": [" << line << "] in\n" << page.output;
      if (found != std::string::npos) at = found + line.size();
    }
    const std::string log = logText();
    EXPECT_TRUE(
        appearInOrder(log, {error("# NPP_New : refused, page origin not allowed : # " + c.refused + " #")}))
        << c.address;
    EXPECT_EQ(occurrences(log, "# NPP_New : refused"), 1u) << c.address << "\n" << log;
    EXPECT_EQ(log.find("startParticipant"), std::string::npos) << c.address << "\n" << log;
  }
}

TEST_F(KavexBrowserOriginsTest, TheAdministratorsListChangedWhileTheBrowserRunsCountsForTheNextPage) {
  ChildProcess browser({"env", "MOZ_PLUGIN_PATH=", "QTWEBKIT_PLUGIN_PATH=", KAVEX_BROWSER, "--timeout", "40",
                        url("localhost", "pages/change.html?1")});
  for (int tries = 0; browser.output().find("page 1: ") == std::string::npos && tries < 300; ++tries)
    std::this_thread::sleep_for(50ms);
  administrator({"http://127.0.0.1/*"});
  kavex::test::writeFile(site_ + "/go.txt", "go");
  const std::optional<int> status = browser.waitForExit(45s);
  EXPECT_EQ(status, 0) << browser.errorOutput();
  EXPECT_EQ(browser.output(),
            "page 1: object\n"
            "page 2: object\n"
            "page 3: no object, startParticipant threw TypeError\n");
  EXPECT_TRUE(appearInOrder(
      logText(),
      {kavex::test::info("# NPP_New : allowed page origins (from the install) : # http://localhost/* #"),
       kavex::test::info(
           "# NPP_New : allowed page origins (from the administrator) : # http://127.0.0.1/* #"),
       kavex::test::info("# NPP_New : Page Origin : # http://127.0.0.1:" + port_ + " #"),
       error("# NPP_New : refused, page origin not allowed : # http://localhost:" + port_ + " #")}));
}

}  // namespace
