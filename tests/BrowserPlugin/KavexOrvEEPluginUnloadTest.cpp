// Browsers may dlclose a plug-in some time after NP_Shutdown while their main loop runs on. Nothing of the
// library may stay behind: no source on the loop, no thread, no descriptor, no exit handler; a participant
// that keeps posting reaches nothing of ours, and the library loads and works again afterwards. Under
// LeakSanitizer the objects it keeps for the process must have gone with it too.

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/BrowserPlugin/ParticipantTestSupport.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/SessionBusTest.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::FakeParticipant;
using kavex::test::stringVariant;
using kavex::test::TestBrowser;

std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  if (DIR* directory = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(directory);
  }
  return count;
}

bool pluginMapped() {
  void* handle = ::dlopen(kavex::test::pluginLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Each test loads and unloads browsers of its own; the fixture's browser stays unused.
class KavexOrvEEPluginUnloadTest : public kavex::test::PluginBrowserTest {
 protected:
  // Loads the plug-in, makes an instance and shows that messages pass both ways.
  std::unique_ptr<TestBrowser> loadAndTalk(FakeParticipant& participant, const std::string& greeting) {
    kavex::test::BrowserOptions options;
    options.unloadAtTeardown = true;
    auto browser = TestBrowser::load(kavex::test::pluginLibraryPath(), options);
    auto& instance = browser->newInstance();
    kavex::test::settleBus();
    EXPECT_TRUE(participant.send(greeting));
    EXPECT_TRUE(browser->page().waitForMessages(1));
    EXPECT_EQ(browser->page().receivedTexts(), std::vector<std::string>{greeting});
    participant.received.clear();
    EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("from the page")}).value.asInt(), 1);
    EXPECT_TRUE(TestBrowser::runUntil([&] { return !participant.received.empty(); }));
    return browser;
  }

  // NP_Shutdown with messages still arriving, then dlclose with more of them queued for the library's
  // connection; the loop runs on while the participant keeps posting.
  static void shutDownAndUnloadWhilePosting(std::unique_ptr<TestBrowser> browser,
                                            FakeParticipant& participant) {
    for (int i = 0; i < 20; ++i) participant.send("before shutdown " + std::to_string(i));
    browser->shutdown();
    EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
    for (int i = 0; i < 20; ++i) participant.send("between shutdown and unload " + std::to_string(i));
    platform::DistributedNotificationCenter::defaultCenter().waitUntilSent(5s);
    browser->unload();
    browser.reset();
    for (int i = 0; i < 50; ++i) {
      participant.send("after unload " + std::to_string(i));
      TestBrowser::runFor(5ms);
    }
  }
};

TEST_F(KavexOrvEEPluginUnloadTest, UnloadedAfterShutdownLeavesNothingBehindAndLoadsAgain) {
  FakeParticipant participant;
  kavex::test::settleBus();
  const std::size_t threads = entriesOf("/proc/self/task");
  const std::size_t descriptors = entriesOf("/proc/self/fd");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    shutDownAndUnloadWhilePosting(loadAndTalk(participant, "hello " + std::to_string(round)), participant);
    EXPECT_FALSE(pluginMapped());
    EXPECT_EQ(entriesOf("/proc/self/task"), threads) << "a thread of the library outlived it";
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << "a descriptor of the library outlived it";
  }
  // Both loads logged, the second into the files the first left.
  EXPECT_EQ(kavex::test::occurrences(kavex::test::logText(), "# NP_Shutdown : finished"), 2U);
}

// A participant the plug-in launched still runs and posts when the browser unloads the library: the
// library stays mapped until that program is reaped, then goes with nothing left behind.
TEST_F(KavexOrvEEPluginUnloadTest, ALaunchedParticipantKeepsTheLibraryUntilItIsReaped) {
  kavex::test::installParticipant();
  FakeParticipant listener;  // hears the participant's answers too, so the test knows it runs
  kavex::test::settleBus();
  const std::size_t threads = entriesOf("/proc/self/task");
  const std::size_t descriptors = entriesOf("/proc/self/fd");
  {
    kavex::test::BrowserOptions options;
    options.unloadAtTeardown = true;
    auto browser = TestBrowser::load(kavex::test::pluginLibraryPath(), options);
    auto& instance = browser->newInstance();
    ASSERT_EQ(instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt(), 1);
    ASSERT_TRUE(browser->page().waitForMessages(1, 10s));
    // The participant answers a thousand times while the library goes.
    EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("repeat 1000 tick")}).value.asInt(),
              1);
    ASSERT_TRUE(browser->page().waitForMessages(2, 10s));
    browser->shutdown();
    browser->unload();
  }
  TestBrowser::runFor(50ms);
  EXPECT_TRUE(pluginMapped()) << "unloaded while its program runs";
  const std::vector<int> launched = kavex::test::launchedProcesses();
  ASSERT_EQ(launched.size(), 1U);
  ::kill(launched[0], SIGKILL);
  EXPECT_TRUE(TestBrowser::runUntil([] { return !pluginMapped(); }, 10s)) << "never unloaded";
  TestBrowser::runFor(50ms);
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
}

}  // namespace
