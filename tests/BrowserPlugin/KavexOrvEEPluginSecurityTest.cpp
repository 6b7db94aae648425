// What a page or another user must never reach through the plug-in: symbols of the libraries inside it,
// formats, commands or paths made of outside text, a launch file planted by someone else, and a running
// check fooled by a name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/ParticipantTestSupport.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::info;
using kavex::test::logText;
using kavex::test::stringVariant;
using kavex::test::TestBrowser;
using kavex::test::TestInstance;

std::string commandOutput(const std::string& command) {
  std::string output;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    output.append(buffer.data(), got);
  return output;
}

TEST(KavexOrvEEPluginExportsTest, OnlyTheEntryPointsAreExported) {
  const std::string symbols =
      commandOutput("nm -D --defined-only '" + kavex::test::pluginLibraryPath() + "' 2>&1");
  std::istringstream lines(symbols);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NP_GetEntryPoints", "NP_GetMIMEDescription", "NP_GetValue",
                                             "NP_Initialize", "NP_Shutdown"}))
      << symbols;
}

class KavexOrvEEPluginSecurityTest : public kavex::test::PluginBrowserTest {
 protected:
  // What a page can reach is the point here, not the reference counts.
  void SetUp() override {
    PluginBrowserTest::SetUp();
    checkBalance_ = false;
    loadPlugin();
  }
  // A test here may point TMPDIR elsewhere; the next one starts from the temporary home's.
  void TearDown() override {
    PluginBrowserTest::TearDown();
    ::setenv("TMPDIR", (kavex::test::TemporaryHome::path() + "/tmp").c_str(), 1);
  }
};

// Directives, shell syntax and path steps in a page's text are only ever text: logged as they stand,
// written whole into the launch file, handed to the participant unchanged, and run nowhere.
TEST_F(KavexOrvEEPluginSecurityTest, OutsideTextIsNeverAFormatACommandOrAPath) {
  kavex::test::installParticipant();
  TestInstance& instance = browser_->newInstance();
  const std::string pwned = kavex::test::TemporaryHome::path() + "/pwned";
  const std::string hostile = "%@ %s %n %d %99999999f $(touch " + pwned + ") `touch " + pwned + "` ; touch " +
                              pwned + " | ../../../etc/passwd\n-ee /etc/passwd";
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant(hostile)}).value.asInt(), 1);
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant(hostile)}).value.asInt(), 1);
  ASSERT_TRUE(browser_->page().waitForMessages(1, 10s));
  EXPECT_EQ(browser_->page().receivedTexts().at(0), hostile);
  EXPECT_EQ(kavex::test::readFile(*platform::temporaryDirectory() + "kavexpalisto_ee"), hostile);
  EXPECT_TRUE(kavex::test::appearInOrder(logText(),
                                         {info("# WebClient log : " + hostile),
                                          info("# startParticipant : called, message : " + hostile + " ")}));
  EXPECT_EQ(platform::itemKind(pwned), platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind("/pwned"), platform::ItemKind::None);
}

// In a shared temporary folder (sticky, writable by all) someone planted a link, or a file of their own, at
// the launch file's path: neither is followed or written, and the message lands nowhere. The file the plug-in
// writes itself is the user's alone, whatever the umask.
TEST_F(KavexOrvEEPluginSecurityTest, ThePlantedLaunchFileIsNeverFollowedOrOverwritten) {
  kavex::test::installParticipant();
  TestInstance& instance = browser_->newInstance();
  const std::string shared = kavex::test::makeScratchDirectory("shared-tmp");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ::setenv("TMPDIR", shared.c_str(), 1);
  const std::string launchFile = shared + "/kavexpalisto_ee";
  const std::string victim = kavex::test::makeScratchDirectory("victim") + "/target";
  kavex::test::writeFile(victim, "the victim's own\n");

  ASSERT_EQ(::symlink(victim.c_str(), launchFile.c_str()), 0);
  EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("secret 1")}).value.asInt(), 0);
  EXPECT_EQ(kavex::test::readFile(victim), "the victim's own\n");
  ASSERT_EQ(::unlink(launchFile.c_str()), 0);

  if (::geteuid() == 0) {  // only root can give a file to another user
    kavex::test::writeFile(launchFile, "another user's\n");
    ASSERT_EQ(::chown(launchFile.c_str(), 65534, 65534), 0);
    EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("secret 2")}).value.asInt(), 0);
    EXPECT_EQ(kavex::test::readFile(launchFile), "another user's\n");
    ASSERT_EQ(::unlink(launchFile.c_str()), 0);
  }
  EXPECT_EQ(kavex::test::occurrences(logText(), "# startParticipant : Error copying file : "),
            ::geteuid() == 0 ? 2U : 1U);

  const mode_t previous = ::umask(0);
  EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("secret 3")}).value.asInt(), 1);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::lstat(launchFile.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

// A process that only bears the participant's name, its executable outside any bundle, is not the
// participant: the page hears that it does not run, and a start launches the real one.
TEST_F(KavexOrvEEPluginSecurityTest, AProcessImitatingTheParticipantsNameIsNotIt) {
  kavex::test::installParticipant();
  TestInstance& instance = browser_->newInstance();
  const std::string imitation = kavex::test::makeScratchDirectory("imitation") + "/Kavex Palisto";
  ASSERT_FALSE(platform::copyItem("/bin/sleep", imitation));
  kavex::test::ChildProcess impostor({imitation, "600"});
  ASSERT_TRUE(TestBrowser::runUntil([&] {
    return kavex::test::readFile("/proc/" + std::to_string(impostor.pid()) + "/comm") == "Kavex Palisto\n";
  }));
  EXPECT_EQ(instance.invoke("isParticipantRunning").value.asInt(), 0);
  EXPECT_EQ(instance.invoke("startParticipant", {stringVariant("{}")}).value.asInt(), 1);
  EXPECT_EQ(kavex::test::launchedProcesses().size(), 1U);
}

}  // namespace
