// The demo page, unchanged, in real headless Chromium and Firefox ESR with the extension, our host and the
// stand-in participant on a private bus in the temporary home: every method's result, the callback texts
// whole with their non-ASCII characters, a message the participant sends unasked, the second start over the
// bus, and the log folder's lines. Then test pages of our own: frames get no page object; a page whose host
// is killed is told, answers 0 meanwhile and works again; a host that ends at once is started again after
// growing pauses; a page without the element starts no host, and one that makes it later by script gets a
// working object. Then which origins get the page object: the administrator's list from each browser's own
// place for it (Firefox: the user's managed-storage file; Chromium: its policy folder, in a mount namespace
// of the test's own, so no other browser on the machine sees it), else the install's, else none. Skipped
// for a browser that is not installed.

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
using nlohmann::json;

constexpr const char* kDriver = KAVEX_SOURCE_DIR "/BrowserExtension/tools/run-in-browser.py";
constexpr const char* kDemoPages = KAVEX_SOURCE_DIR "/demo";
constexpr const char* kTestPages = KAVEX_SOURCE_DIR "/tests/BrowserExtension/pages";
constexpr const char* kBuildExtension = KAVEX_SOURCE_DIR "/BrowserExtension/build-extension.py";
constexpr const char* kChromiumExtension = KAVEX_EXTENSION_DIR "/chromium";
constexpr const char* kFirefoxExtension = KAVEX_EXTENSION_DIR "/firefox.xpi";
// The titles of pages/probe.html.
constexpr const char* kServed = "object, host ready";
constexpr const char* kNoObject = "no object";
const std::string kUnasked = "unasked: Grüße ✓ 😀 from the participant";
const std::string kJoin =
    R"j({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","name":"Zoë Ørsted 😀","client":"event entry page (scripted)"})j";

// Kills, as a crash would end them, the hosts that this test's browsers started: they run the host program
// (the copy the driver installs in the profile) with this test's home. Answers how many.
std::size_t killHostsOfThisTest() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::path(KAVEX_HOST_EXECUTABLE).filename();
  const std::string home = '\0' + ("HOME=" + kavex::test::TemporaryHome::path()) + '\0';
  std::size_t killed = 0;
  for (const std::string& name :
       platform::contentsOfDirectory("/proc").value_or(std::vector<std::string>{})) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string process = "/proc/" + name;
    if (std::filesystem::read_symlink(process + "/exe", error).filename() != program) continue;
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
    platform::removeItem(managedStorageFolder());
    installParticipant();
  }

  // Firefox's place for the user's managed-storage files.
  static std::string managedStorageFolder() {
    return kavex::test::TemporaryHome::path() + "/.mozilla/managed-storage";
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

  // A page of tests/BrowserExtension/pages, run to its verdict while this thread serves the bus (for a
  // participant of the test's own).
  static Run runPageWithTheBus(const std::string& browser, const std::string& extension,
                               const std::string& page) {
    ChildProcess driver(driverCommand(browser, extension, kTestPages, page));
    Run run;
    platform::RunLoop::runUntil(
        [&] {
          run.status = driver.exitStatus();
          return run.status.has_value();
        },
        110s);
    if (!run.status) driver.terminate();
    run.output = driver.output();
    run.errors = driver.errorOutput();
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

  // The driver's plan (probes of pages/probe.html on 127.0.0.1 and localhost, two origins of the one
  // server, and file changes between them) in `profile`; `wrapper` comes before the driver's command.
  static Run runPlan(const std::string& browser, const std::string& extension, const std::string& profile,
                     const json& plan, std::vector<std::string> wrapper = {}) {
    const std::string planFile = profile.substr(0, profile.rfind('/')) + "/" + browser + "-plan.json";
    kavex::test::writeFile(planFile, plan.dump());
    std::vector<std::string> command = driverCommand(browser, extension, kTestPages, "probe.html");
    command[std::find(command.begin(), command.end(), "--profile") - command.begin() + 1] = profile;
    command.insert(command.end(), {"--plan", planFile});
    wrapper.insert(wrapper.end(), command.begin(), command.end());
    ChildProcess driver(wrapper);
    Run run;
    run.status = driver.waitForExit(110s);
    if (!run.status) driver.terminate();
    run.output = driver.output();
    run.errors = driver.errorOutput();
    return run;
  }

  static json probe(const char* loopback, const char* localhost) {
    return {{"probe", {{"127.0.0.1", loopback}, {"localhost", localhost}}}};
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

  // The extension reloaded under an open page, as an update does: the page, not reloaded, works again,
  // through a new relay and a new host.
  static void expectAnOpenPageWorksAgainAfterTheExtensionIsReloaded(const std::string& browser,
                                                                    const std::string& extension) {
    EchoingParticipant participant;
    const Run run = runPageWithTheBus(browser, extension, "extension-reloaded.html?scripted=1");
    EXPECT_EQ(run.status, 0) << run.output << run.errors << logText();
    ASSERT_FALSE(participant.heard.empty());
    EXPECT_EQ(participant.heard.front(), "before the reload");
    EXPECT_EQ(participant.heard.back(), "after the reload");
    // The old host went with the old extension, and a new one served the page.
    EXPECT_EQ(kavex::test::occurrences(logText(), "# NativeMessagingHost : called, caller"), 2u) << logText();
  }

  // A host that ends at once: the page's calls answer 0, and the extension starts the host again, after
  // pauses that grow rather than in a tight loop. The page stays 6 s (four starts, at 0, 0.5, 1.5 and 3.5 s);
  // a loop would make dozens.
  static void expectAHostThatEndsAtOnceIsStartedAgainAfterPauses(const std::string& browser,
                                                                 const std::string& extension) {
    const std::string folder = kavex::test::makeScratchDirectory("ending-host");
    const std::string host = folder + "/host";
    ASSERT_FALSE(platform::writeFileAtomically(host, "#!/bin/sh\necho started >> '" + folder + "/starts'\n"));
    ASSERT_EQ(chmod(host.c_str(), 0700), 0);
    ChildProcess driver(driverCommand(browser, extension, kTestPages, "host-fails.html?scripted=1", host));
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
  expectTheWholeFlow(runDemo("chromium", kChromiumExtension), "HeadlessChrome/");
}

TEST_F(KavexOrvEEExtensionBrowserTest, ThePageRunsUnchangedInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectTheWholeFlow(runDemo("firefox", kFirefoxExtension), "Firefox/");
}

TEST_F(KavexOrvEEExtensionBrowserTest, OnlyTheTopFrameIsServedInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectOnlyTheTopFrameIsServed("chromium", kChromiumExtension);
}

TEST_F(KavexOrvEEExtensionBrowserTest, OnlyTheTopFrameIsServedInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectOnlyTheTopFrameIsServed("firefox", kFirefoxExtension);
}

// Firefox fills the extension's managed storage from the user's managed-storage file (else its policies
// file, else the system's managed-storage file; both machine-wide) and reads it once per start: the next
// start takes a changed list, with nothing installed again. The host reads the same file.
TEST_F(KavexOrvEEExtensionBrowserTest, TheAdministratorsOriginsDecideInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string folder = managedStorageFolder();
  ASSERT_FALSE(platform::createDirectory(folder, true));
  const auto administrator = [&](const json& origins) {
    kavex::test::writeFile(folder + "/" KAVEX_EXTENSION_GECKO_ID ".json",
                           json({{"name", KAVEX_EXTENSION_GECKO_ID},
                                 {"description", "the event entry pages"},
                                 {"type", "storage"},
                                 {"data", {{"origins", origins}}}})
                               .dump());
  };
  const std::string profile = kavex::test::makeScratchDirectory("firefox-administrator") + "/profile";
  // An entry that is no pattern is left out; the others still count.
  administrator({"localhost", "http://localhost/*", "https://ev ents.example.com/*"});
  Run run = runPlan("firefox", kFirefoxExtension, profile, json::array({probe(kNoObject, kServed)}));
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  administrator({"http://127.0.0.1/*"});
  run = runPlan("firefox", kFirefoxExtension, profile, json::array({probe(kServed, kNoObject)}));
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_TRUE(appearInOrder(
      logText(), {info("# NativeMessagingHost : allowed page origins (from the "
                       "administrator) : # localhost http://localhost/* https://ev ents.example.com/* #"),
                  info("# NativeMessagingHost : allowed page origins (from the "
                       "administrator) : # http://127.0.0.1/* #")}));
}

// Chromium fills it from the "3rdparty" part of its policy files and applies a change while it runs (it
// watches the folder; about 5 s here). The policy folder is machine-wide: the browser runs in a mount
// namespace of the test's own, with a folder of the test's bound over /etc/chromium, which needs root.
TEST_F(KavexOrvEEExtensionBrowserTest, TheAdministratorsOriginsDecideInChromiumAndAChangeCountsWhileItRuns) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  struct stat etc {};
  if (geteuid() != 0 || stat("/etc/chromium", &etc) != 0 || !S_ISDIR(etc.st_mode) ||
      access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "a private mount namespace over /etc/chromium needs root, unshare and /etc/chromium";
  }
  const std::string scratch = kavex::test::makeScratchDirectory("chromium-administrator");
  const std::string policies = scratch + "/etc-chromium/policies/managed";
  ASSERT_FALSE(platform::createDirectory(policies, true));
  const auto policy = [](const char* origin) {
    return json({{"3rdparty", {{"extensions", {{KAVEX_EXTENSION_CHROMIUM_ID, {{"origins", {origin}}}}}}}}})
        .dump();
  };
  // First as a link to a file elsewhere, as the package installs its own policy, which the browser and the
  // host follow; the plan's change then writes a file in its place.
  kavex::test::writeFile(scratch + "/origins-policy.json", policy("http://localhost/*"));
  ASSERT_EQ(symlink((scratch + "/origins-policy.json").c_str(), (policies + "/kavex-palisto.json").c_str()),
            0);
  // The rest of /etc/chromium stays as it is; only its policies are the test's.
  const std::vector<std::string> inNamespace = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "--",
      "sh",
      "-c",
      R"(for f in /etc/chromium/*; do [ "${f##*/}" = policies ] || cp -a "$f" "$0/"; done
         mount --bind "$0" /etc/chromium && exec "$@")",
      scratch + "/etc-chromium"};
  const Run run = runPlan(
      "chromium", kChromiumExtension, scratch + "/profile",
      {probe(kNoObject, kServed),
       {{"write", {{"path", policies + "/kavex-palisto.json"}, {"text", policy("http://127.0.0.1/*")}}}},
       probe(kServed, kNoObject)},
      inNamespace);
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_TRUE(appearInOrder(logText(), {info("# NativeMessagingHost : allowed page origins (from the "
                                             "administrator) : # http://localhost/* #"),
                                        info("# NativeMessagingHost : allowed page origins (from the "
                                             "administrator) : # http://127.0.0.1/* #")}));
}

// An install that names no origins, with no administrator's list: no page gets the object at all.
TEST_F(KavexOrvEEExtensionBrowserTest, WithNoListAnywhereNoPageGetsTheObject) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string scratch = kavex::test::makeScratchDirectory("no-origins");
  ChildProcess build({KAVEX_PYTHON, kBuildExtension, "--browser", "firefox", "--out", scratch + "/firefox",
                      "--xpi", scratch + "/firefox.xpi"});
  ASSERT_EQ(build.waitForExit(30s), 0) << build.errorOutput();
  const Run run = runPlan("firefox", scratch + "/firefox.xpi", scratch + "/profile",
                          json::array({probe(kNoObject, kNoObject)}));
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_EQ(logText().find("# NativeMessagingHost"), std::string::npos) << logText();
}

TEST_F(KavexOrvEEExtensionBrowserTest, AnOpenPageWorksAgainAfterTheExtensionIsReloadedInChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  expectAnOpenPageWorksAgainAfterTheExtensionIsReloaded("chromium", KAVEX_EXTENSION_DIR "/chromium");
}

TEST_F(KavexOrvEEExtensionBrowserTest, AnOpenPageWorksAgainAfterTheExtensionIsReloadedInFirefox) {
  if (access("/usr/bin/firefox-esr", X_OK) != 0) GTEST_SKIP() << "firefox-esr is not installed";
  expectAnOpenPageWorksAgainAfterTheExtensionIsReloaded("firefox", KAVEX_EXTENSION_DIR "/firefox.xpi");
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
