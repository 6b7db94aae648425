// What a page or another user must never reach through the plug-in: symbols of the libraries inside it,
// formats, commands or paths made of outside text, log lines forged by a page, the log in a folder that
// others can read, a launch file planted by someone else, and a running check fooled by a name.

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

void setVariable(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the tests run on one thread
}

class KavexOrvEEPluginSecurityTest : public kavex::test::PluginBrowserTest {
 protected:
  // What a page can reach is the point here, not the reference counts.
  void SetUp() override {
    PluginBrowserTest::SetUp();
    checkBalance_ = false;
    loadPlugin();
  }
  // A test here may point TMPDIR or the XDG folders elsewhere; the next one starts from the temporary home's.
  void TearDown() override {
    PluginBrowserTest::TearDown();
    const std::string& home = kavex::test::TemporaryHome::path();
    setVariable("TMPDIR", home + "/tmp");
    setVariable("XDG_DATA_HOME", home + "/.local/share");
    setVariable("XDG_CONFIG_HOME", home + "/.config");
  }
};

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Outside text in a log line as support staff read it back: every "^XX" is the byte of hex value XX.
std::string readBack(const std::string& shown) {
  std::string text;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '^' && i + 2 < shown.size()) {
      text += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += shown[i];
    }
  }
  return text;
}

// The message of the first log line that holds `marker`, up to the line's end.
std::string messageAfter(const std::string& log, const std::string& marker) {
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return "(no line with " + marker + ")";
  const std::size_t start = at + marker.size();
  return log.substr(start, log.find('\n', start) - start);
}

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
  std::string shown = hostile;
  shown.replace(shown.find('\n'), 1, "^0A");
  EXPECT_TRUE(kavex::test::appearInOrder(
      logText(),
      {info("# WebClient log : " + shown), info("# startParticipant : called, message : " + shown + " ")}));
  EXPECT_EQ(platform::itemKind(pwned), platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind("/pwned"), platform::ItemKind::None);
}

// A page's text that goes on, after a line break of any kind, with what reads as an entry of the product's
// own stays on its own line, and reads back whole; the launch file and the participant still get it as it
// was.
TEST_F(KavexOrvEEPluginSecurityTest, APageCannotForgeALogEntry) {
  kavex::test::installParticipant();
  TestInstance& instance = browser_->newInstance();
  const std::string entry = "2001-02-03 04:05:06.789 ERROR +[KavexOrvEEPluginLogger printLogError:] # forged";
  std::string forged = R"({"join":"a^0A\n"})";
  for (const char* lineBreak :
       {"\n", "\r", "\r\n", "\v", "\f", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    forged += lineBreak + entry;
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant(forged)}).value.asInt(), 1);
  ASSERT_EQ(instance.invoke("startParticipant", {stringVariant(forged)}).value.asInt(), 1);
  ASSERT_TRUE(browser_->page().waitForMessages(1, 10s));
  EXPECT_EQ(browser_->page().receivedTexts().at(0), forged);
  EXPECT_EQ(kavex::test::readFile(*platform::temporaryDirectory() + "kavexpalisto_ee"), forged);

  const std::string log = logText();
  for (const char* lineBreak : {"\r", "\v", "\f", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(log.find(lineBreak), std::string::npos) << "a line break that is not the log's own:\n" << log;
  for (std::size_t start = 0; start < log.size(); start = log.find('\n', start) + 1)
    EXPECT_FALSE(log.compare(start, 10, "2001-02-03") == 0) << "a forged entry:\n" << log;
  EXPECT_EQ(readBack(messageAfter(log, "# WebClient log : ")), forged);
  EXPECT_EQ(readBack(messageAfter(log, "# startParticipant : called, message : ")), forged + " ");
}

// With the usual umask 022 the product's folders are the user's alone as they are made: the settings
// folder, the product folder and its log folder, while parents made on the way keep the usual mode, and
// the log files keep theirs (the folder is what protects them).
TEST_F(KavexOrvEEPluginSecurityTest, TheProductsFoldersAreMadeForTheUserAlone) {
  const std::string fresh = kavex::test::makeScratchDirectory("fresh");
  setVariable("XDG_DATA_HOME", fresh + "/data/share");
  setVariable("XDG_CONFIG_HOME", fresh + "/config/home");
  const mode_t previous = ::umask(022);
  TestInstance& instance = browser_->newInstance();
  EXPECT_EQ(
      instance.invoke("printEventEntryClientLog", {stringVariant(R"({"token":"secret"})")}).value.asInt(), 1);
  ::umask(previous);
  for (const char* parent : {"/data", "/data/share", "/config", "/config/home"})
    EXPECT_EQ(modeOf(fresh + parent), 0755U) << parent;
  for (const char* own :
       {"/data/share/Kavex Palisto", "/data/share/Kavex Palisto/Logs", "/config/home/Kavex Palisto"})
    EXPECT_EQ(modeOf(fresh + own), 0700U) << own;
  ASSERT_EQ(kavex::test::logFileNames().size(), 1U);
  EXPECT_EQ(modeOf(kavex::test::logDirectory() + "/" + kavex::test::logFileNames()[0]), 0644U);
  EXPECT_NE(logText().find(R"({"token":"secret"})"), std::string::npos);
}

// Folders of ours that an earlier version (or a umask) left open to others are narrowed as they are found;
// a link at one's path is used but not followed to change what it leads to.
TEST_F(KavexOrvEEPluginSecurityTest, TheProductsFoldersFoundWiderAreNarrowed) {
  const std::string found = kavex::test::makeScratchDirectory("found");
  const std::string logs = found + "/share/Kavex Palisto/Logs";
  const std::string linkedSettings = found + "/elsewhere";
  ASSERT_FALSE(platform::createDirectory(logs, true));
  ASSERT_FALSE(platform::createDirectory(linkedSettings, true));
  ASSERT_FALSE(platform::createDirectory(found + "/config", true));
  ASSERT_EQ(::symlink(linkedSettings.c_str(), (found + "/config/Kavex Palisto").c_str()), 0);
  for (const std::string& folder : {found + "/share/Kavex Palisto", logs, linkedSettings})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  setVariable("XDG_DATA_HOME", found + "/share");
  setVariable("XDG_CONFIG_HOME", found + "/config");
  TestInstance& instance = browser_->newInstance();
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("kept")}).value.asInt(), 1);
  EXPECT_EQ(modeOf(found + "/share/Kavex Palisto"), 0700U);
  EXPECT_EQ(modeOf(logs), 0700U);
  EXPECT_EQ(modeOf(linkedSettings), 0755U);
  EXPECT_NE(kavex::test::readFile(linkedSettings + "/defaults.conf").find("QelVerboseLogging=true"),
            std::string::npos);
  EXPECT_NE(logText().find(info("# WebClient log : kept")), std::string::npos);
}

// In a shared temporary folder (sticky, writable by all) someone planted a link, or a file of their own, at
// the launch file's path: neither is followed or written, and the message lands nowhere. The file the plug-in
// writes itself is the user's alone, whatever the umask.
TEST_F(KavexOrvEEPluginSecurityTest, ThePlantedLaunchFileIsNeverFollowedOrOverwritten) {
  kavex::test::installParticipant();
  TestInstance& instance = browser_->newInstance();
  const std::string shared = kavex::test::makeScratchDirectory("shared-tmp");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  setVariable("TMPDIR", shared);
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
