// The demo page, unchanged, in real headless Chromium and Firefox ESR with the extension, our host and the
// stand-in participant on a private bus in the temporary home: every method's result, the callback texts
// whole with their non-ASCII characters, a message the participant sends unasked, the second start over the
// bus, and the log folder's lines. Then test pages of our own: frames get no page object; a page whose host
// is killed is told, answers 0 meanwhile and works again; a host that ends at once is started again after
// growing pauses; a page without the element starts no host, and one that makes it later by script gets a
// working object. Skipped for a browser that is not installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

// Kills, as a crash would end them, the hosts that this test's browsers started: they run the host program
// with this test's home. Answers how many.
std::size_t killHostsOfThisTest() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::canonical(KAVEX_HOST_EXECUTABLE, error);
  const std::string home = '\0' + ("HOME=" + kavex::test::TemporaryHome::path()) + '\0';
  std::size_t killed = 0;
  for (const std::string& name :
       platform::contentsOfDirectory("/proc").value_or(std::vector<std::string>{})) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string process = "/proc/" + name;
    if (std::filesystem::read_symlink(process + "/exe", error) != program) continue;
    const std::string environment =
        '\0' + platform::readFileBounded(process + "/environ", 1 << 20).value_or("");
    if (environment.find(home) != std::string::npos && kill(std::stoi(name), SIGKILL) == 0) ++killed;
  }
  return killed;
}

// The participant's end of the bus, without a participant: answers each text it hears with "echo: " and it.
class EchoingParticipant : public PimIPCControllerDelegate {
 public:
  EchoingParticipant() : controller_(PimDistributedNotificaionIPCController::initWithLocalID("PA", "EEC")) {
    controller_->setDelegate(this);
  }
  void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) override {
    if (!message || !std::holds_alternative<std::string>(*message)) return;
    heard.push_back(std::get<std::string>(*message));
    (void)controller_->sendMessage("echo: " + heard.back(), nullptr);
  }
  std::vector<std::string> heard;

 private:
  std::shared_ptr<PimDistributedNotificaionIPCController> controller_;
};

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
                                                const std::string& folder, const std::string& page,
                                                const std::string& host = KAVEX_HOST_EXECUTABLE) {
    const std::string profile = kavex::test::makeScratchDirectory(browser + "-profile");
    return {KAVEX_PYTHON, kDriver, "--browser", browser, "--extension",  extension,
            "--host",     host,    "--profile", profile, "--demo",       folder,
            "--page",     page,    "--timeout", "80",    "--screenshot", profile + "/page.png"};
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

  // The page's host killed, as a crash ends it, once the page has logged that it works; the page then checks
  // that it is told, that its calls answer 0 while no host is connected, and that the same object works
  // again, down to a round trip to the participant's end of the bus, played here.
  static void expectThePageWorksAgainAfterItsHostWasKilled(const std::string& browser,
                                                           const std::string& extension) {
    EchoingParticipant participant;
    ChildProcess driver(driverCommand(browser, extension, kTestPages, "host-ends.html?scripted=1"));
    std::size_t killed = 0;
    std::optional<int> status;
    platform::RunLoop::runUntil(
        [&] {
          if (killed == 0 &&
              logText().find(info("# WebClient log : host-ends: the first host")) != std::string::npos)
            killed = killHostsOfThisTest();
          status = driver.exitStatus();
          return status.has_value();
        },
        110s);
    if (!status) driver.terminate();
    const std::string log = logText();
    EXPECT_EQ(status, 0) << driver.output() << driver.errorOutput() << log;
    EXPECT_GE(killed, 1u);
    EXPECT_TRUE(appearInOrder(
        log, {info("# WebClient log : host-ends: the first host"), "# NativeMessagingHost : called, caller",
              info("# WebClient log : host-ends: the second host")}))
        << log;
    EXPECT_EQ(log.find("while no host"), std::string::npos) << log;
    EXPECT_EQ(participant.heard, std::vector<std::string>{"host-ends: Zoë ✓ asks"});
  }

  // A host that ends at once: the page's calls answer 0, and the extension starts the host again, after
  // pauses that grow rather than in a tight loop. The page stays 6 s (four starts, at 0, 0.5, 1.5 and 3.5 s),
  // after one or two for the plain page before it; a loop would make dozens.
  static void expectAHostThatEndsAtOnceIsStartedAgainAfterPauses(const std::string& browser,
                                                                 const std::string& extension) {
    const std::string folder = kavex::test::makeScratchDirectory("ending-host");
    const std::string host = folder + "/host";
    ASSERT_FALSE(platform::writeFileAtomically(host, "#!/bin/sh\necho started >> '" + folder + "/starts'\n"));
    ASSERT_EQ(chmod(host.c_str(), 0700), 0);
    std::vector<std::string> command =
        driverCommand(browser, extension, kTestPages, "host-fails.html?scripted=1", host);
    command.emplace_back("--object-only");
    ChildProcess driver(command);
    const std::optional<int> status = driver.waitForExit(110s);
    if (!status) driver.terminate();
    EXPECT_EQ(status, 0) << driver.output() << driver.errorOutput();
    const std::size_t starts = kavex::test::occurrences(
        platform::readFileBounded(folder + "/starts", 1 << 20).value_or(""), "started");
    EXPECT_GE(starts, 3u);
    EXPECT_LE(starts, 10u);
  }

  // A page of the service starts no host until its script makes the element, which then works down to a
  // round trip to the participant's end of the bus, played here.
  static void expectAHostOnlyOnceTheElementIsMade(const std::string& browser, const std::string& extension) {
    EchoingParticipant participant;
    ChildProcess driver(driverCommand(browser, extension, kTestPages, "element-later.html?scripted=1"));
    std::optional<int> status;
    platform::RunLoop::runUntil(
        [&] {
          status = driver.exitStatus();
          return status.has_value();
        },
        110s);
    if (!status) driver.terminate();
    const std::string log = logText();
    EXPECT_EQ(status, 0) << driver.output() << driver.errorOutput() << log;
    EXPECT_TRUE(appearInOrder(log, {info("# WebClient log : element-later: made by script")})) << log;
    EXPECT_EQ(participant.heard, std::vector<std::string>{"element-later: Zoë ✓ asks"});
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

TEST_F(KavexOrvEEExtensionBrowserTest, ThePageWorksAgainAfterItsHostWasKilledInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectThePageWorksAgainAfterItsHostWasKilled("chromium", KAVEX_EXTENSION_DIR "/chromium");
}

TEST_F(KavexOrvEEExtensionBrowserTest, ThePageWorksAgainAfterItsHostWasKilledInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectThePageWorksAgainAfterItsHostWasKilled("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi");
}

TEST_F(KavexOrvEEExtensionBrowserTest, AHostThatEndsAtOnceIsStartedAgainAfterPausesInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectAHostThatEndsAtOnceIsStartedAgainAfterPauses("chromium", KAVEX_EXTENSION_DIR "/chromium");
}

TEST_F(KavexOrvEEExtensionBrowserTest, AHostThatEndsAtOnceIsStartedAgainAfterPausesInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectAHostThatEndsAtOnceIsStartedAgainAfterPauses("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi");
}

TEST_F(KavexOrvEEExtensionBrowserTest, AHostOnlyOnceTheElementIsMadeInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectAHostOnlyOnceTheElementIsMade("chromium", KAVEX_EXTENSION_DIR "/chromium");
}

TEST_F(KavexOrvEEExtensionBrowserTest, AHostOnlyOnceTheElementIsMadeInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectAHostOnlyOnceTheElementIsMade("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi");
}

}  // namespace
