// The demo page, unchanged, in real headless Chromium and Firefox ESR with the extension, our host and the
// stand-in participant on a private bus in the temporary home: every method's result, the callback texts
// whole with their non-ASCII characters, a message the participant sends unasked, the second start over the
// bus, and the log folder's lines. Skipped for a browser that is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::ChildProcess;
using kavex::test::info;
using kavex::test::installParticipant;
using kavex::test::logText;

constexpr const char* kDriver = KAVEX_SOURCE_DIR "/BrowserExtension/tools/run-in-browser.py";
constexpr const char* kDemoPages = KAVEX_SOURCE_DIR "/demo";
constexpr const char* kTestPages = KAVEX_SOURCE_DIR "/tests/BrowserExtension/pages";
const std::string kUnasked = "unasked: Grüße ✓ 😀 from the participant";
const std::string kJoin =
    R"j({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","name":"Zoë Ørsted 😀","client":"event entry page (scripted)"})j";

class KavexOrvEEExtensionBrowserTest : public kavex::test::SessionBusTest {
 protected:
  void SetUp() override {
    SessionBusTest::SetUp();
    alarm(0);  // a browser run takes longer than the bus tests' watchdog; the driver has its own time-out
    platform::removeItem(kavex::test::logDirectory());
    installParticipant();
  }

  // NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json's move is noexcept, its invariant check unseen
  struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
    nlohmann::json result;  // the page's RESULT line
  };

  // The driver on `page` of `folder` (served from loopback), in a fresh profile.
  static std::vector<std::string> driverCommand(const std::string& browser, const std::string& extension,
                                                const std::string& folder, const std::string& page) {
    const std::string profile = kavex::test::makeScratchDirectory(browser + "-profile");
    return {KAVEX_PYTHON,   kDriver,
            "--browser",    browser,
            "--extension",  extension,
            "--host",       KAVEX_HOST_EXECUTABLE,
            "--profile",    profile,
            "--demo",       folder,
            "--page",       page,
            "--timeout",    "80",
            "--screenshot", profile + "/page.png"};
  }

  // The scripted demo page; once its host has been asked to start the participant (the log says so at once,
  // where the browser's console may lag), the participant side says something unasked, well before the page
  // looks at its messages in order.
  static Run runDemo(const std::string& browser, const std::string& extension) {
    ChildProcess driver(driverCommand(browser, extension, kDemoPages, "index.html?scripted=1&n=20"));
    auto participant = PimDistributedNotificaionIPCController::initWithLocalID("PA", "EEC");
    bool saidUnasked = false;
    Run run;
    run.status = std::nullopt;
    platform::RunLoop::runUntil(
        [&] {
          if (!saidUnasked && logText().find("# startParticipant : called") != std::string::npos)
            saidUnasked = participant->sendMessage(kUnasked, nullptr);
          run.status = driver.exitStatus();
          return run.status.has_value();
        },
        110s);
    if (!run.status) driver.terminate();
    run.output = driver.output();
    run.errors = driver.errorOutput();
    const std::size_t result = run.output.find("RESULT ");
    if (result != std::string::npos) {
      run.result = nlohmann::json::parse(
          run.output.substr(result + 7, run.output.find('\n', result) - result - 7), nullptr, false);
    }
    return run;
  }

  // A page of tests/BrowserExtension/pages, run to its verdict.
  static Run runPage(const std::string& browser, const std::string& extension, const std::string& page) {
    ChildProcess driver(driverCommand(browser, extension, kTestPages, page));
    Run run;
    run.status = driver.waitForExit(110s);
    if (!run.status) driver.terminate();
    run.output = driver.output();
    run.errors = driver.errorOutput();
    return run;
  }

  // Frames get no page object, and a frame's call posted in the relay's shape to the top window never reaches
  // the host; the top frame's own calls do.
  static void expectOnlyTheTopFrameIsServed(const std::string& browser, const std::string& extension) {
    const Run run = runPage(browser, extension, "index.html?scripted=1");
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find(R"("reports":{"same":false,"other":false})"), std::string::npos) << run.output;
    const std::string log = logText();
    EXPECT_TRUE(appearInOrder(
        log, {info("# WebClient log : from the top page"), info("# WebClient log : after the frames")}))
        << log;
    EXPECT_EQ(log.find("forged"), std::string::npos) << log;
  }

  static void expectTheWholeFlow(const Run& run, const std::string& agentMark) {
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    ASSERT_TRUE(run.result.is_object()) << run.output;
    EXPECT_EQ(run.result["verdict"], "PASS");
    for (const auto& check : run.result["checks"]) EXPECT_TRUE(check["ok"].get<bool>()) << check.dump();
    EXPECT_EQ(run.result["checks"].size(), 16u);  // every check of the demo page ran
    // Messages in the order they came: the announcement, the second start, the answers; and once, whole,
    // the unasked one, which the test sends as soon as it sees the first start in the log, so that it
    // comes before the answers or, on a busy machine, among them.
    nlohmann::json messages = run.result["messages"];
    const auto unasked = std::find(messages.begin(), messages.end(), nlohmann::json(kUnasked));
    ASSERT_NE(unasked, messages.end()) << messages.dump();
    messages.erase(unasked);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), nlohmann::json(kUnasked)), 0) << messages.dump();
    const nlohmann::json expected = {kJoin,
                                     R"({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","again":true})",
                                     "count 1",
                                     "1 Grüße ✓ 😀 — Привет",
                                     "2 Grüße ✓ 😀 — Привет",
                                     "3 Grüße ✓ 😀 — Привет"};
    EXPECT_EQ(messages, expected);
    EXPECT_TRUE(appearInOrder(
        logText(),
        {"] # NativeMessagingHost : Browser User Agent : # Mozilla/5.0 (X11; Linux x86_64", agentMark,
         info("***************** START PRINT CLIENT PROFILE ************************"),
         std::string(" Application Name : Kavex Palisto Event Entry Host, Version : 1.0.0, ") +
             "Participant Version : 1.0.0 \n",
         info("# startParticipant : called, message : " + kJoin + " "),
         info("# startParticipant : Use launchApplicationAtURL for app launch"),
         info("\n****************************** START PARTICIPANT SUCCESS ****************************** "),
         info("# startParticipant : participant already running, send IPC"),
         info("# WebClient log : Event entry page: scripted run, Zoë ✓ wrote this line"),
         info("# isParticipantRunning : finished, result : 0 "),
         info("# NativeMessagingHost : the browser closed the port, finished")}));
  }
};

TEST_F(KavexOrvEEExtensionBrowserTest, ThePageRunsUnchangedInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectTheWholeFlow(runDemo("chromium", KAVEX_EXTENSION_DIR "/chromium"), "HeadlessChrome/");
}

TEST_F(KavexOrvEEExtensionBrowserTest, ThePageRunsUnchangedInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectTheWholeFlow(runDemo("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi"), "Firefox/");
}

TEST_F(KavexOrvEEExtensionBrowserTest, OnlyTheTopFrameIsServedInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectOnlyTheTopFrameIsServed("chromium", KAVEX_EXTENSION_DIR "/chromium");
}

TEST_F(KavexOrvEEExtensionBrowserTest, OnlyTheTopFrameIsServedInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectOnlyTheTopFrameIsServed("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi");
}

}  // namespace
