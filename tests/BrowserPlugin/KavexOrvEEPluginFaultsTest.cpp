// Faults the plug-in survives inside the browser: the session bus absent, stopped and back; the participant
// flooding the page; a page message of 64 MiB; the log folder going away while the page logs. Through the
// built module in our test browser, over a private session bus.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/ParticipantTestSupport.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/SessionBusTest.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::FakeParticipant;
using kavex::test::info;
using kavex::test::logText;
using kavex::test::stringVariant;
using kavex::test::TestBrowser;
using kavex::test::TestInstance;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMemory = false;  // AddressSanitizer keeps freed memory in quarantine
#else
constexpr bool kPlainMemory = true;
#endif

std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The page's calls that need no participant answer, and answer as they should.
void expectPageCallsAnswer(TestInstance& instance) {
  EXPECT_EQ(instance.invoke("isParticipantRunning").value.asInt(), 0);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("still here")}).value.asInt(), 1);
  EXPECT_EQ(instance.invoke("getParticipantVersion").succeeded, true);
}

// The participant's message reaches the page, retried while the bus connections find their way back.
bool reachesThePage(TestBrowser& browser, FakeParticipant& participant, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    participant.send(text);
    TestBrowser::runFor(100ms);
    const auto texts = browser.page().receivedTexts();
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
  }
  return false;
}

class KavexOrvEEPluginFaultsTest : public kavex::test::PluginBrowserTest {
 protected:
  TestInstance& load() { return loadPlugin().newInstance(); }
};

TEST_F(KavexOrvEEPluginFaultsTest, TheBusAbsentAtLoadStoppedAndBackNeverEndsTheBrowser) {
  bus().stop();
  TestInstance& instance = load();
  expectPageCallsAnswer(instance);
  // With no bus, a message is lost as one nobody observes: sent, as far as the page can tell.
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("into the void")}).value.asInt(), 1);

  bus().start();
  FakeParticipant participant;
  EXPECT_TRUE(reachesThePage(*browser_, participant, "the bus came"));

  bus().stop();
  TestBrowser::runFor(300ms);
  expectPageCallsAnswer(instance);
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("while away")}).value.asInt(), 1);
  bus().start();
  EXPECT_TRUE(reachesThePage(*browser_, participant, "the bus came back"));
  participant.received.clear();
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("and the page")}).value.asInt(), 1);
  EXPECT_TRUE(TestBrowser::runUntil([&] { return !participant.received.empty(); }, 10s));
}

// The participant sends a hundred thousand messages as fast as the bus carries them: the page receives each
// once, in order, the process's memory stays bounded, and the page's calls answer all along.
TEST_F(KavexOrvEEPluginFaultsTest, AFloodFromTheParticipantArrivesInOrderWithBoundedMemory) {
  constexpr std::size_t kFlood = 100000;
  kavex::test::installParticipant();
  TestInstance& instance = load();
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt(), 1);
  auto& page = browser_->page();
  ASSERT_TRUE(page.waitForMessages(1, 10s));
  const std::size_t before = residentKiB();
  std::size_t most = before;
  std::size_t callsAnswered = 0;
  ASSERT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("repeat 100000 flood")}).value.asInt(),
            1);
  const auto started = std::chrono::steady_clock::now();
  while (page.receivedMessages().size() < kFlood + 1 && std::chrono::steady_clock::now() < started + 100s) {
    TestBrowser::runFor(20ms);
    most = std::max(most, residentKiB());
    if (instance.invoke("printEventEntryClientLog", {stringVariant("during")}).value.asInt() == 1)
      ++callsAnswered;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::vector<std::string> texts = page.receivedTexts();
  ASSERT_EQ(texts.size(), kFlood + 1);
  for (std::size_t i = 1; i <= kFlood; ++i) ASSERT_EQ(texts[i], std::to_string(i) + " flood") << i;
  EXPECT_GT(callsAnswered, 0U);
  std::printf("flood: %zu messages in %.2f s; resident memory %zu KiB before, at most %zu KiB (+%zu KiB)\n",
              kFlood, seconds, before, most, most - before);
  // The page's own record of 100,000 texts is a few MiB; a queue growing with the flood would be far more.
  if (kPlainMemory) {
    EXPECT_LT(most - before, std::size_t{64} * 1024);
  }
}

// A 64 MiB text from the page: the bus cannot carry it, so the send is refused at once; the start writes it
// whole into the launch file; the log shows it cut, so no line outgrows a log file.
TEST_F(KavexOrvEEPluginFaultsTest, APageMessageOf64MiBIsRefusedOrWrittenAndLoggedCut) {
  TestInstance& instance = load();
  const std::string huge(std::size_t{64} << 20, 'm');
  const auto held = [&](const char* method, int expected) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(instance.invoke(method, {stringVariant(huge)}).value.asInt(), expected) << method;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s with 64 MiB held the page thread %.1f ms\n", method, ms);
  };
  held("sendMessageToParticipant", 0);
  held("printEventEntryClientLog", 1);
  held("startParticipant", 0);  // not installed: the launch fails after the launch file
  EXPECT_EQ(kavex::test::readFile(*platform::temporaryDirectory() + "kavexpalisto_ee").size(), huge.size());

  const std::string shown = std::string(65536, 'm') + "... (67108864 bytes)";
  EXPECT_TRUE(kavex::test::appearInOrder(
      logText(),
      {info("# WebClient log : " + shown), info("# startParticipant : called, message : " + shown + " ")}));
  for (const std::string& name : kavex::test::logFileNames()) {
    struct stat status {};
    ASSERT_EQ(::stat((kavex::test::logDirectory() + "/" + name).c_str(), &status), 0);
    EXPECT_LE(status.st_size, 1 << 20) << name;
  }
  // Normal sizes keep their lines exactly.
  EXPECT_EQ(
      instance.invoke("printEventEntryClientLog", {stringVariant(std::string(65536, 'n'))}).value.asInt(), 1);
  EXPECT_NE(logText().find(info("# WebClient log : " + std::string(65536, 'n'))), std::string::npos);
}

// The log folder removed, replaced by a file, and back while the page logs: the page's calls answer all
// along, and the first line after the folder is back is in a file there.
TEST_F(KavexOrvEEPluginFaultsTest, TheLogFolderGoingAwayStopsNoPageCall) {
  TestInstance& instance = load();
  const std::string folder = kavex::test::logDirectory();
  ASSERT_FALSE(platform::removeItem(folder));
  expectPageCallsAnswer(instance);
  kavex::test::writeFile(folder, "a file where the folder was\n");
  expectPageCallsAnswer(instance);
  ASSERT_FALSE(platform::removeItem(folder));
  ASSERT_FALSE(platform::createDirectory(folder, true));
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("back again")}).value.asInt(), 1);
  EXPECT_TRUE(kavex::test::appearInOrder(logText(), {info("# WebClient log : back again")}));
}

}  // namespace
