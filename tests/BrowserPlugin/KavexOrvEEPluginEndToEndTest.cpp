// The whole flow in our test browser, over a private session bus, with the stand-in participant bundle
// installed in the temporary home: the page starts the participant, which is really launched and answers;
// messages travel both ways; the log holds every step. Plus the launch failures and the bridge's edges.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "Platform/UserLock.h"
#include "tests/BrowserPlugin/ParticipantTestSupport.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/FileContents.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::error;
using kavex::test::FakeParticipant;
using kavex::test::info;
using kavex::test::installParticipant;
using kavex::test::logText;
using kavex::test::settleBus;
using kavex::test::stringVariant;
using kavex::test::TestBrowser;

constexpr const char* kFailedBanner =
    "****************************** START PARTICIPANT FAILED ****************************** ";

class KavexOrvEEPluginEndToEndTest : public kavex::test::PluginBrowserTest {
 protected:
  void SetUp() override {
    PluginBrowserTest::SetUp();
    loadPlugin();
  }
};

TEST_F(KavexOrvEEPluginEndToEndTest, ThePageStartsTalksToAndRestartsTheParticipant) {
  installParticipant();
  auto& page = browser_->page();
  auto& instance = browser_->newInstance();
  EXPECT_EQ(instance.invoke("isParticipantRunning").value.asInt(), 0);
  EXPECT_EQ(instance.invoke("getParticipantVersion").value.asString(), "1.0.0");

  const std::string join = R"({"join":"Grüße, 会議 😀","id":1})";
  const auto started = instance.invoke("startParticipant", {stringVariant(join)});
  ASSERT_TRUE(started.succeeded);
  EXPECT_EQ(started.value.asInt(), 1);
  const std::string launchFile = *platform::temporaryDirectory() + "kavexpalisto_ee";
  EXPECT_EQ(kavex::test::readFile(launchFile), join);
  struct stat status {};
  ASSERT_EQ(::stat(launchFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  // The participant announces itself with its launch file's text, whole.
  ASSERT_TRUE(page.waitForMessages(1, 10s));
  EXPECT_EQ(page.receivedTexts().at(0), join);
  EXPECT_EQ(page.receivedMessages().at(0).instance, instance.npp());
  ASSERT_TRUE(
      TestBrowser::runUntil([&] { return instance.invoke("isParticipantRunning").value.asInt() == 1; }, 10s));

  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("count")}).value.asInt(), 1);
  ASSERT_TRUE(page.waitForMessages(2, 10s));
  EXPECT_EQ(page.receivedTexts().at(1), "count 0");

  // Running now: a second start goes over the bus and writes no launch file.
  ASSERT_FALSE(platform::removeItem(launchFile));
  const std::string again = R"({"join":"again"})";
  EXPECT_EQ(instance.invoke("startParticipant", {stringVariant(again)}).value.asInt(), 1);
  ASSERT_TRUE(page.waitForMessages(3, 10s));
  EXPECT_EQ(page.receivedTexts().at(2), again);
  EXPECT_EQ(platform::itemKind(launchFile), platform::ItemKind::None);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("page says bye")}).value.asInt(), 1);
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("quit")}).value.asInt(), 1);

  const std::string tmp = *platform::temporaryDirectory();
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NPP_New : Browser User Agent : # " + std::string(kavex::test::kDefaultUserAgent) + " #"),
       info("***************** START PRINT CLIENT PROFILE ************************"),
       info(" Application Name : KavexOrvEEPluginEndToEndTest, Version : (null), Participant Version : "
            "1.0.0 "),
       info("***************** FINISH PRINT CLIENT PROFILE ************************"),
       info("# NPP_New : finished"),
       info("****************************** START PARTICIPANT CALLED ****************************** "),
       info("# startParticipant : called, message : " + join + " "),
       info("# isParticipantRunning : called, for app Identifier  : com.Kavex.Kavex-Palisto "),
       info("# isParticipantRunning : finished, result : 0 "),
       info("# startParticipant : temp directory : [" + tmp + "] "),
       info("# startParticipant : launchFile : [" + launchFile + "] "),
       info("# startParticipant : Use launchApplicationAtURL for app launch"),
       " INFO  +[KavexOrvEEPluginLogger printLogInfo:] # startParticipant : launched Process ID : [",
       info("\n****************************** START PARTICIPANT SUCCESS ****************************** "),
       info("# startParticipant finished, result : 1 "),
       info("*\n***************************** START PARTICIPANT FINISHED ****************************** "),
       info("# startParticipant : called, message : " + again + " "),
       info("# isParticipantRunning : finished, result : 1 "),
       info("\n****************************** PARTICIPANT ALREADY RUNNING ****************************** "),
       info("# startParticipant : participant already running, send IPC"),
       info("# startParticipant finished, result : 1 "),
       info("# WebClient log : page says bye")}));
}

// A page starts the participant as soon as its plug-in exists, and the browser may keep the page thread busy
// for a while before its loop runs again: the announcement must not be lost meanwhile.
TEST_F(KavexOrvEEPluginEndToEndTest, AStartRightAfterTheInstanceHearsTheAnnouncement) {
  installParticipant();
  auto& instance = browser_->newInstance();
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant("{\"early\":true}")}).value.asInt(), 1);
  std::this_thread::sleep_for(700ms);  // the participant runs and announces itself before the loop runs
  ASSERT_TRUE(browser_->page().waitForMessages(1, 10s));
  EXPECT_EQ(browser_->page().receivedTexts().at(0), "{\"early\":true}");
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("quit")}).value.asInt(), 1);
}

TEST_F(KavexOrvEEPluginEndToEndTest, LaunchFailuresAnswerZeroWithTheirLines) {
  auto& instance = browser_->newInstance();
  // Not installed: the launch reports why, in one line with the banner.
  EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt(), 0);
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# startParticipant : failed to change Participant file attributes"), info(kFailedBanner),
       " INFO  +[KavexOrvEEPluginLogger printLogInfo:] # startParticipant : task Failed to run, Error : [",
       std::string("]\n") + kFailedBanner + "\n", info("# startParticipant finished, result : 0 ")}));

  // A temporary folder that cannot be written, and one where someone planted a link: nothing is written
  // anywhere, and the start ends after the Error line.
  installParticipant();
  const std::string planted = kavex::test::makeScratchDirectory("planted");
  ASSERT_EQ(::symlink((planted + "/victim").c_str(), (planted + "/kavexpalisto_ee").c_str()), 0);
  for (const std::string& folder : {std::string("/proc"), planted}) {
    SCOPED_TRACE(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    const std::size_t before = kavex::test::occurrences(logText(), "# startParticipant finished");
    EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("secret")}).value.asInt(), 0);
    const std::string text = logText();
    EXPECT_TRUE(appearInOrder(
        text, {info("# startParticipant : launchFile : [" + folder + "/kavexpalisto_ee] "),
               " ERROR +[KavexOrvEEPluginLogger printLogError:] # startParticipant : Error copying file : ",
               ", Failed \n", info(kFailedBanner)}));
    EXPECT_EQ(kavex::test::occurrences(text, "# startParticipant finished"), before);
  }
  EXPECT_EQ(platform::itemKind(planted + "/victim"), platform::ItemKind::None);
  ::setenv("TMPDIR", (kavex::test::TemporaryHome::path() + "/tmp").c_str(), 1);
}

// Without a runtime folder (a browser under su or sudo -u) a start takes turns with the user's other
// processes through the lock in the product folder: one held there makes it wait its bound, then go on.
TEST_F(KavexOrvEEPluginEndToEndTest, WithoutARuntimeFolderAStartTakesTurnsInTheProductFolder) {
  installParticipant();
  auto& instance = browser_->newInstance();
  const std::string product = kavex::test::TemporaryHome::path() + "/.local/share/Kavex Palisto";
  ::unsetenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): the test's one thread
  std::optional<int> started;
  {
    const auto held = platform::UserLock::acquire(KavexLaunchLockName, 0ms, product);
    if (std::holds_alternative<platform::UserLock>(held))
      started = instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt();
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's one thread
  ::setenv("XDG_RUNTIME_DIR", (kavex::test::TemporaryHome::path() + "/run").c_str(), 1);
  ASSERT_EQ(started, 1) << "the product folder's lock could not be held, or the start failed";
  EXPECT_TRUE(appearInOrder(
      logText(),
      {error("# startParticipant : going on without the launch lock, reason : The lock \"" + product +
             "/kavexpalisto_launch.lock\" was held by another process for all of 2000 ms"),
       info("# startParticipant finished, result : 1 ")}));
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("quit")}).value.asInt(), 1);
}

// A bundle whose program cannot run: the preparation fails or the exec is refused, the launch says why in its
// one line, and the start answers 0 after its closing lines.
TEST_F(KavexOrvEEPluginEndToEndTest, AParticipantThatCannotRunAnswersZeroWithItsReason) {
  const std::string executable = kavex::test::participantBundle() + "/Contents/MacOS/Kavex Palisto";
  const struct {
    const char* name;
    void (*make)(const std::string& executable);
    bool prepared;  // whether the preparation could set the execute bit
  } cases[] = {
      {"no executable", [](const std::string& path) { platform::removeItem(path); }, false},
      {"not a program (exec refused)",
       [](const std::string& path) {
         platform::removeItem(path);
         kavex::test::writeFile(path, "neither a binary nor a script\n");
       },
       true},
      {"a folder in place of the program",
       [](const std::string& path) {
         platform::removeItem(path);
         ASSERT_FALSE(platform::createDirectory(path, false));
       },
       true},
  };
  auto& instance = browser_->newInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installParticipant();
    c.make(executable);
    EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt(), 0);
    const std::string whole = logText();
    const std::string text = whole.substr(whole.rfind("START PARTICIPANT CALLED"));  // this start's lines
    EXPECT_EQ(kavex::test::occurrences(text, "failed to change Participant file attributes") == 1,
              !c.prepared)
        << text;
    EXPECT_TRUE(appearInOrder(
        text,
        {" INFO  +[KavexOrvEEPluginLogger printLogInfo:] # startParticipant : task Failed to run, Error : [",
         std::string("]\n") + kFailedBanner + "\n", info("# startParticipant finished, result : 0 ")}));
    EXPECT_TRUE(kavex::test::launchedProcesses().empty());
  }
}

// A participant that hangs, then crashes: the page's calls answer all along, the running check follows what
// happened, and a new start launches a new participant that is heard.
TEST_F(KavexOrvEEPluginEndToEndTest, AParticipantThatHangsOrCrashesLeavesThePageAnswering) {
  installParticipant();
  auto& page = browser_->page();
  auto& instance = browser_->newInstance();
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant("first")}).value.asInt(), 1);
  ASSERT_TRUE(page.waitForMessages(1, 10s));
  const std::vector<int> launched = kavex::test::launchedProcesses();
  ASSERT_EQ(launched.size(), 1U);

  ASSERT_EQ(::kill(launched[0], SIGSTOP), 0);
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("unheard")}).value.asInt(), 1);
  EXPECT_EQ(instance.invoke("isParticipantRunning").value.asInt(), 1);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("while it hangs")}).value.asInt(), 1);

  ASSERT_EQ(::kill(launched[0], SIGKILL), 0);
  ASSERT_TRUE(
      TestBrowser::runUntil([&] { return instance.invoke("isParticipantRunning").value.asInt() == 0; }, 10s));
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant("second")}).value.asInt(), 1);
  ASSERT_TRUE(page.waitForMessages(2, 10s));
  EXPECT_EQ(page.receivedTexts().at(1), "second");
  EXPECT_EQ(kavex::test::launchedProcesses().size(), 2U);
}

TEST_F(KavexOrvEEPluginEndToEndTest, OnlyTheNewestLiveInstanceHearsTheParticipant) {
  FakeParticipant participant;
  auto& page = browser_->page();
  auto& older = browser_->newInstance();
  auto& newer = browser_->newInstance();
  settleBus();
  ASSERT_TRUE(participant.send("to the newest"));
  ASSERT_TRUE(page.waitForMessages(1));
  TestBrowser::runFor(100ms);
  ASSERT_EQ(page.receivedMessages().size(), 1U) << "the replaced bridge no longer listens";
  EXPECT_EQ(page.receivedMessages()[0].instance, newer.npp());

  EXPECT_EQ(newer.invoke("sendMessageToParticipant", {stringVariant("from the page")}).value.asInt(), 1);
  ASSERT_TRUE(TestBrowser::runUntil([&] { return !participant.received.empty(); }));
  EXPECT_EQ(participant.received[0], "from the page");

  ASSERT_EQ(newer.destroy(), NPERR_NO_ERROR);
  settleBus();
  ASSERT_TRUE(participant.send("to the one left"));
  ASSERT_TRUE(page.waitForMessages(2));
  EXPECT_EQ(page.receivedMessages()[1].instance, older.npp());

  ASSERT_EQ(older.destroy(), NPERR_NO_ERROR);
  ASSERT_TRUE(participant.send("to nobody"));
  TestBrowser::runFor(300ms);
  EXPECT_EQ(page.receivedMessages().size(), 2U);
}

TEST_F(KavexOrvEEPluginEndToEndTest, TheBridgeCallsThePageOnlyWithText) {
  FakeParticipant participant;
  auto& page = browser_->page();
  browser_->newInstance();
  settleBus();
  auto& center = platform::DistributedNotificationCenter::defaultCenter();
  const std::string toPlugin = std::string(KavexNotificationNamePrefix) + "EEC";
  // Without the text, or with a number in its place: the page is not called; the number is logged.
  center.postNotification(toPlugin, std::nullopt, true);
  center.postNotification(toPlugin, platform::NotificationUserInfo{{KavexJSONStringKey, std::int32_t{7}}},
                          true);
  ASSERT_TRUE(participant.send(""));
  ASSERT_TRUE(participant.send("{\"a\":\"€\"}"));
  ASSERT_TRUE(page.waitForMessages(2));
  TestBrowser::runFor(100ms);
  EXPECT_EQ(page.receivedTexts(), (std::vector<std::string>{"", "{\"a\":\"€\"}"}));
  EXPECT_EQ(kavex::test::occurrences(logText(), " # sendMessageToEventEntryClient : failed, reason : "), 1U);

  // A page that gives no window object is not called, and nothing is logged.
  page.setWindowAvailable(false);
  const std::string before = logText();
  ASSERT_TRUE(participant.send("unseen"));
  TestBrowser::runFor(300ms);
  EXPECT_EQ(page.receivedMessages().size(), 2U);
  EXPECT_EQ(logText(), before);
  page.setWindowAvailable(true);
}

}  // namespace
