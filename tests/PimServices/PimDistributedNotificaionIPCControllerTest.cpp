// The IPC controller over distributed notifications, against a private session bus, with the stand-in
// participant application as the peer process.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "Platform/SessionBusConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeSessionBus.h"
#include "tests/support/SessionBusTest.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using platform::DistributedNotificationCenter;
using platform::Notification;
using platform::NotificationUserInfo;
using platform::NotificationValue;
using platform::RunLoop;

// Drives the controller with real bus traffic: it listens under the prefix plus its local ID and
// posts under the prefix plus its peer's ID. RecordingDelegate keeps what a controller hands over,
// while Tap watches a name on the center directly, without a controller. Arrivals are handled on
// the run loop, so tests must run it, either until a count is reached or until a probe sent later
// has come back. The fixture's controller is listening before a participant starts, since the
// participant announces itself at launch.
const std::string kToPlugin = std::string(KavexNotificationNamePrefix) + "EEC";
const std::string kToParticipant = std::string(KavexNotificationNamePrefix) + "PA";

DistributedNotificationCenter& center() {
  return DistributedNotificationCenter::defaultCenter();
}

class RecordingDelegate : public PimIPCControllerDelegate {
 public:
  void didReceiveIPCMessage(PimIPCController& controller, const PimIPCMessage& message) override {
    controllers.push_back(&controller);
    messages.push_back(message);
  }
  // Runs the loop until at least count messages have come in total, not count new ones. Extra
  // messages also satisfy it, so tests that need an exact number check the size as well.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return RunLoop::runUntil([&] { return messages.size() >= count; }, timeout);
  }
  // For text messages only: a value of another type makes std::get throw. An absent value shows as
  // "(absent)", which keeps it apart from an empty text.
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const auto& message : messages)
      all.push_back(message ? std::get<std::string>(*message) : "(absent)");
    return all;
  }

  // Runs parallel to messages, one entry per delivery. The pointers are for comparing identity and
  // do not keep a controller alive.
  std::vector<PimIPCController*> controllers;
  std::vector<PimIPCMessage> messages;
};

// Observes one name through the center itself, to see what goes over the bus.
class Tap {
 public:
  // The callback captures this, which is also the key for removal, so a Tap has to stay at its
  // address until its destructor has removed the observer.
  explicit Tap(const std::string& name) {
    center().addObserver(
        this, [this](const Notification& n) { received.push_back(n); }, name);
  }
  ~Tap() { center().removeObserver(this); }
  bool waitFor(std::size_t count) {
    return RunLoop::runUntil([&] { return received.size() >= count; }, 10s);
  }
  std::vector<Notification> received;
};

// Posts a notification and waits until it comes back. The bus keeps one sender's messages in
// order, so by then it has also handled what this process sent before, including its
// subscriptions.
void roundTripThroughBus() {
  Tap probe("kavex.test.probe");
  center().postNotification("kavex.test.probe", std::nullopt, true);
  ASSERT_TRUE(probe.waitFor(1));
}

// The launch file's text is what the participant announces first, so tests wait for one message
// before they send anything. The caller keeps the returned process for its exit status and error
// output.
std::unique_ptr<kavex::test::ChildProcess> launchParticipant(const std::string& launchText) {
  const std::string launchFile = kavex::test::makeScratchDirectory("launch") + "/kavexpalisto_ee";
  EXPECT_FALSE(platform::writeFileAtomically(launchFile, launchText).has_value());
  return std::make_unique<kavex::test::ChildProcess>(
      std::vector<std::string>{kavex::test::participantExecutable(), "-ee", launchFile});
}

// 64 KiB of mixed one- to four-byte characters.
std::string largeText() {
  std::string text;
  while (text.size() + 10 <= 65536) text += "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80x";  // ü € 😀 x
  // Each round adds 2 + 3 + 4 + 1 = 10 bytes. After 6553 rounds the text has 65530 bytes, and six
  // 'y' fill it to 65536 without cutting a character.
  text.append(65536 - text.size(), 'y');
  return text;
}

class PimDistributedNotificaionIPCControllerTest : public kavex::test::SessionBusTest {
 protected:
  void SetUp() override {
    // The base sets up the bus first; the controller made next needs it in order to listen.
    SessionBusTest::SetUp();
    plugin = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
    ASSERT_TRUE(plugin);
    plugin->setDelegate(&delegate);
    roundTripThroughBus();  // listening before anything is sent to it
  }

  // Declared before plugin and so destroyed after it: the controller is given this object's bare
  // address.
  RecordingDelegate delegate;
  std::shared_ptr<PimDistributedNotificaionIPCController> plugin;
};

// Both strings go over the bus. A peer built with other values would listen under another name or
// look for the text under another key.
TEST(PimDistributedNotificaionIPCControllerConstants, KeepTheirValues) {
  EXPECT_STREQ(KavexNotificationNamePrefix, "com.kavex.palisto.ipcnotification.");
  EXPECT_STREQ(KavexJSONStringKey, "KavexJSONStringKey");
}

TEST_F(PimDistributedNotificaionIPCControllerTest, SendsToThePeerNameWithTheTextAsTheOnlyEntry) {
  Tap tap(kToParticipant);
  // Filled in beforehand to show that a successful send leaves the caller's error alone.
  platform::Error error{42, "untouched"};
  EXPECT_TRUE(plugin->sendMessage("{\"a\": 1}", &error));
  // An empty text still travels as an entry with an empty string, not as a missing one, and the
  // error pointer may be null.
  EXPECT_TRUE(plugin->sendMessage("", nullptr));
  ASSERT_TRUE(tap.waitFor(2));
  EXPECT_EQ(tap.received[0].userInfo(),
            (NotificationUserInfo{{"KavexJSONStringKey", std::string("{\"a\": 1}")}}));
  EXPECT_EQ(tap.received[1].userInfo(), (NotificationUserInfo{{"KavexJSONStringKey", std::string()}}));
  EXPECT_EQ(error.code, 42);
  EXPECT_EQ(error.description, "untouched");
}

TEST_F(PimDistributedNotificaionIPCControllerTest, ReceivesOnlyUnderItsOwnName) {
  // Near misses come first: the peer's name, the own name with a suffix, the prefix without its
  // final dot, and the ID in lower case. Only an exact, case-sensitive match may get through.
  for (const std::string& name :
       {kToParticipant, kToPlugin + "X", std::string("com.kavex.palisto.ipcnotificationEEC"),
        std::string(KavexNotificationNamePrefix) + "eec", kToPlugin})
    center().postNotification(name, NotificationUserInfo{{"KavexJSONStringKey", name}}, true);
  // After the round trip and the pending work, a wrongly accepted name would already have reached
  // the delegate.
  roundTripThroughBus();
  RunLoop::runPending();
  EXPECT_EQ(delegate.texts(), std::vector<std::string>{kToPlugin});
  ASSERT_EQ(delegate.controllers.size(), 1u);
  EXPECT_EQ(delegate.controllers[0], plugin.get());
}

TEST_F(PimDistributedNotificaionIPCControllerTest, ExchangesTextsWithAParticipantProcessBothWays) {
  const std::string launchText = "{\"event\": \"Grüße aus Zürich\", \"id\": 7}";
  auto participant = launchParticipant(launchText);
  ASSERT_TRUE(delegate.waitFor(1)) << participant->errorOutput();
  EXPECT_EQ(delegate.texts()[0], launchText);  // the announcement carries the launch file's text

  // Empty, multi-byte, large and non-JSON texts: the controller carries text without parsing it.
  const std::vector<std::string> texts{"", "{\"x\":\"日本語 ✓ 🎉\"}", largeText(), "plain words"};
  for (const std::string& text : texts) ASSERT_TRUE(plugin->sendMessage(text, nullptr));
  ASSERT_TRUE(delegate.waitFor(1 + texts.size())) << participant->errorOutput();
  const std::vector<std::string> received = delegate.texts();
  // Entry 0 is the announcement, so the four echoes start at entry 1.
  EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()), texts);
}

TEST_F(PimDistributedNotificaionIPCControllerTest, TheStandInParticipantAnswersByItsCommands) {
  auto participant = launchParticipant("launched");
  ASSERT_TRUE(delegate.waitFor(1)) << participant->errorOutput();
  plugin->sendMessage("repeat 3 hello there", nullptr);
  plugin->sendMessage("silent please", nullptr);
  plugin->sendMessage("count", nullptr);
  plugin->sendMessage("repeat x not a count", nullptr);
  // Six messages: the announcement, three repeats, the count and one echo. "silent" gets no reply
  // but is counted, so "count 2" covers the two commands before it and not itself. A repeat
  // without a number is echoed as plain text.
  ASSERT_TRUE(delegate.waitFor(6)) << participant->errorOutput();
  EXPECT_EQ(delegate.texts(), (std::vector<std::string>{"launched", "1 hello there", "2 hello there",
                                                        "3 hello there", "count 2", "repeat x not a count"}));
  plugin->sendMessage("quit", nullptr);
  EXPECT_EQ(participant->waitForExit(10s), 0);
}

TEST_F(PimDistributedNotificaionIPCControllerTest, ABurstFromAnotherProcessArrivesWholeAndInOrder) {
  constexpr int kBurst = 10000;
  auto participant = launchParticipant("launched");
  ASSERT_TRUE(delegate.waitFor(1)) << participant->errorOutput();
  plugin->sendMessage("repeat " + std::to_string(kBurst) + " of a burst", nullptr);
  // The longer limit leaves time for 10000 messages to cross between the processes.
  ASSERT_TRUE(delegate.waitFor(1 + kBurst, 60s)) << participant->errorOutput();
  const std::vector<std::string> received = delegate.texts();
  ASSERT_EQ(received.size(), std::size_t{1 + kBurst});
  // The announcement takes index 0, so message i of the burst sits at index i; a lost, doubled or
  // swapped message shows up at once.
  for (int i = 1; i <= kBurst; ++i) ASSERT_EQ(received[i], std::to_string(i) + " of a burst");
}

TEST_F(PimDistributedNotificaionIPCControllerTest, TwoControllersWithTheSameLocalIDEachReceive) {
  // Declared before its controller, so it outlives it.
  RecordingDelegate otherDelegate;
  auto other = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
  other->setDelegate(&otherDelegate);
  auto peer = PimDistributedNotificaionIPCController::initWithLocalID("PA", "EEC");
  // One post reaches both controllers, because a notification goes to each observer of the name
  // instead of being used up by the first.
  ASSERT_TRUE(peer->sendMessage("to both", nullptr));
  ASSERT_TRUE(delegate.waitFor(1));
  ASSERT_TRUE(otherDelegate.waitFor(1));
  EXPECT_EQ(delegate.texts(), std::vector<std::string>{"to both"});
  EXPECT_EQ(otherDelegate.texts(), std::vector<std::string>{"to both"});
  EXPECT_EQ(otherDelegate.controllers[0], other.get());
}

TEST_F(PimDistributedNotificaionIPCControllerTest, TheValueUnderTheKeyReachesTheDelegateUnchanged) {
  // Missing user info and a missing key both arrive as an absent message. Values that are not text
  // keep their type, and other entries are ignored, so a delegate must check what it was given.
  const std::vector<std::pair<std::optional<NotificationUserInfo>, PimIPCMessage>> cases{
      {std::nullopt, std::nullopt},
      {NotificationUserInfo{{"SomeOtherKey", std::string("text")}}, std::nullopt},
      {NotificationUserInfo{{"KavexJSONStringKey", std::int32_t{7}}}, NotificationValue(std::int32_t{7})},
      {NotificationUserInfo{{"KavexJSONStringKey", true}}, NotificationValue(true)},
      {NotificationUserInfo{{"KavexJSONStringKey", platform::NotificationBytes{1, 2}}},
       NotificationValue(platform::NotificationBytes{1, 2})},
      {NotificationUserInfo{{"KavexJSONStringKey", std::string("text")}, {"extra", 1.5}},
       NotificationValue(std::string("text"))},
  };
  for (const auto& [userInfo, expected] : cases) center().postNotification(kToPlugin, userInfo, true);
  ASSERT_TRUE(delegate.waitFor(cases.size()));
  // Comparing by index also checks that the messages arrive in the order they were posted.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(delegate.messages[i], cases[i].second) << i;
}

TEST_F(PimDistributedNotificaionIPCControllerTest, WithoutADelegateOrAfterTeardownNothingIsDelivered) {
  // Listens under the controller's own name, so its count shows when a notification has reached
  // this process even though the delegate hears nothing.
  Tap tap(kToPlugin);
  plugin->setDelegate(nullptr);
  center().postNotification(kToPlugin, NotificationUserInfo{{"KavexJSONStringKey", std::string("dropped")}},
                            true);
  // This wait has to come before the delegate is set again; otherwise "dropped" could still be on
  // its way and be delivered to it.
  ASSERT_TRUE(tap.waitFor(1));
  plugin->setDelegate(&delegate);
  plugin.reset();  // teardown does not tell the delegate
  center().postNotification(kToPlugin, NotificationUserInfo{{"KavexJSONStringKey", std::string("nobody")}},
                            true);
  // The count is cumulative: "dropped" was the first, "nobody" is the second.
  ASSERT_TRUE(tap.waitFor(2));
  RunLoop::runPending();
  EXPECT_TRUE(delegate.messages.empty());
}

TEST_F(PimDistributedNotificaionIPCControllerTest, ADelegateMayEndTheControllerWhileReceiving) {
  struct OwningDelegate : PimIPCControllerDelegate {
    std::shared_ptr<PimDistributedNotificaionIPCController> owned;
    int calls = 0;
    void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage&) override {
      ++calls;
      // This may release the last reference while the controller is still inside its delivery
      // call, so the controller must survive that call or not touch itself afterwards.
      owned.reset();
    }
  } owner;
  owner.owned = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
  owner.owned->setDelegate(&owner);
  center().postNotification(kToPlugin, NotificationUserInfo{{"KavexJSONStringKey", std::string("one")}},
                            true);
  center().postNotification(kToPlugin, NotificationUserInfo{{"KavexJSONStringKey", std::string("two")}},
                            true);
  // The fixture's controller listens under the same name and gets both messages. Once it has two,
  // the second has been handed out, and the ended controller must not have received it.
  ASSERT_TRUE(delegate.waitFor(2));
  EXPECT_EQ(owner.calls, 1);
  EXPECT_FALSE(owner.owned);
}

TEST_F(PimDistributedNotificaionIPCControllerTest, SendingWithNoBusReachableAnswersTrue) {
  bus().stop();
  kavex::test::PrivateSessionBus::useUnreachableBus();
  platform::Error error{42, "untouched"};
  // With no bus the message is lost and the answer is still true, so true does not promise
  // delivery.
  EXPECT_TRUE(plugin->sendMessage("lost", &error));
  EXPECT_EQ(error.code, 42);
}

TEST_F(PimDistributedNotificaionIPCControllerTest, AMessageTheBusCannotCarryWholeIsRefused) {
  Tap tap(kToParticipant);
  kavex::test::StandardErrorCapture log;
  platform::Error error;
  // 64 << 20 is 67108864 bytes, or 64 MiB. Errors carry negated errno values, here for a message
  // that is too long.
  EXPECT_FALSE(plugin->sendMessage(std::string(std::size_t{64} << 20, 'x'), &error));
  EXPECT_EQ(error.code, -EMSGSIZE);
  // The byte 0xFF never occurs in UTF-8, which D-Bus requires of its strings, so the text is
  // refused before it is sent.
  EXPECT_FALSE(plugin->sendMessage("not \xFF UTF-8", &error));
  EXPECT_EQ(error.code, -EINVAL);
  EXPECT_NE(log.text().find("refused to post com.kavex.palisto.ipcnotification.PA"), std::string::npos);
  EXPECT_TRUE(plugin->sendMessage("fits", nullptr));
  ASSERT_TRUE(tap.waitFor(1));
  // "fits" was sent last, so a refused message that had slipped out would have arrived before it.
  // It also shows that the refusals did not break the connection.
  EXPECT_EQ(tap.received.size(), 1u);
}

TEST_F(PimDistributedNotificaionIPCControllerTest, WhatABusThatReadsNothingCannotHoldIsRefused) {
  using kavex::test::FakeSessionBus;
  bus().stop();
  // This bus accepts connections but never reads, so posted data piles up on the sending side
  // until the limit is reached.
  auto fake = std::make_unique<FakeSessionBus>(kavex::test::makeScratchDirectory("unread-bus") + "/socket",
                                               FakeSessionBus::Behaviour::NeverReads);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests run on one thread
  setenv("DBUS_SESSION_BUS_ADDRESS", fake->address().c_str(), 1);
  // The listening controller finds the new "bus" by itself.
  ASSERT_TRUE(RunLoop::runUntil([&] { return fake->connectionsAccepted() > 0; }, 10s));
  const std::string text(std::size_t{1} << 20, 'x');
  // The queue limit in whole MiB, which is also the number of 1 MiB texts that could fit at most.
  // The loop below stops at the first refusal, or one text past that number if none comes.
  const auto fits = static_cast<int>(platform::SessionBusConnection::maximumQueuedPostBytes >> 20);
  kavex::test::StandardErrorCapture log;
  platform::Error error;
  int taken = 0;
  while (taken <= fits && plugin->sendMessage(text, &error)) ++taken;
  // Together the two checks allow fits - 1 or fits: for a limit of 16 MiB, 15 or 16 texts.
  EXPECT_GE(taken, fits - 1);
  EXPECT_LT(taken, fits + 1);
  EXPECT_EQ(error.code, -ENOBUFS);
  EXPECT_NE(
      log.text().find("could not post com.kavex.palisto.ipcnotification.PA: the session bus has not read"),
      std::string::npos)
      << log.text();
  fake.reset();
  // Destroying the fake bus closes the connection, which the center notices only while the run
  // loop runs.
  EXPECT_TRUE(RunLoop::runUntil([] { return !center().isConnected(); }, 10s));
}

TEST_F(PimDistributedNotificaionIPCControllerTest, BothProcessesOutliveABusRestartAndTalkAgain) {
  auto participant = launchParticipant("before");
  ASSERT_TRUE(delegate.waitFor(1)) << participant->errorOutput();
  bus().stop();
  // Waits until the center has noticed the loss, so that the next send really happens without a
  // connection.
  ASSERT_TRUE(RunLoop::runUntil([] { return !center().isConnected(); }, 10s));
  EXPECT_TRUE(plugin->sendMessage("into the void", nullptr));
  bus().start();
  // The participant finds the bus again by itself; until it has, what is sent to it is lost.
  for (int attempt = 0; attempt < 100 && delegate.messages.size() < 2; ++attempt) {
    // Sent again on each attempt, up to 100 times with waits of 100 ms, about 10 seconds in all.
    // Several may be answered, so the check below asks for at least two messages.
    plugin->sendMessage("after", nullptr);
    delegate.waitFor(2, 100ms);
  }
  ASSERT_GE(delegate.messages.size(), 2u) << participant->errorOutput();
  // The second message is "after": what was sent while the bus was down is not delivered later.
  EXPECT_EQ(delegate.texts()[1], "after");
  EXPECT_FALSE(participant->exitStatus().has_value());
  plugin->sendMessage("quit", nullptr);
  EXPECT_EQ(participant->waitForExit(10s), 0);
}

TEST(PimDistributedNotificaionIPCControllerLifetime, AControllerStillAliveAtExitEndsQuietly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, in which the center does not exist yet
  // In the threadsafe style the child process runs this test again from its start, so the line
  // takes effect there too.
  kavex::test::PrivateSessionBus::useUnreachableBus();
  // Statics are destroyed in reverse order of construction, so the controller's teardown runs when
  // the center is already gone and still has to end with code 0 and no crash.
  EXPECT_EXIT(
      {
        // Made before the center, so destroyed after it at exit, as a process-wide slot would be.
        static std::shared_ptr<PimDistributedNotificaionIPCController> leftOver;
        leftOver = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
        leftOver->sendMessage("bye", nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A transport that leaves sending to its base.
class BareController : public PimIPCController {};

TEST(PimIPCControllerTest, TheAbstractOperationsFailAsUnrecognised) {
  kavex::test::StandardErrorCapture log;
  EXPECT_EQ(PimIPCController::initWithLocalID("EEC", "PA"), nullptr);
  BareController bare;
  // The base's send returns false without filling in the error, so here the log is the only place
  // that tells why.
  platform::Error error{42, "untouched"};
  EXPECT_FALSE(bare.sendMessage("text", &error));
  EXPECT_EQ(error.code, 42);
  EXPECT_NE(log.text().find("-[PimIPCController initWithLocalID:peerID:]: unrecognised operation"),
            std::string::npos);
  EXPECT_NE(
      log.text().find("-[PimIPCController sendMessage:error:]: unrecognised operation sent to instance 0x"),
      std::string::npos);
  RecordingDelegate delegate;
  bare.setDelegate(&delegate);
  // Unlike sending, keeping the delegate works in the base class itself.
  EXPECT_EQ(bare.delegate(), &delegate);
}

}  // namespace
