// The host program as a browser runs it: installed in the temporary home with the install's origins, frames
// on its standard input and output through pipes, the caller named in its arguments, a private session bus,
// the stand-in participant installed in the temporary home, the product log in its folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingParticipantWatch.h"
#include "BrowserPlugin/KavexOrvEELogFileSettings.h"
#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "Platform/RunningApplications.h"
#include "Platform/UserDirectories.h"
#include "Platform/UserLock.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/Platform/BinaryPropertyListBuilder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RefusePidfd.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::error;
using kavex::test::info;
using kavex::test::installParticipant;
using kavex::test::kNoSandboxHere;
using kavex::test::logText;
using kavex::test::occurrences;
using nlohmann::json;

constexpr const char* kChromiumCaller = "chrome-extension://" KAVEX_EXTENSION_CHROMIUM_ID "/";
constexpr const char* kFirefoxManifest =
    "/home/u/.mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json";
constexpr const char* kPageOrigin = "https://events.example.com";
const json kHello = {{"type", "hello"}, {"userAgent", "Mozilla/5.0 Test"}, {"origin", kPageOrigin}};

std::string installedBundle() {
  return platform::libraryDirectory() + "/KavexPalisto/KavexPalistoEEHost.app";
}

// The built host's bundle copied as the per-user install copies it, with `origins` as the install's list.
void installHost(const json& origins) {
  const std::string built = KAVEX_HOST_EXECUTABLE;
  const std::string bundle = built.substr(0, built.rfind("/Contents/MacOS/"));
  platform::removeItem(installedBundle());
  ASSERT_FALSE(platform::createDirectory(installedBundle() + "/Contents/MacOS", true));
  ASSERT_FALSE(platform::createDirectory(installedBundle() + "/Contents/Resources", true));
  ASSERT_FALSE(
      platform::copyItem(bundle + "/Contents/Info.plist", installedBundle() + "/Contents/Info.plist"));
  ASSERT_FALSE(platform::copyItem(built, installedBundle() + "/Contents/MacOS/KavexPalistoEEHost"));
  kavex::test::writeFile(installedBundle() + "/Contents/Resources/origins.json",
                         json({{"origins", origins}}).dump());
}

// The host with a browser's two pipes, and the test's environment with `extraEnvironment` ("NAME=value");
// with `refusePidfdWith`, under a filter that makes pidfd_open fail with that error, as in a sandbox.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> arguments, std::vector<std::string> extraEnvironment = {},
                       int refusePidfdWith = 0) {
    arguments.insert(arguments.begin(), installedBundle() + "/Contents/MacOS/KavexPalistoEEHost");
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    std::transform(extraEnvironment.begin(), extraEnvironment.end(), std::back_inserter(envp),
                   [](std::string& entry) { return entry.data(); });
    char** inherited = environ;
    while (*inherited != nullptr) ++inherited;
    envp.insert(envp.end(), environ, inherited);  // after the extra ones, which therefore win
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (refusePidfdWith != 0 && !kavex::test::refusePidfdOpen(refusePidfdWith)) _exit(kNoSandboxHere);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HostProcess() {
    closeInput();
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void sendBytes(const std::string& bytes) const {
    ASSERT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const json& message) const {
    const std::string text = message.dump();
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    sendBytes(bytes + text);
  }
  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next frame the host writes, within `timeout`, while this process's run loop goes on.
  std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty() && std::chrono::steady_clock::now() < deadline) {
      platform::RunLoop::runPending();
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char buffer[65536];
      const ssize_t count = read(output_, buffer, sizeof buffer);
      if (count <= 0) break;
      for (auto& frame : reader_.feed(std::string_view(buffer, static_cast<std::size_t>(count)))) {
        if (auto* message = std::get_if<json>(&frame)) frames_.push_back(std::move(*message));
      }
    }
    if (frames_.empty()) return std::nullopt;
    json first = std::move(frames_.front());
    frames_.pop_front();
    return first;
  }
  // The next frame of `type`, passing over others.
  std::optional<json> nextOfType(const std::string& type, std::chrono::milliseconds timeout = 10s) {
    while (std::optional<json> frame = next(timeout)) {
      if (frame->value("type", "") == type) return frame;
    }
    return std::nullopt;
  }
  // Whether a state with `running` comes within `timeout`, passing over other frames.
  bool pushesRunning(int running, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const std::optional<json> frame = nextOfType("state", left);
      if (!frame) return false;
      if ((*frame)["running"] == running) return true;
    }
  }

  pid_t pid() const { return pid_; }

  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        platform::RunLoop::runFor(10ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  NativeMessagingFrameReader reader_{std::size_t{16} << 20};
  std::deque<json> frames_;
};

json call(const std::string& method, std::optional<std::string> text = std::nullopt, unsigned count = 1) {
  json message = {{"type", "call"}, {"method", method}, {"argumentCount", text ? count : 0U}};
  if (text) message["text"] = *text;
  return message;
}

// One end of the messaging, spoken from this test's own bus connection: "PA" stands in for the participant,
// "EEC" for a page.
class BusEndpoint : public PimIPCControllerDelegate {
 public:
  BusEndpoint(const char* localID, const char* peerID)
      : controller_(PimDistributedNotificaionIPCController::initWithLocalID(localID, peerID)) {
    controller_->setDelegate(this);
  }
  void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) override {
    if (message && std::holds_alternative<std::string>(*message))
      received.push_back(std::get<std::string>(*message));
  }
  bool send(const std::string& text) { return controller_->sendMessage(text, nullptr); }
  // Runs the loop until `text` has been received, within `timeout`.
  bool receives(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return platform::RunLoop::runUntil(
        [&] { return std::find(received.begin(), received.end(), text) != received.end(); }, timeout);
  }
  std::vector<std::string> received;

 private:
  std::shared_ptr<PimDistributedNotificaionIPCController> controller_;
};

class KavexOrvEENativeMessagingHostTest : public kavex::test::SessionBusTest {
 protected:
  void SetUp() override {
    SessionBusTest::SetUp();
    platform::removeItem(kavex::test::logDirectory());
    installParticipant();
    installHost({"https://events.example.com/*"});
  }
};

TEST_F(KavexOrvEENativeMessagingHostTest, OnlyTheInstalledExtensionIsServed) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{kChromiumCaller}, 0},
      {{"/home/u/.mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json", KAVEX_EXTENSION_GECKO_ID},
       0},
      {{}, 1},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, 1},
      {{std::string(kChromiumCaller) + "x"}, 1},
      {{"/path/to/manifest.json", "other@example.com"}, 1},
  };
  for (const Case& c : cases) {
    HostProcess host(c.arguments);
    host.closeInput();  // the browser closed the port at once
    EXPECT_EQ(host.waitForExit(), c.status) << (c.arguments.empty() ? "(none)" : c.arguments.back());
  }
  EXPECT_TRUE(appearInOrder(
      logText(), {info("# NativeMessagingHost : called, caller : # (null) #"),
                  error("# NativeMessagingHost : refused, not the installed extension : # (null) #")}));
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NativeMessagingHost : called, caller : # other@example.com #"),
       error("# NativeMessagingHost : refused, not the installed extension : # other@example.com #")}));
}

TEST_F(KavexOrvEENativeMessagingHostTest, ThePageStartsTheParticipantAndHearsTheStateChange) {
  HostProcess host({kChromiumCaller});
  host.send({{"type", "hello"},
             {"userAgent", "Mozilla/5.0 Test ✓"},
             {"extensionVersion", "1.0.0"},
             {"origin", kPageOrigin}});
  const std::optional<json> first = host.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json({{"type", "state"}, {"running", 0}, {"version", "1.0.0"}}));

  const std::string join = R"({"event":"join","name":"Zoë 😀"})";
  host.send(call("startParticipant", join));
  const std::optional<json> announced = host.nextOfType("message");
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["text"], join);  // the launch file, sent back unasked by the participant

  host.send(call("sendMessageToParticipant", "repeat 2 Grüße"));
  EXPECT_EQ(host.nextOfType("message").value_or(json())["text"], "1 Grüße");
  EXPECT_EQ(host.nextOfType("message").value_or(json())["text"], "2 Grüße");
  host.send(call("sendMessageToParticipant", "quit"));
  const std::optional<json> ended = host.nextOfType("state", 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["running"], 0);

  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NativeMessagingHost : called, caller : # " + std::string(kChromiumCaller) + " #"),
       info("# NativeMessagingHost : Browser User Agent : # Mozilla/5.0 Test ✓ #"),
       info("# NativeMessagingHost : Extension Version is : # 1.0.0 #"),
       info("***************** START PRINT CLIENT PROFILE ************************"),
       " Application Name : Kavex Palisto Event Entry Host, Version : 1.0.0, Participant Version : 1.0.0 \n",
       info("***************** FINISH PRINT CLIENT PROFILE ************************"),
       info("# startParticipant : called, message : " + join + " "),
       info("# startParticipant : Use launchApplicationAtURL for app launch"),
       info("# startParticipant finished, result : 1 "),
       info("# NativeMessagingHost : the browser closed the port, finished")}));
}

TEST_F(KavexOrvEENativeMessagingHostTest, AMessageTooLargeForTheBrowserIsRefusedAndThePortStaysOpen) {
  BusEndpoint participant("PA", "EEC");
  HostProcess host({kChromiumCaller});
  host.send(kHello);
  ASSERT_TRUE(host.nextOfType("state"));
  // The host listens once it has pushed its state; give the bus a moment to hold its subscription.
  platform::RunLoop::runFor(200ms);
  // 1 MiB of text is more than 1 MiB of JSON once it is framed as a message.
  ASSERT_TRUE(participant.send(std::string(1048576, 'x')));
  ASSERT_TRUE(participant.send("after the large one"));
  const std::optional<json> next = host.nextOfType("message");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["text"], "after the large one");
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
  EXPECT_TRUE(
      appearInOrder(logText(), {error(" # sendMessageToEventEntryClient : failed, reason : the message is "
                                      "1048604 bytes of JSON, over the browser's limit of 1048576")}));
}

// A version that fits no frame once escaped (each control character takes six bytes of JSON) still lets the
// page learn whether the participant runs, and the later looks log it once, not at each look.
TEST_F(KavexOrvEENativeMessagingHostTest, AVersionTooLargeForAFrameIsCutAndLoggedOnce) {
  const std::string version = "9.8.7" + std::string(200'000, '\x01');
  ASSERT_FALSE(platform::writeFileAtomically(kavex::test::participantBundle() + "/Contents/Info.plist",
                                             kavex::test::BinaryPropertyListBuilder::dictionaryOfTexts(
                                                 {{"CFBundleIdentifier", "com.Kavex.Kavex-Palisto"},
                                                  {"CFBundleExecutable", "Kavex Palisto"},
                                                  {"CFBundleVersion", version}})));
  HostProcess host({kChromiumCaller});
  host.send(kHello);
  const std::optional<json> first = host.nextOfType("state", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["running"], 0);
  EXPECT_EQ((*first)["version"], version.substr(0, 1024));

  // A page's own check reads the same version: nothing new to push or log. Then a few looks go by.
  host.send(call("getParticipantVersion"));
  platform::RunLoop::runFor(1500ms);
  EXPECT_EQ(occurrences(logText(), "# NativeMessagingHost : state not sent whole"), 1u);

  // A new state is pushed, and logged, once again.
  host.send(call("startParticipant", "join"));
  const std::optional<json> started = host.nextOfType("state", 5s);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, json({{"type", "state"}, {"running", 1}, {"version", version.substr(0, 1024)}}));
  host.send(call("sendMessageToParticipant", "quit"));
  EXPECT_EQ(host.nextOfType("state", 5s).value_or(json())["running"], 0);
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
  const std::string log = logText();
  EXPECT_EQ(occurrences(log, "# NativeMessagingHost : state not sent whole"), 3u);
  EXPECT_TRUE(appearInOrder(
      log,
      {error("# NativeMessagingHost : state not sent whole, reason : the message is 1200046 bytes of JSON, "
             "over the browser's limit of 1048576; the version is cut to its first 1024 characters")}));
}

TEST_F(KavexOrvEENativeMessagingHostTest, RefusedFramesAndCallsAreLoggedAndTheHostGoesOn) {
  HostProcess host({"/m.json", KAVEX_EXTENSION_GECKO_ID});
  host.send(kHello);
  ASSERT_TRUE(host.nextOfType("state"));
  host.sendBytes(std::string("\x05\0\0\0{\"a\":", 9));
  host.send({{"type", "greeting"}});
  host.send(call("getVersion"));
  host.send(call("startParticipant"));
  host.send(call("sendMessageToParticipant", "a", 2));
  host.send(call("printEventEntryClientLog", std::string("cut\0here", 8)));
  host.send(call("printEventEntryClientLog", "still here ✓"));
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
  EXPECT_TRUE(appearInOrder(logText(),
                            {error("# NativeMessagingHost : frame refused : a frame that is not JSON"),
                             error("# NativeMessagingHost : message of unknown type refused : greeting"),
                             error("# NativeMessagingHost : Unknown method called : getVersion"),
                             error("# PluginInvoke : ID_START_PARTICIPANT_METHOD wrong arguments : 0"),
                             error("# PluginInvoke : ID_SEND_MSG_TO_PARTICIPANT_METHOD wrong arguments : 2"),
                             info("# WebClient log : cut"), info("# WebClient log : still here ✓"),
                             info("# NativeMessagingHost : the browser closed the port, finished")}));
}

TEST_F(KavexOrvEENativeMessagingHostTest, InputEndingInsideAFrameIsLogged) {
  HostProcess host({kChromiumCaller});
  host.send(kHello);
  ASSERT_TRUE(host.nextOfType("state"));
  host.sendBytes(std::string("\x10\0\0\0{\"type\"", 11));
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
  EXPECT_TRUE(appearInOrder(
      logText(),
      {error("# NativeMessagingHost : the input ended inside a frame, 9 of its 16 bytes missing")}));
}

// Every page load starts a host. Thirty loads a second apart (each host's clock a second later than the one
// before) carry on in the newest log file while it has room, so an earlier meeting's log stays whole.
TEST_F(KavexOrvEENativeMessagingHostTest, ThirtyPageLoadsKeepAnEarlierLog) {
  ASSERT_FALSE(platform::createDirectory(kavex::test::logDirectory(), true));
  const std::string earlierName = "EventEntryApp_2014-03-03 14.05.09_.log";
  const std::string earlierPath = kavex::test::logDirectory() + "/" + earlierName;
  std::string earlier;
  while (earlier.size() < std::size_t{200} << 10)
    earlier += "2014-03-03 14:05:09.317 INFO  +[KavexOrvEEPluginLogger printLogInfo:] # an earlier meeting\n";
  kavex::test::writeFile(earlierPath, earlier);
  for (int load = 0; load < 30; ++load) {
    HostProcess host({kChromiumCaller}, {"TZ=UTC-0:00:" + std::to_string(load)});
    host.closeInput();
    ASSERT_EQ(host.waitForExit(), 0) << load;
  }
  EXPECT_EQ(kavex::test::logFileNames(), std::vector<std::string>{earlierName});
  const std::string text = kavex::test::readFile(earlierPath);
  EXPECT_TRUE(text.starts_with(earlier));
  const std::string called =
      info("# NativeMessagingHost : called, caller : # " + std::string(kChromiumCaller) + " #");
  int starts = 0;
  for (std::size_t at = text.find(called); at != std::string::npos; at = text.find(called, at + 1)) ++starts;
  EXPECT_EQ(starts, 30);
}

// A page that logs faster than the files can turn (their names are stamped to the second) fills one file
// and the rest of its lines in that second are left out, never waited for: the folder stays within its
// bound, and the next file says how many were left out.
TEST_F(KavexOrvEENativeMessagingHostTest, APageLoggingFastKeepsEachFileWithinItsLimit) {
  constexpr int kCalls = 100;
  const std::string text(60'000, 'p');  // 17 fill a file
  HostProcess host({kChromiumCaller});
  host.send(kHello);
  ASSERT_TRUE(host.nextOfType("state"));
  std::this_thread::sleep_until(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()));  // a whole second ahead
  for (int i = 0; i < kCalls; ++i) host.send(call("printEventEntryClientLog", text));
  // The last line comes in a later second, when a new file may start.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                300ms);
  host.send(call("printEventEntryClientLog", text));
  host.closeInput();
  ASSERT_EQ(host.waitForExit(), 0);

  std::string written = info("# WebClient log : " + text);
  written.pop_back();  // its line feed
  const std::regex note(
      R"(.* ERROR -\[KavexCyclicWriter logMessage:level:\] ([0-9]+) lines were left out before this one: .*)");
  long lines = 0;
  long told = 0;
  for (const std::string& name : kavex::test::logFileNames()) {
    const std::string file = kavex::test::readFile(kavex::test::logDirectory() + "/" + name);
    // Over its limit by one line at most: the one that the host's first lines leave no room for.
    EXPECT_LE(file.size(), static_cast<std::size_t>(kLogFileSize) + text.size()) << name;
    std::istringstream each(file);
    std::smatch match;
    for (std::string line; std::getline(each, line);) {
      if (line.ends_with(written)) {
        ++lines;
      } else if (std::regex_match(line, match, note)) {
        told += std::stol(match[1]);
      }
    }
  }
  EXPECT_GT(told, 0);
  EXPECT_EQ(lines + told, kCalls + 1);
}

TEST_F(KavexOrvEENativeMessagingHostTest, TheParticipantsOutputStaysOutOfTheFramesAndItOutlivesThePage) {
  {
    HostProcess host({kChromiumCaller});
    host.send(kHello);
    ASSERT_TRUE(host.nextOfType("state"));
    host.send(call("startParticipant", "hello"));
    ASSERT_EQ(host.nextOfType("message").value_or(json())["text"], "hello");
    host.send(call("sendMessageToParticipant", "print participant: started"));
    EXPECT_EQ(host.nextOfType("message").value_or(json())["text"], "printed participant: started");
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0);
  }  // the browser's end of the pipes is gone with the page
  BusEndpoint page("EEC", "PA");
  platform::RunLoop::runFor(200ms);  // for the bus to hold the new subscription
  ASSERT_TRUE(page.send("print after the page"));
  EXPECT_TRUE(page.receives("printed after the page"));
  ASSERT_TRUE(page.send("quit"));
  platform::RunLoop::runFor(100ms);
  kavex::test::killLaunchedProcesses();
}

void expectPagesStartingTogetherLaunchOneParticipant() {
  constexpr std::size_t kPages = 5;
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (std::size_t i = 0; i < kPages; ++i)
    hosts.push_back(std::make_unique<HostProcess>(std::vector<std::string>{kChromiumCaller}));
  for (auto& host : hosts) host->send(kHello);
  for (auto& host : hosts) ASSERT_TRUE(host->nextOfType("state"));
  for (std::size_t i = 0; i < kPages; ++i)
    hosts[i]->send(call("startParticipant", "page " + std::to_string(i)));
  // Each host pushes the state once its start is done.
  for (auto& host : hosts) {
    std::optional<json> state;
    do state = host->nextOfType("state");
    while (state && (*state)["running"] != 1);
    ASSERT_TRUE(state);
  }
  EXPECT_EQ(platform::runningApplicationsWithBundleIdentifier(KavexParticipantBundleIdentifier).size(), 1U);
  const std::string log = logText();
  EXPECT_EQ(kavex::test::occurrences(log, "# startParticipant : launched Process ID : ["), 1U);
  EXPECT_EQ(kavex::test::occurrences(log, "# startParticipant : participant already running, send IPC"),
            kPages - 1);
  EXPECT_EQ(log.find("going on without the launch lock"), std::string::npos);
  kavex::test::killLaunchedProcesses();
}

TEST_F(KavexOrvEENativeMessagingHostTest, PagesStartingTogetherLaunchOneParticipant) {
  expectPagesStartingTogetherLaunchOneParticipant();
}

// A browser under su or sudo -u: no runtime folder, or still the first user's. The lock is then the one in
// the product folder, which every such process of the user shares.
TEST_F(KavexOrvEENativeMessagingHostTest, PagesStartingTogetherWithoutARuntimeFolderLaunchOneParticipant) {
  const std::string runtime = kavex::test::TemporaryHome::path() + "/run";
  const std::string othersRuntime = kavex::test::makeScratchDirectory("others-run");
  ASSERT_EQ(chmod(othersRuntime.c_str(), 0777), 0);  // not the user's alone, as another user's is not
  for (const std::optional<std::string>& folder :
       {std::optional<std::string>(), std::optional(othersRuntime)}) {
    SCOPED_TRACE(folder.value_or("XDG_RUNTIME_DIR unset"));
    SetUp();
    // NOLINTBEGIN(concurrency-mt-unsafe): the test's one thread
    if (folder) {
      setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    expectPagesStartingTogetherLaunchOneParticipant();
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    platform::RunLoop::runFor(100ms);  // for the killed participant to be gone before the next round
  }
  EXPECT_EQ(platform::itemKind(kavex::test::TemporaryHome::path() + "/.local/share/Kavex Palisto/" +
                               KavexLaunchLockName),
            platform::ItemKind::Other);
}

// A lock that another process keeps for longer than a start waits, or no place to hold it in: the start
// waits no longer than its bound, launches as it would without the lock, and says why.
TEST_F(KavexOrvEENativeMessagingHostTest, AStartWithoutTheLaunchLockStillLaunchesAndSaysWhy) {
  const std::string runtime = kavex::test::TemporaryHome::path() + "/run";
  const auto startOnce = [] {
    HostProcess host({kChromiumCaller});
    host.send(kHello);
    ASSERT_TRUE(host.nextOfType("state"));
    host.send(call("startParticipant", "without the lock"));
    EXPECT_EQ(host.nextOfType("message").value_or(json())["text"], "without the lock");
    host.send(call("sendMessageToParticipant", "quit"));
    host.closeInput();
    EXPECT_EQ(host.waitForExit(), 0);
  };
  {
    const auto lock = platform::UserLock::acquire(KavexLaunchLockName, 0ms);
    ASSERT_TRUE(std::holds_alternative<platform::UserLock>(lock));
    startOnce();
  }
  // No runtime folder, and in the product folder a folder where the lock's file would be.
  const std::string productLock =
      kavex::test::TemporaryHome::path() + "/.local/share/Kavex Palisto/" + KavexLaunchLockName;
  ASSERT_FALSE(platform::createDirectory(productLock, true));
  unsetenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): the test's one thread
  startOnce();
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the test's one thread
  platform::removeItem(productLock);
  const std::string waited = "# startParticipant : going on without the launch lock, reason : The lock \"" +
                             runtime + "/kavexpalisto_launch.lock\" was held by another process for all of " +
                             std::to_string(kLongestLaunchLockWait.count()) + " ms";
  const std::string missing =
      "# startParticipant : going on without the launch lock, reason : Could not open "
      "the lock file \"" +
      productLock + "\": Is a directory";
  EXPECT_TRUE(appearInOrder(logText(), {error(waited), info("# startParticipant finished, result : 1 "),
                                        error(missing), info("# startParticipant finished, result : 1 ")}));
  kavex::test::killLaunchedProcesses();
}

// A participant laid out elsewhere whose program only sleeps: it runs, for the running check, and says
// nothing on the bus.
std::string installSilentParticipant() {
  const std::string bundle = kavex::test::TemporaryHome::path() + "/Elsewhere/Kavex Palisto.app";
  platform::removeItem(bundle);
  EXPECT_FALSE(platform::createDirectory(bundle + "/Contents/MacOS", true));
  EXPECT_FALSE(platform::copyItem(std::string(kavex::test::kBuiltParticipant) + "/Contents/Info.plist",
                                  bundle + "/Contents/Info.plist"));
  std::string executable = bundle + "/Contents/MacOS/Kavex Palisto";
  EXPECT_FALSE(
      platform::copyItem(access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep", executable));
  EXPECT_EQ(chmod(executable.c_str(), 0755), 0);
  return executable;
}

// Whether a child can install the filter that refuses pidfd_open (a child's host that cannot ends with
// kNoSandboxHere before it reads a frame, and the test's first write to it would then be its last).
bool filterInstallsHere() {
  const pid_t child = fork();
  if (child == 0) _exit(kavex::test::refusePidfdOpen(ENOSYS) ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A change the host can see reaches the page at once, not at a later look: its own launch, the first
// message of a participant started out of its sight, a page's check, and a participant's end, which the
// kernel tells (or, without a pidfd, a look at that one process). Each is waited for at most 1 s, a fifth
// of the slow look's interval, so a host that waited for its looks would miss most of them. A participant
// that says nothing and is not asked about is found by the slow look.
void expectTheStateFollowsWhatTheHostSees(int refusePidfdWith) {
  constexpr auto kAtOnce = 1000ms;
  if (refusePidfdWith != 0 && !filterInstallsHere()) GTEST_SKIP() << "no seccomp filter here";
  const std::string silent = installSilentParticipant();
  BusEndpoint page("EEC", "PA");
  HostProcess host({kChromiumCaller}, {}, refusePidfdWith);
  host.send(kHello);
  const std::optional<json> first = host.nextOfType("state");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["running"], 0);
  platform::RunLoop::runFor(200ms);  // for the bus to hold the host's subscription

  // Launched by the page, ended by its own wish.
  host.send(call("startParticipant", "from the page"));
  EXPECT_TRUE(host.pushesRunning(1, kAtOnce));
  ASSERT_TRUE(page.receives("from the page"));
  ASSERT_TRUE(page.send("quit"));
  EXPECT_TRUE(host.pushesRunning(0, kAtOnce)) << "the end of a participant the host launched";

  // Started out of the host's sight; its first message comes after the state that says it runs.
  ASSERT_FALSE(
      platform::writeFileAtomically(kavex::test::TemporaryHome::path() + "/elsewhere", "from elsewhere"));
  kavex::test::ChildProcess elsewhere(
      {kavex::test::participantExecutable(), "-ee", kavex::test::TemporaryHome::path() + "/elsewhere"});
  const std::optional<json> state = host.next(kAtOnce);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, json({{"type", "state"}, {"running", 1}, {"version", "1.0.0"}}));
  EXPECT_EQ(host.nextOfType("message", kAtOnce).value_or(json())["text"], "from elsewhere");
  ASSERT_TRUE(page.send("quit"));
  EXPECT_TRUE(host.pushesRunning(0, kAtOnce)) << "the end of a participant the host did not launch";
  EXPECT_EQ(elsewhere.waitForExit(5s), 0);

  // Silent, and the page asks.
  {
    kavex::test::ChildProcess participant({silent, "60"});
    platform::RunLoop::runFor(100ms);
    host.send(call("isParticipantRunning"));
    EXPECT_TRUE(host.pushesRunning(1, kAtOnce)) << "a page's check";
    participant.terminate();
    EXPECT_TRUE(host.pushesRunning(0, kAtOnce)) << "the end of a silent participant";
  }

  // Silent, and nobody asks: the slow look.
  {
    kavex::test::ChildProcess participant({silent, "60"});
    EXPECT_TRUE(host.pushesRunning(1, NativeMessagingParticipantWatch::kSlowLookInterval + 3s));
    participant.terminate();
    EXPECT_TRUE(host.pushesRunning(0, kAtOnce));
  }
  host.closeInput();
  EXPECT_EQ(host.waitForExit(), 0);
}

TEST_F(KavexOrvEENativeMessagingHostTest, TheStateFollowsWhatTheHostSeesAtOnce) {
  expectTheStateFollowsWhatTheHostSees(0);
}

// Older kernels and sandboxes give no pidfd.
TEST_F(KavexOrvEENativeMessagingHostTest, TheStateFollowsWhatTheHostSeesWithoutAPidfd) {
  expectTheStateFollowsWhatTheHostSees(ENOSYS);
}

// Until a page of an allowed origin greets it, the host does not look for the participant: with one
// running it holds no pidfd of it. The greeting's look finds it, and the first state says it runs.
TEST_F(KavexOrvEENativeMessagingHostTest, TheHostLooksForTheParticipantOnlyOnceThePageIsAccepted) {
  kavex::test::ChildProcess participant({installSilentParticipant(), "60"});
  HostProcess host({kChromiumCaller});
  const auto pidfds = [&host] {
    const std::string folder = "/proc/" + std::to_string(host.pid()) + "/fd";
    std::size_t count = 0;
    std::error_code error;
    for (const std::string& name : platform::contentsOfDirectory(folder).value_or(std::vector<std::string>{}))
      count +=
          std::filesystem::read_symlink(std::filesystem::path(folder) / name, error) == "anon_inode:[pidfd]";
    return count;
  };
  host.send(call("isParticipantRunning"));
  ASSERT_TRUE(platform::RunLoop::runUntil(
      [] { return logText().find("call before the page's origin was checked") != std::string::npos; }, 10s));
  EXPECT_FALSE(host.next(300ms)) << "a state before the greeting";
  EXPECT_EQ(pidfds(), 0U);
  host.send(kHello);
  EXPECT_EQ(host.nextOfType("state").value_or(json())["running"], 1);
  EXPECT_EQ(pidfds(), 1U);
  participant.terminate();
  EXPECT_TRUE(host.pushesRunning(0, 1000ms));
}

// A page whose origin is not on the list gets nothing: no state, no participant message, no call served;
// the host logs why and ends. Calls sent before the greeting are refused too.
TEST_F(KavexOrvEENativeMessagingHostTest, APageOfAnotherOriginIsRefusedAndGetsNothing) {
  struct Case {
    std::optional<std::string> origin;
    bool served;
  };
  const Case cases[] = {
      {"https://events.example.com", true},
      {"https://events.example.com:8443", true},  // a pattern without a port takes any
      {"https://EVENTS.example.com:443", true},
      {"https://other.example.com", false},
      {"http://events.example.com", false},
      {"https://events.example.com.evil.test", false},
      {"https://events.example.com/page", false},
      {std::nullopt, false},
  };
  BusEndpoint participant("PA", "EEC");
  for (const Case& c : cases) {
    const std::string shown = c.origin.value_or("(none)");
    platform::removeItem(kavex::test::logDirectory());
    HostProcess host({kChromiumCaller});
    host.send(call("printEventEntryClientLog", "before the greeting"));
    json hello = {{"type", "hello"}};
    if (c.origin) hello["origin"] = *c.origin;
    host.send(hello);
    host.send(call("printEventEntryClientLog", "after the greeting"));
    if (c.served) {
      EXPECT_TRUE(host.nextOfType("state")) << shown;
      host.closeInput();
      EXPECT_EQ(host.waitForExit(), 0) << shown;
      EXPECT_TRUE(appearInOrder(logText(), {info("# WebClient log : after the greeting")})) << shown;
    } else {
      platform::RunLoop::runFor(100ms);
      ASSERT_TRUE(participant.send("for the page only"));
      EXPECT_EQ(host.waitForExit(), 1) << shown;
      EXPECT_FALSE(host.next(200ms)) << shown;  // not even the state
      EXPECT_TRUE(
          appearInOrder(logText(), {error("# NativeMessagingHost : refused, page origin not allowed : # " +
                                          c.origin.value_or("(null)") + " #")}))
          << shown;
      EXPECT_EQ(logText().find("after the greeting"), std::string::npos) << shown;
    }
    EXPECT_TRUE(appearInOrder(logText(), {error("# NativeMessagingHost : refused, call before the page's "
                                                "origin was checked : printEventEntryClientLog")}))
        << shown;
  }
}

// At every browser start the extension's background asks which origins are allowed, for no page: the host
// answers with the list it holds pages to (the administrator's, here the install's) and ends, and the
// product log stays as it was. Asked on a page's port, the question is refused and the page goes on.
TEST_F(KavexOrvEENativeMessagingHostTest, TheBackgroundsQuestionIsAnsweredWithTheListAndLeavesNoLogLine) {
  for (const std::vector<std::string>& caller :
       {std::vector<std::string>{kChromiumCaller}, {kFirefoxManifest, KAVEX_EXTENSION_GECKO_ID}}) {
    HostProcess host(caller);
    host.send({{"type", "origins"}});
    EXPECT_EQ(host.next(), json({{"type", "origins"}, {"origins", {"https://events.example.com/*"}}}));
    EXPECT_EQ(host.waitForExit(), 0);
  }
  EXPECT_FALSE(platform::contentsOfDirectory(kavex::test::logDirectory()));  // no log folder at all

  HostProcess page({kChromiumCaller});
  page.send(kHello);
  EXPECT_TRUE(page.nextOfType("state"));
  page.send({{"type", "origins"}});
  page.send(call("printEventEntryClientLog", "after the question"));
  platform::RunLoop::runFor(200ms);
  page.closeInput();
  EXPECT_EQ(page.waitForExit(), 0);
  EXPECT_TRUE(
      appearInOrder(logText(), {error("# NativeMessagingHost : refused, origins asked on a page's port"),
                                info("# WebClient log : after the question")}));
}

// The administrator's list wins over the install's, and a change counts for the next page's host, with
// nothing installed again. Firefox reads the user's managed-storage file before the system's. A file of the
// administrator's that cannot be taken allows nothing.
TEST_F(KavexOrvEENativeMessagingHostTest, TheAdministratorsListWinsAndAChangeCountsForTheNextPage) {
  const std::string folder = kavex::test::TemporaryHome::path() + "/.mozilla/managed-storage";
  ASSERT_FALSE(platform::createDirectory(folder, true));
  const std::string file = folder + "/" KAVEX_EXTENSION_GECKO_ID ".json";
  const auto administrator = [&](const json& origins) {
    kavex::test::writeFile(file, json({{"name", KAVEX_EXTENSION_GECKO_ID},
                                       {"description", "origins"},
                                       {"type", "storage"},
                                       {"data", {{"origins", origins}}}})
                                     .dump());
  };
  const auto served = [](const std::string& origin) {
    HostProcess host({kFirefoxManifest, KAVEX_EXTENSION_GECKO_ID});
    host.send({{"type", "hello"}, {"origin", origin}});
    const bool stated = host.nextOfType("state", 5s).has_value();
    host.closeInput();
    return stated && host.waitForExit() == 0;
  };
  administrator({"https://*.example.org/*"});
  EXPECT_TRUE(served("https://events.example.org"));
  EXPECT_FALSE(served(kPageOrigin));  // the install's list no longer counts
  administrator(json::array());
  EXPECT_FALSE(served("https://events.example.org"));  // an empty list allows none
  // A file that cannot be taken allows none either: the install's list would allow more.
  kavex::test::writeFile(file, "{\"name\": ");
  EXPECT_FALSE(served(kPageOrigin));
  platform::removeItem(file);
  EXPECT_TRUE(served(kPageOrigin));
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NativeMessagingHost : allowed page origins (from the administrator) : # "
            "https://*.example.org/* #"),
       info("# NativeMessagingHost : allowed page origins (from the administrator) : #  #"),
       error("# NativeMessagingHost : an administrator's file cannot be taken, so no page origin is "
             "allowed : \"" +
             file + "\" is not JSON"),
       info("# NativeMessagingHost : allowed page origins (from the administrator) : #  #"),
       info("# NativeMessagingHost : allowed page origins (from the install) : # "
            "https://events.example.com/* #")}));
  EXPECT_EQ(occurrences(logText(), "cannot be taken"), 1u);
}

}  // namespace
