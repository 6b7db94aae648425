// kavex-palisto-url-handler as the desktop starts it, a real child process in the temporary home with a
// private bus and the stand-in participant installed: a good link launches the participant with the start
// message whole (started directly and through xdg-open with the desktop entry registered for the user), and
// every hostile link is refused with its reason while nothing is launched and no launch file written; the
// participant keeps none of the handler's standard streams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "Platform/UserDirectories.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::ChildProcess;
using kavex::test::error;
using kavex::test::info;
using kavex::test::logText;

// The text covers what a careless decoder or shell would spoil: UTF-8 characters of two ("é"),
// three ("✓") and four bytes ("😀"), the URL delimiters & = ? # and /, and words that look like
// options. Its "%41" stands as "%2541" in the link, so decoding once gives "%41" back, while
// decoding twice would give "A" and fail the comparisons.
const std::string kMessage =
    R"({"event":"join","conference":"Café Palisto ✓ Ζυρίχη","name":"Zoë 😀","note":"a&b=c?d#e/f %41 -ee --help"})";
// "kavexpalisto-ee:" + encodeURIComponent(kMessage), as a page builds it.
const std::string kLink =
    "kavexpalisto-ee:%7B%22event%22%3A%22join%22%2C%22conference%22%3A%22Caf%C3%A9%20Palisto%20%E2%9C%93%20%"
    "CE%"
    "96%CF%85%CF%81%CE%AF%CF%87%CE%B7%22%2C%22name%22%3A%22Zo%C3%AB%20%F0%9F%98%80%22%2C%22note%22%3A%22a%"
    "26b%3Dc%"
    "3Fd%23e%2Ff%20%2541%20-ee%20--help%22%7D";

// What the participant says to the plug-in's end: its announcement (the launch file's text) and echoes.
class PluginEnd : public PimIPCControllerDelegate {
 public:
  PluginEnd() : controller_(PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA")) {
    controller_->setDelegate(this);
    // Subscribed before anything is launched, so the announcement is not missed.
    EXPECT_TRUE(platform::DistributedNotificationCenter::defaultCenter().confirmObservations(2s));
  }
  // An empty message, or one that holds something other than a string, is dropped. Strings are
  // kept in the order they arrive, duplicates included.
  void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) override {
    if (message && std::holds_alternative<std::string>(*message))
      heard.push_back(std::get<std::string>(*message));
  }
  // The run loop has to turn here, because messages arrive through the delegate call above. The
  // comparison is with the whole string, so a cut or wrongly decoded message never counts. A match
  // already in heard is enough, so a caller waiting for a repeat must clear heard first.
  bool hears(const std::string& text, std::chrono::milliseconds within) {
    return platform::RunLoop::runUntil(
        [&] { return std::find(heard.begin(), heard.end(), text) != heard.end(); }, within);
  }
  bool send(const std::string& text) { return controller_->sendMessage(text, nullptr); }
  std::vector<std::string> heard;

 private:
  std::shared_ptr<PimDistributedNotificaionIPCController> controller_;
};

// An empty status compares unequal to every number, so a handler that yields no exit status fails
// the checks for 0 and for 2 alike.
struct Outcome {
  std::optional<int> status;
  std::string errors;
};

Outcome runHandler(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{KAVEX_URL_HANDLER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ChildProcess handler(command);
  // The wait comes before the error output is read, so that what the handler writes just before it
  // exits is in the text that the tests search.
  Outcome outcome{handler.waitForExit(20s), ""};
  outcome.errors = handler.errorOutput();
  return outcome;
}

class KavexUrlHandlerTest : public kavex::test::SessionBusTest {
 protected:
  // Leftovers of an earlier test would falsify the checks: a good link leaves "START PARTICIPANT"
  // in the log and a launch file behind, and the test of hostile links demands that neither
  // exists.
  void SetUp() override {
    SessionBusTest::SetUp();
    platform::removeItem(kavex::test::logDirectory());
    platform::removeItem(launchFile());
    kavex::test::installParticipant();
  }
  // A participant is still running when a test stops before its "quit" or the message goes
  // unheeded. It is killed before the base class takes its own set-up down.
  void TearDown() override {
    kavex::test::killLaunchedProcesses();
    SessionBusTest::TearDown();
  }
  // The name is appended without a separator, so the directory has to end in a slash, as the
  // fallback does.
  static std::string launchFile() {
    return platform::temporaryDirectory().value_or("/tmp/") + "kavexpalisto_ee";
  }
};

TEST_F(KavexUrlHandlerTest, AGoodLinkLaunchesTheParticipantWithTheMessageWhole) {
  PluginEnd plugin;
  // Here the link follows "--", as the desktop entry passes it; the second run below gives it
  // bare. Both forms have to be accepted.
  const Outcome run = runHandler({"--", kLink});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(plugin.hears(kMessage, 10s));  // the participant announces itself with its launch file
  EXPECT_EQ(kavex::test::readFile(launchFile()), kMessage);
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# UrlSchemeHandler : called"),
       info("****************************** START PARTICIPANT CALLED ****************************** "),
       info("# startParticipant : called, message : " + kMessage + " "),
       info("# isParticipantRunning : finished, result : 0 "),
       info("# startParticipant : Use launchApplicationAtURL for app launch"),
       info("\n****************************** START PARTICIPANT SUCCESS ****************************** "),
       info("# startParticipant finished, result : 1 "), info("# UrlSchemeHandler : finished, result : 1")}));

  // A second link while it runs goes to it over the bus, as a page's second start does.
  plugin.heard.clear();
  EXPECT_EQ(runHandler({kLink}).status, 0);
  // heard was emptied before the second run, so this match can't be the announcement of the first.
  EXPECT_TRUE(plugin.hears(kMessage, 10s));  // echoed
  EXPECT_TRUE(appearInOrder(logText(), {info("# startParticipant : participant already running, send IPC")}));
  // The count covers both runs: still one process means that the second link started no other
  // participant.
  EXPECT_EQ(kavex::test::launchedProcesses().size(), 1u);
  plugin.send("quit");
}

// The desktop's way in: the entry registered as the user's handler of the scheme, opened by xdg-open, which
// passes the link after the entry's "--".
TEST_F(KavexUrlHandlerTest, XdgOpenStartsItThroughTheDesktopEntry) {
  // Without the tool the test is skipped, not failed, and this is asked before any file is put in
  // place.
  if (access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open is not installed";
  const std::string applications = platform::applicationSupportDirectory() + "/applications";
  // The assertions expect false because the result of these file calls converts to true when they
  // fail.
  ASSERT_FALSE(platform::createDirectory(applications, true));
  platform::removeItem(applications + "/kavex-palisto-eventry-url.desktop");
  ASSERT_FALSE(
      platform::copyItem(KAVEX_URL_DESKTOP_ENTRY, applications + "/kavex-palisto-eventry-url.desktop"));
  // The desktop looks up a scheme under x-scheme-handler/ followed by its name. The value has to
  // be the file name under which the entry was just copied, or the lookup finds nothing.
  kavex::test::writeFile(
      kavex::test::TemporaryHome::path() + "/.config/mimeapps.list",
      "[Default Applications]\nx-scheme-handler/kavexpalisto-ee=kavex-palisto-eventry-url.desktop\n");
  PluginEnd plugin;
  // xdg-open asks for a display before it looks for a scheme's handler; none is opened.
  ChildProcess open({"env", "DISPLAY=:404", "xdg-open", kLink});
  // This status is xdg-open's own. That the link got through whole is shown by the message and the
  // launch file checked next.
  EXPECT_EQ(open.waitForExit(20s), 0) << open.errorOutput();
  EXPECT_TRUE(plugin.hears(kMessage, 10s));
  EXPECT_EQ(kavex::test::readFile(launchFile()), kMessage);
  plugin.send("quit");
}

// A caller that reads what the handler writes, as "$(xdg-open ...)" does: the handler's output and error are
// one pipe, and the caller reads it to its end.
struct PipedRun {
  std::optional<int> status;
  bool endOfOutput = false;  // the pipe ended once the handler had, with the participant still running
};

PipedRun runHandlerReadingItsOutput(const std::string& link) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::execl(KAVEX_URL_HANDLER, KAVEX_URL_HANDLER, "--", link.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  PipedRun run;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  // Whatever is left in the pipe, then its end; a participant holding the write end keeps it open.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::array<char, 4096> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{ends[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    if (::read(ends[0], buffer.data(), buffer.size()) == 0) {
      run.endOfOutput = true;
      break;
    }
  }
  ::close(ends[0]);
  return run;
}

std::string descriptorTarget(int pid, int descriptor) {
  std::array<char, PATH_MAX> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return length < 0 ? "(unreadable)" : std::string(target.data(), static_cast<std::size_t>(length));
}

// The participant outlives the handler by far; it keeps none of the handler's standard streams, so a caller
// reading them is done when the handler is, as with the host's launches.
TEST_F(KavexUrlHandlerTest, TheParticipantKeepsNoneOfTheHandlersStandardStreams) {
  PluginEnd plugin;
  const PipedRun run = runHandlerReadingItsOutput(kLink);
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(plugin.hears(kMessage, 10s));
  EXPECT_TRUE(run.endOfOutput) << "the caller still waits for the end of the handler's output";
  const std::vector<int> launched = kavex::test::launchedProcesses();
  ASSERT_EQ(launched.size(), 1u);
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    EXPECT_EQ(descriptorTarget(launched.front(), descriptor), "/dev/null") << "descriptor " << descriptor;
  plugin.send("quit");
}

TEST_F(KavexUrlHandlerTest, HostileLinksAreRefusedAndNothingIsLaunched) {
  // The arguments are those after the program's name, and the reason is the exact text expected
  // after "refused: ".
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  // The prefix is 16 bytes long and positions count from 0, so the first byte of the message is
  // byte 16. In "ab%4" the "%" is therefore byte 18, and in "Caf\xC3\xA9" the first raw byte is
  // byte 19.
  const std::string scheme = "kavexpalisto-ee:";
  // The first case has 65536 - 16 + 1 = 65521 letters, which with the prefix makes 65537 bytes,
  // one over the limit. "%7b" and "%41" decode well but are refused, since encodeURIComponent
  // writes hex digits in upper case and leaves letters alone. The number of arguments is judged
  // before their look: "-ee" alone is refused as an option, but "-ee" with a path for not being
  // one URL. After "--" even "--help" is read as a URL.
  const Case cases[] = {
      {{"--", scheme + std::string(65536 - scheme.size() + 1, 'a')},
       "the URL is 65537 bytes, over the limit of 65536 bytes"},
      {{"--", scheme + "%FF"}, "the start message is not UTF-8"},
      {{"--", scheme + "%C3"}, "the start message is not UTF-8"},
      {{"--", scheme + "%C0%AF"}, "the start message is not UTF-8"},  // overlong "/"
      {{"--", scheme + "%E0%80%AF"}, "the start message is not UTF-8"},
      {{"--", scheme + "%ED%A0%80"}, "the start message is not UTF-8"},  // a surrogate
      {{"--", scheme + "a%00b"}, "the start message holds a NUL character"},
      {{"--", scheme + "%C0%80"}, "the start message is not UTF-8"},  // overlong NUL
      {{"--", scheme + "%"}, "a \"%\" at byte 16 is not followed by two hex digits"},
      {{"--", scheme + "ab%4"}, "a \"%\" at byte 18 is not followed by two hex digits"},
      {{"--", scheme + "%G1"}, "a \"%\" at byte 16 is not followed by two hex digits"},
      {{"--", scheme + "%%41"}, "a \"%\" at byte 16 is not followed by two hex digits"},
      {{"--", scheme + "%7b%7d"}, "the URL is not written as encodeURIComponent writes it"},
      {{"--", scheme + "%41"}, "the URL is not written as encodeURIComponent writes it"},
      {{"--", scheme + "{}"}, "byte 16 (0x7B) is not percent-encoded"},
      {{"--", scheme + "a b"}, "byte 17 (0x20) is not percent-encoded"},
      {{"--", scheme + "Caf\xC3\xA9"}, "byte 19 (0xC3) is not percent-encoded"},
      {{"--", scheme + "//events.example.com"}, "byte 16 (0x2F) is not percent-encoded"},
      {{"--", scheme}, "the URL holds no start message"},
      {{"--", scheme + "--help"}, "the start message begins with \"-\", as an option does"},
      {{"--", scheme + "-ee%20%2Fetc%2Fpasswd"}, "the start message begins with \"-\", as an option does"},
      {{"--", "KAVEXPALISTO-EE:%7B%7D"}, "the URL does not begin with \"kavexpalisto-ee:\""},
      {{"--", "Kavexpalisto-ee:%7B%7D"}, "the URL does not begin with \"kavexpalisto-ee:\""},
      {{"--", "kavexpalisto:%7B%7D"}, "the URL does not begin with \"kavexpalisto-ee:\""},
      {{"--", "https://events.example.com/"}, "the URL does not begin with \"kavexpalisto-ee:\""},
      {{"--", "--help"}, "the URL does not begin with \"kavexpalisto-ee:\""},
      {{"--help"}, "the argument looks like an option; this program takes none"},
      {{"-ee"}, "the argument looks like an option; this program takes none"},
      {{"-ee", "/etc/passwd"}, "the program takes one kavexpalisto-ee: URL"},
      {{"--", kLink, "--", kLink}, "the program takes one kavexpalisto-ee: URL"},
      {{}, "the program takes one kavexpalisto-ee: URL"},
  };
  for (const Case& c : cases) {
    // back() must not be called on an empty list, hence "(none)". Cutting at 40 characters keeps
    // the 65537-byte link out of a failure message.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.back().substr(0, 40);
    const Outcome run = runHandler(c.arguments);
    EXPECT_EQ(run.status, 2) << shown;
    // The newline is part of the search, so the reason must end the line; a longer reason that
    // merely starts the same way doesn't pass.
    EXPECT_NE(run.errors.find("kavex-palisto-url-handler: refused: " + c.reason + "\n"), std::string::npos)
        << shown << "\n"
        << run.errors;
    EXPECT_TRUE(appearInOrder(logText(), {error("# UrlSchemeHandler : refused, reason : " + c.reason)}))
        << shown;
  }
  // These checks come once, after the loop, and hold for all the cases together: SetUp cleared the
  // log and the launch file, so a launch by even one link would show here.
  EXPECT_EQ(logText().find("START PARTICIPANT"), std::string::npos);
  EXPECT_EQ(platform::itemKind(launchFile()), platform::ItemKind::None);
  EXPECT_TRUE(kavex::test::launchedProcesses().empty());
}

}  // namespace
