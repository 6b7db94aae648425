// The distributed notification center against a private session bus: what travels, who receives it, and how
// it behaves when the bus refuses, vanishes or returns.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/DistributedNotificationCenter.h"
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
using platform::SessionBusConnection;
using FakeBus = kavex::test::FakeSessionBus;
using PostResult = DistributedNotificationCenter::PostResult;

// Notifications are posted through the process-wide center and travel over a private session bus
// back to observers in this same process. A Recorder subscribes to one name and stores what
// arrives while the run loop is turned, so a test creates it before posting and then waits on it.
// Absence is shown by a round trip: a probe posted last comes back only after the bus has handled
// what was sent earlier. Other tests swap the bus for a silent, unread or refusing socket, or stop
// and restart it, and check results, queue sizes and the captured log.
DistributedNotificationCenter& center() {
  return DistributedNotificationCenter::defaultCenter();
}

// Observes one name for its lifetime and keeps what arrives.
class Recorder {
 public:
  // The Recorder's own address is the observer key and is captured by the callback. That is why it
  // can't be copied, and why the destructor must remove it before `received` goes away.
  explicit Recorder(const std::string& name) {
    center().addObserver(
        this, [this](const Notification& n) { received.push_back(n); }, name);
  }
  ~Recorder() { center().removeObserver(this); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Counts everything received since construction, not just what is new: after one arrival, a wait
  // for the next needs waitFor(2) unless `received` was cleared.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return RunLoop::runUntil([&] { return received.size() >= count; }, timeout);
  }

  std::vector<Notification> received;
};

// Returns once the bus has handled everything this process sent before, subscriptions included.
void roundTripThroughBus() {
  // A fresh name for each call keeps a probe from being answered by an earlier one. The bus
  // handles one connection's messages in order, so the probe's return proves the earlier ones were
  // handled.
  static int probes = 0;
  const std::string name = "kavex.test.probe." + std::to_string(probes++);
  Recorder probe(name);
  center().postNotification(name, std::nullopt, true);
  ASSERT_TRUE(probe.waitFor(1));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Matches don't overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. `part` must not be empty,
  // or the search would never move on.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// gdbus parses the name and values as GVariant text, hence the quotes around the name; a name
// holding a single quote would need escaping. With no values the signal carries the name alone.
std::vector<std::string> gdbusEmit(const std::string& name, const std::vector<std::string>& values) {
  std::vector<std::string> command{"gdbus",
                                   "emit",
                                   "--session",
                                   "--object-path",
                                   "/com/kavex/palisto/DistributedNotificationCenter",
                                   "--signal",
                                   "com.kavex.palisto.DistributedNotificationCenter.Notification",
                                   "'" + name + "'"};
  command.insert(command.end(), values.begin(), values.end());
  return command;
}

std::uint64_t residentBytes() {
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  // The first two fields of statm are total and resident size in pages. With 4096-byte pages, 1000
  // resident pages give 4,096,000 bytes.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

class DistributedNotificationCenterTest : public kavex::test::SessionBusTest {};

TEST_F(DistributedNotificationCenterTest, EveryKindOfValueArrivesAsItWasPosted) {
  // Several numbers fit only their own width or sign: 4000000000 is beyond int32 and
  // 18000000000000000000 beyond int64, so a value sent as the wrong type would come back changed.
  const NotificationUserInfo userInfo{
      {"empty text", std::string()},
      {"text", std::string("grüße, 你好, 🎉 and \"quotes\"")},
      {"truth", true},
      {"byte", std::uint8_t{200}},
      {"int16", std::int16_t{-12345}},
      {"uint16", std::uint16_t{54321}},
      {"int32", std::int32_t{-7}},
      {"uint32", std::uint32_t{4000000000u}},
      {"int64", std::int64_t{-9000000000000000000}},
      {"uint64", std::uint64_t{18000000000000000000u}},
      {"double", 2.5},
      {"bytes", platform::NotificationBytes{0, 1, 2, 255}},
      {"no bytes", platform::NotificationBytes{}},
  };
  // The bus doesn't keep signals for later subscribers, so the observer must exist before the
  // post.
  Recorder recorder("kavex.test.values");
  EXPECT_EQ(center().postNotification("kavex.test.values", userInfo, true), PostResult::Sent);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.received[0].name(), "kavex.test.values");
  // Comparing the whole dictionary also compares which type each value holds, so an int16
  // returning as an int32 would fail even with the same number.
  EXPECT_EQ(recorder.received[0].userInfo(), userInfo);
}

TEST_F(DistributedNotificationCenterTest, AbsentOrEmptyUserInfoArrivesAbsent) {
  Recorder recorder("kavex.test.absent");
  center().postNotification("kavex.test.absent", std::nullopt, true);
  // An empty dictionary can't be told from an absent one on arrival; both must read as no user
  // information.
  center().postNotification("kavex.test.absent", NotificationUserInfo{}, true);
  ASSERT_TRUE(recorder.waitFor(2));
  EXPECT_FALSE(recorder.received[0].userInfo().has_value());
  EXPECT_FALSE(recorder.received[1].userInfo().has_value());
  EXPECT_FALSE(recorder.received[0].valueForKey("KavexJSONStringKey").has_value());
}

TEST_F(DistributedNotificationCenterTest, ObserversReceiveExactlyTheirNames) {
  Recorder plain("com.kavex.palisto.ipcnotification.EEC");
  Recorder quoted("it's a name, with 'quotes' and \\ backslash");
  // Near misses of the observed names: a sibling, a longer name, another case, shorter prefixes,
  // and the text before a comma. They catch matching by prefix or without regard to case, and
  // quoting that ends a name early.
  for (const char* other : {"com.kavex.palisto.ipcnotification.PA", "com.kavex.palisto.ipcnotification.EECX",
                            "com.kavex.palisto.ipcnotification.eec", "com.kavex.palisto.ipcnotification.",
                            "com.kavex.palisto.ipcnotification.EE", "it's a name"})
    center().postNotification(other, NotificationUserInfo{{"k", std::string(other)}}, true);
  center().postNotification("com.kavex.palisto.ipcnotification.EEC", std::nullopt, true);
  center().postNotification("it's a name, with 'quotes' and \\ backslash", std::nullopt, true);
  // Both steps are needed before counting: the round trip makes sure the bus has dealt with the
  // near misses, and runPending delivers what has already come in.
  roundTripThroughBus();
  RunLoop::runPending();
  ASSERT_EQ(plain.received.size(), 1u);
  EXPECT_EQ(plain.received[0].name(), "com.kavex.palisto.ipcnotification.EEC");
  ASSERT_EQ(quoted.received.size(), 1u);
}

TEST_F(DistributedNotificationCenterTest, ObserversOfOneNameEachReceiveAndRemovalStopsOnlyTheRemoved) {
  // Held by pointer so that it can be destroyed halfway through the test, while the second
  // observer of the same name stays.
  auto first = std::make_unique<Recorder>("kavex.test.shared");
  Recorder second("kavex.test.shared");
  center().postNotification("kavex.test.shared", std::nullopt, true);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first->received.size(), 1u);
  first.reset();
  center().postNotification("kavex.test.shared", std::nullopt, true);
  // The second observer's subscription must outlive the first one's removal. Dropping the shared
  // name from the bus when any one observer leaves would make this wait time out.
  ASSERT_TRUE(second.waitFor(2));
}

TEST_F(DistributedNotificationCenterTest, CallbacksMayRemoveAddAndPostWhileBeingCalled) {
  const std::string name = "kavex.test.reentrant";
  int removerCalls = 0;
  int victimCalls = 0;
  int lateCalls = 0;
  // These three integers serve only as distinct addresses to use as observer keys; their values
  // are never read.
  int victim = 0;
  int late = 0;
  int remover = 0;
  Recorder followUp("kavex.test.follow-up");
  center().addObserver(
      &remover,
      [&](const Notification&) {
        ++removerCalls;
        center().removeObserver(&remover);
        center().removeObserver(
            &victim);  // registered after this one: must not be called for this notification
        // An observer added during delivery must wait for the next notification. Two are posted in
        // all, and lateCalls is expected to be 1, not 2.
        center().addObserver(
            &late, [&](const Notification&) { ++lateCalls; }, name);
        // Posting from inside a callback must work too, and its arrival tells the test that the
        // first notification has been delivered.
        center().postNotification("kavex.test.follow-up", std::nullopt, true);
        throw std::runtime_error("an observer that fails");  // logged; the others carry on
      },
      name);
  // Registered after the remover on purpose, so that its turn is still to come when the remover
  // takes it away.
  center().addObserver(
      &victim, [&](const Notification&) { ++victimCalls; }, name);

  kavex::test::StandardErrorCapture log;
  center().postNotification(name, std::nullopt, true);
  ASSERT_TRUE(followUp.waitFor(1));
  // Sent after the follow-up has arrived. By now both the remover and the victim are gone, so only
  // the late observer can be called.
  center().postNotification(name, std::nullopt, true);
  ASSERT_TRUE(RunLoop::runUntil([&] { return lateCalls == 1; }, 10s));
  EXPECT_EQ(removerCalls, 1);
  EXPECT_EQ(victimCalls, 0);
  EXPECT_NE(log.text().find("an observer of kavex.test.reentrant failed: an observer that fails"),
            std::string::npos);
  // This callback refers to local variables, so it has to be removed before the test returns; the
  // remover and the victim were removed during delivery.
  center().removeObserver(&late);
}

TEST_F(DistributedNotificationCenterTest, ACallbackThatRunsTheLoopItselfHoldsBackOnlyLaterNotifications) {
  const std::string name = "kavex.test.nested";
  std::vector<std::string> events;
  int observer = 0;
  center().addObserver(
      &observer,
      [&](const Notification& n) {
        // std::get throws if the value isn't text, so this relies on both posts carrying a string
        // under "k".
        const std::string text = std::get<std::string>(*n.valueForKey("k"));
        events.push_back("begin " + text);
        if (text == "first") RunLoop::runFor(50ms);  // the second one must wait for this callback to end
        events.push_back("end " + text);
      },
      name);
  center().postNotification(name, NotificationUserInfo{{"k", std::string("first")}}, true);
  center().postNotification(name, NotificationUserInfo{{"k", std::string("second")}}, true);
  ASSERT_TRUE(RunLoop::runUntil([&] { return events.size() == 4; }, 10s));
  // Delivery from within the nested loop would give "begin first", "begin second", "end second",
  // "end first" instead.
  EXPECT_EQ(events, (std::vector<std::string>{"begin first", "end first", "begin second", "end second"}));
  center().removeObserver(&observer);
}

TEST_F(DistributedNotificationCenterTest, BurstArrivesWholeAndInOrder) {
  constexpr int kBurst = 10000;
  Recorder recorder("kavex.test.burst");
  // The run loop isn't turned between posts, so the whole burst is handed over before the test
  // starts to receive it.
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(
        center().postNotification("kavex.test.burst", NotificationUserInfo{{"i", std::int32_t{i}}}, true),
        PostResult::Sent);
  ASSERT_TRUE(recorder.waitFor(kBurst, 60s));
  // waitFor is also satisfied by more than the count asked for, so the exact size is checked to
  // catch duplicates.
  ASSERT_EQ(recorder.received.size(), std::size_t{kBurst});
  for (int i = 0; i < kBurst; ++i)
    ASSERT_EQ(recorder.received[i].valueForKey("i"), NotificationValue(std::int32_t{i}));
}

TEST_F(DistributedNotificationCenterTest, TheLargestMessageTheBusCarriesPassesAndOneByteMoreIsRefused) {
  // A one-entry user information with this key leaves 67,108,831 bytes for the text within the bus's
  // 64 MiB array limit.
  constexpr std::size_t kLargest = 67108831;
  Recorder recorder("kavex.test.large");
  std::string text(kLargest, 'x');
  EXPECT_EQ(
      center().postNotification("kavex.test.large", NotificationUserInfo{{"KavexJSONStringKey", text}}, true),
      PostResult::Sent);
  ASSERT_TRUE(recorder.waitFor(1, 30s));
  EXPECT_EQ(recorder.received[0].valueForKey("KavexJSONStringKey"), NotificationValue(text));
  // Clearing lets the later waitFor(1) wait for the small message, and releases the 64 MiB text.
  recorder.received.clear();

  kavex::test::StandardErrorCapture log;
  // The key takes 4 bytes of length, 18 characters and a null, 23 in all. The variant's signature
  // adds 3, padding brings 26 to 28, and the text's length makes 32. With 67,108,832 characters
  // and a null that is 67,108,865, one more than 64 MiB (67,108,864) and the number in the log.
  text += 'x';
  platform::Error why;
  EXPECT_EQ(center().postNotification("kavex.test.large", NotificationUserInfo{{"KavexJSONStringKey", text}},
                                      true, &why),
            PostResult::Refused);
  // Error codes are negated errno values.
  EXPECT_EQ(why.code, -EMSGSIZE);
  EXPECT_NE(log.text().find("refused to post kavex.test.large: its user information takes 67108865 bytes"),
            std::string::npos);
  // Nothing was sent and the connection, with its subscriptions, is kept.
  center().postNotification("kavex.test.large",
                            NotificationUserInfo{{"KavexJSONStringKey", std::string("small")}}, true);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.received[0].valueForKey("KavexJSONStringKey"), NotificationValue(std::string("small")));
  // A dropped connection would have been logged, so the absence of this line shows the refusal
  // came before anything reached the bus.
  EXPECT_EQ(occurrences(log.text(), "no session bus reachable"), 0u);
}

TEST_F(DistributedNotificationCenterTest, WhatTheBusCannotCarryIsRefusedNotAltered) {
  // Texts with an embedded null are given a length, 12 for "before\0after", because a constructor
  // from a plain literal would stop at the null. OtherNotificationValue names only a type, so it
  // has no content to send. One literal is split before "b" because a hex escape swallows any hex
  // digit that follows.
  const std::vector<std::pair<std::string, NotificationUserInfo>> cases{
      {"kavex.test.refused", {{"KavexJSONStringKey", std::string("before\0after", 12)}}},
      {"kavex.test.refused", {{"KavexJSONStringKey", std::string("\xC3\x28")}}},
      {"kavex.test.refused", {{std::string("k\xFF"), std::string("text")}}},
      {"kavex.test.refused", {{"other", platform::OtherNotificationValue{"ai"}}}},
      {std::string("kavex.test.\0refused", 19), {}},
      // Noncharacters are UTF-8, but sd-bus does not carry them.
      {"kavex.test.refused", {{"KavexJSONStringKey", std::string("\xEF\xBF\xBF")}}},
      {"kavex.test.refused",
       {{"KavexJSONStringKey", std::string("a\xF4\x8F\xBF\xBE"
                                           "b")}}},
      {"kavex.test.refused", {{std::string("k\xEF\xB7\x90"), std::string("text")}}},
      {"kavex.test.\xEF\xBF\xBErefused", {}},
  };
  Recorder recorder("kavex.test.refused");
  kavex::test::StandardErrorCapture log;
  for (const auto& [name, userInfo] : cases)
    EXPECT_EQ(center().postNotification(name, userInfo, true), PostResult::Refused) << name;
  // The count must match exactly: a refusal is neither silent nor logged twice.
  EXPECT_EQ(occurrences(log.text(), "refused to post"), cases.size());
  // This also proves the connection survived the refusals, since the probe has to come back over
  // it.
  roundTripThroughBus();
  EXPECT_TRUE(recorder.received.empty());
}

// Texts are checked eight bytes at a time and then go to sd-bus unchecked by it, so each sequence is tried at
// the start, inside and at the end of a word and in the short tail, within ASCII: one the bus would not carry
// must be refused, and every other must arrive whole with the connection kept (the bus drops a client that
// sends it invalid text).
TEST_F(DistributedNotificationCenterTest, TextsAtTheEdgeOfWhatTheBusCarriesArriveWholeOrAreRefused) {
  const std::vector<std::string> carried{
      "\x01",         "\x7F",         "\xC3\xA9",     "\xE2\x82\xAC",     "\xED\x9F\xBF",    "\xEE\x80\x80",
      "\xEF\xB7\x8F", "\xEF\xB7\xB0", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBD"};
  const std::vector<std::string> refused{
      std::string(1, '\0'), "\xC3\x28",         "\xC0\x80",         "\x80",
      "\xED\xA0\x80",       "\xEF\xB7\x90",     "\xEF\xB7\xAF",     "\xEF\xBF\xBE",
      "\xF0\x9F\xBF\xBE",   "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xE2\x82"};
  // Counting in words of eight bytes, 0 and 8 start a word, 7 is the last byte of the first, and
  // 13 lies inside the second. 300 is 37 words and 4 bytes, well into a long text.
  const std::vector<std::size_t> offsets{0, 7, 8, 13, 300};
  const auto around = [](std::size_t before, const std::string& sequence, std::size_t after) {
    return std::string(before, 'a') + sequence + std::string(after, 'z');
  };
  Recorder recorder("kavex.test.edge");
  kavex::test::StandardErrorCapture log;
  std::vector<std::string> sent;
  for (const std::size_t before : offsets) {
    for (const std::string& sequence : carried) {
      // With nothing after it the sequence ends the text; nine more bytes put at least a full word
      // behind it.
      for (const std::size_t after : {std::size_t{0}, std::size_t{9}}) {
        // Kept in posting order, so that the arrivals can be compared one by one below.
        sent.push_back(around(before, sequence, after));
        EXPECT_EQ(
            center().postNotification("kavex.test.edge", NotificationUserInfo{{"k", sent.back()}}, true),
            PostResult::Sent)
            << before << " " << sequence;
      }
    }
    for (const std::string& sequence : refused) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{9}}) {
        if (after > 0 && sequence == "\xE2\x82") continue;  // cut short only at the very end
        const std::string text = around(before, sequence, after);
        EXPECT_EQ(center().postNotification("kavex.test.edge", NotificationUserInfo{{"k", text}}, true),
                  PostResult::Refused)
            << before << " " << text;
        // Names are held to the same rule as values. The observer matches its full name only, so
        // these longer names couldn't reach it in any case.
        EXPECT_EQ(center().postNotification("kavex.test.edge." + text, std::nullopt, true),
                  PostResult::Refused)
            << before << " " << text;
      }
    }
  }
  // Five offsets, 11 sequences and 2 endings make 110 texts expected here.
  ASSERT_TRUE(recorder.waitFor(sent.size()));
  roundTripThroughBus();
  // The round trip before this gives a stray extra message time to show up, so equality means
  // nothing refused got through.
  ASSERT_EQ(recorder.received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(recorder.received[i].valueForKey("k"), NotificationValue(sent[i])) << i;
  EXPECT_EQ(occurrences(log.text(), "no session bus reachable"), 0u);
}

TEST_F(DistributedNotificationCenterTest, OutsidePostersReachObserversWithEveryShapeOfUserInfo) {
  struct Case {
    std::vector<std::string> values;
    std::optional<NotificationUserInfo> expected;
  };
  // An array arrives as OtherNotificationValue holding just its signature "ai", so its elements
  // aren't compared. The empty dictionary needs the prefix @a{sv}, because GVariant can't work out
  // a type from {} alone.
  const std::vector<Case> cases{
      {{"{'KavexJSONStringKey': <'{\"from\": \"gdbus\"}'>}"},
       NotificationUserInfo{{"KavexJSONStringKey", std::string("{\"from\": \"gdbus\"}")}}},
      {{"{'KavexJSONStringKey': <int32 7>}"}, NotificationUserInfo{{"KavexJSONStringKey", std::int32_t{7}}}},
      {{"{'KavexJSONStringKey': <[1, 2]>}"},
       NotificationUserInfo{{"KavexJSONStringKey", platform::OtherNotificationValue{"ai"}}}},
      {{"@a{sv} {}"}, std::nullopt},
      {{}, std::nullopt},  // the dictionary left out altogether
  };
  Recorder recorder("com.kavex.palisto.ipcnotification.EEC");
  // gdbus uses a connection of its own, and the bus promises no order between two clients. Without
  // this round trip, its signal could overtake our subscription and be lost.
  roundTripThroughBus();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    kavex::test::ChildProcess emitter(gdbusEmit("com.kavex.palisto.ipcnotification.EEC", cases[i].values));
    ASSERT_EQ(emitter.waitForExit(10s), 0) << emitter.errorOutput();
    // Waiting for each arrival before starting the next emitter keeps received[i] paired with
    // cases[i].
    ASSERT_TRUE(recorder.waitFor(i + 1)) << i;
    EXPECT_EQ(recorder.received[i].userInfo(), cases[i].expected) << i;
  }
}

TEST_F(DistributedNotificationCenterTest, ABusMonitorSeesOurNotificationInTheDocumentedForm) {
  kavex::test::ChildProcess monitor(
      {"dbus-monitor", "--session",
       "type='signal',interface='com.kavex.palisto.DistributedNotificationCenter'"});
  // The monitor announces itself with NameLost once it monitors.
  ASSERT_TRUE(
      RunLoop::runUntil([&] { return monitor.output().find("member=NameLost") != std::string::npos; }, 10s));
  center().postNotification("com.kavex.palisto.ipcnotification.PA",
                            NotificationUserInfo{{"KavexJSONStringKey", std::string("{\"seen\": true}")}},
                            true);
  // The monitor's output comes through in pieces. This closing text of the dictionary marks the
  // message as complete, so the comparison below doesn't see half of it.
  ASSERT_TRUE(
      RunLoop::runUntil([&] { return monitor.output().find("      )\n   ]\n") != std::string::npos; }, 10s));
  const std::string output = monitor.output();
  std::vector<std::string> lines;
  // Only lines ended by a newline are kept; a piece still being written is left out.
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output.substr(start, end - start));
  // Other signals, such as the monitor's own NameLost, come earlier in the output and are skipped.
  const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("signal time=") && line.find("member=Notification") != std::string::npos;
  });
  ASSERT_NE(header, lines.end()) << output;
  // A null destination means a broadcast, open to any subscriber rather than sent to one client.
  EXPECT_NE(header->find(" -> destination=(null destination) serial="), std::string::npos) << *header;
  EXPECT_TRUE(
      header->ends_with(" path=/com/kavex/palisto/DistributedNotificationCenter; "
                        "interface=com.kavex.palisto.DistributedNotificationCenter; member=Notification"))
      << *header;
  // The body runs to the end of the output, so a second signal or an extra argument would fail the
  // comparison as well.
  const std::vector<std::string> body(header + 1, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{
                      "   string \"com.kavex.palisto.ipcnotification.PA\"", "   array [", "      dict entry(",
                      "         string \"KavexJSONStringKey\"",
                      "         variant             string \"{\"seen\": true}\"", "      )", "   ]"}));
}

TEST_F(DistributedNotificationCenterTest, WithNoBusReachablePostingSendsNothingAndSaysSoOnce) {
  bus().stop();
  kavex::test::PrivateSessionBus::useUnreachableBus();
  kavex::test::StandardErrorCapture log;
  platform::Error why;
  EXPECT_EQ(center().postNotification("kavex.test.nobus", std::nullopt, true, &why), PostResult::NoBus);
  EXPECT_EQ(center().postNotification("kavex.test.nobus", std::nullopt, true), PostResult::NoBus);
  // Turning the loop gives any automatic retry a chance to run; even so, two failed posts must
  // leave a single line in the log.
  RunLoop::runFor(50ms);
  EXPECT_FALSE(center().isConnected());
  EXPECT_EQ(occurrences(log.text(), "DistributedNotificationCenter: no session bus reachable"), 1u)
      << log.text();
}

TEST_F(DistributedNotificationCenterTest, ABusThatNeverAnswersDoesNotHoldUpTheCaller) {
  // A socket that accepts connections into its backlog and never speaks: whoever waited for the bus would
  // hang.
  const std::string path = kavex::test::makeScratchDirectory("silent-bus") + "/socket";
  // accept is never called: the kernel completes connections into the backlog by itself, so
  // connecting succeeds although nobody will ever speak.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  bus().stop();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  {
    // The inner block ends while the bus is still silent, so removing the observer must not wait
    // for an answer either.
    Recorder recorder("kavex.test.silent");
    // Sent means the connection took the message, not that the bus has read or delivered it.
    EXPECT_EQ(center().postNotification("kavex.test.silent", std::nullopt, true), PostResult::Sent);
    RunLoop::runFor(100ms);
  }
  close(listener);  // resets the waiting connection
  EXPECT_TRUE(RunLoop::runUntil([] { return !center().isConnected(); }, 10s));
}

TEST_F(DistributedNotificationCenterTest, ABusThatReadsNothingIsGivenOnlyABoundedQueue) {
  bus().stop();
  // Held by pointer so that the bus can hang up before the test ends.
  auto fake = std::make_unique<FakeBus>(kavex::test::makeScratchDirectory("unread-bus") + "/socket",
                                        FakeBus::Behaviour::NeverReads);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests run on one thread
  setenv("DBUS_SESSION_BUS_ADDRESS", fake->address().c_str(), 1);
  // Made once: the center copies nothing of a refused post.
  const std::optional<NotificationUserInfo> userInfo =
      NotificationUserInfo{{"KavexJSONStringKey", std::string(kMebibyte, 'x')}};
  kavex::test::StandardErrorCapture log;
  // Measured after the 1 MiB text is built, so the difference covers what the posts themselves
  // add.
  const std::uint64_t residentBefore = residentBytes();
  int sent = 0;
  int refused = 0;
  platform::Error why;
  // 500 posts of 1 MiB offer about 500 MiB in total, and refusals must not end the connection.
  for (int i = 0; i < 500; ++i) {
    const PostResult result = center().postNotification("kavex.test.unread", userInfo, true, &why);
    ASSERT_NE(result, PostResult::NoBus);
    ++(result == PostResult::Sent ? sent : refused);
    RunLoop::runPending();
  }
  // The connection never gets past its start, and what is posted meanwhile is taken up to the bound.
  const int fits = static_cast<int>(SessionBusConnection::maximumQueuedPostBytes / kMebibyte);
  EXPECT_GE(fake->connectionsAccepted(), 1);
  // Each message is slightly larger than 1 MiB because of its key and framing. If the bound is a
  // whole number of MiB, the last one no longer fits, which is why one fewer is accepted.
  EXPECT_GE(sent, fits - 1);
  EXPECT_LE(sent, fits);
  // `why` is passed to every post, so it now holds the reason for the latest refusal.
  EXPECT_EQ(why.code, -ENOBUFS);
  EXPECT_LE(center().queuedOutput().postedBytes, SessionBusConnection::maximumQueuedPostBytes);
  EXPECT_LT(residentBytes() - residentBefore, 4 * SessionBusConnection::maximumQueuedPostBytes);
  EXPECT_EQ(occurrences(log.text(), "could not post kavex.test.unread: the session bus has not read"),
            static_cast<std::size_t>(refused))
      << log.text().substr(0, 2000);
  fake.reset();  // hangs up: the queue goes with the connection
  EXPECT_TRUE(RunLoop::runUntil([] { return !center().isConnected(); }, 10s));
}

TEST_F(DistributedNotificationCenterTest, WhatABusThatStallsWasGivenArrivesOnceItReadsAgain) {
  Recorder recorder("kavex.test.stalled");
  // The subscription must be in place before the bus is paused, or the messages queued later would
  // find no observer.
  roundTripThroughBus();
  const std::optional<NotificationUserInfo> userInfo =
      NotificationUserInfo{{"KavexJSONStringKey", std::string(kMebibyte, 'x')}};
  bus().pause();
  std::size_t sent = 0;
  PostResult result = PostResult::Sent;
  // The socket takes what fits in its buffer; then posts queue up to the bound.
  for (int i = 0; i < 500 && result == PostResult::Sent; ++i) {
    result = center().postNotification("kavex.test.stalled", userInfo, true);
    if (result == PostResult::Sent) ++sent;
    // Turning the loop lets queued messages move on to the socket while it still has room.
    RunLoop::runPending();
  }
  EXPECT_EQ(result, PostResult::Refused);
  // The refusal must come from a filled queue: something is waiting, yet no more than the bound.
  EXPECT_GT(center().queuedOutput().postedBytes, 0u);
  EXPECT_LE(center().queuedOutput().postedBytes, SessionBusConnection::maximumQueuedPostBytes);
  bus().resume();
  // Everything taken arrives, and once the queue has drained posts are taken again.
  ASSERT_TRUE(recorder.waitFor(sent, 60s));
  // Arrival alone isn't enough: the center's own queue must be empty too before its byte count can
  // be expected to be back at 0.
  ASSERT_TRUE(RunLoop::runUntil([] { return center().queuedOutput().messages == 0; }, 10s));
  EXPECT_EQ(center().queuedOutput().postedBytes, 0u);
  EXPECT_EQ(center().postNotification("kavex.test.stalled", std::nullopt, true), PostResult::Sent);
  ASSERT_TRUE(recorder.waitFor(sent + 1));
  // Exactly one more than were accepted, so the refused post never arrived later.
  EXPECT_EQ(recorder.received.size(), sent + 1);
}

TEST_F(DistributedNotificationCenterTest, ABusThatRefusesEveryConnectionIsTriedLessAndLessOften) {
  Recorder recorder("kavex.test.backoff");
  // The center must be connected first, so that the test follows a lost connection and its retries
  // rather than a first attempt.
  roundTripThroughBus();
  kavex::test::StandardErrorCapture log;
  bus().stop();
  {
    // The fake listens on the stopped bus's socket path, so the center meets it without any change
    // of address. It accepts the connection and then fails authentication, so a mere connect must
    // not count as success and reset the delay.
    const FakeBus refusing(bus().socketPath(), FakeBus::Behaviour::RefusesAuthentication);
    RunLoop::runFor(3s);
    // Attempts after 0.1, 0.3, 0.7, 1.5 and 3.1 s when the delay doubles; about 30 if each resets it.
    EXPECT_GE(refusing.connectionsAccepted(), 2);
    // With doubling, four attempts fall within the 3 seconds, as the fifth would come at 3.1. The
    // limits of 2 and 11 leave room for a slow machine yet stay far below 30.
    EXPECT_LT(refusing.connectionsAccepted(), 12);
  }
  // The loss is reported once, however many attempts fail after it.
  EXPECT_EQ(occurrences(log.text(), "DistributedNotificationCenter: "), 1u) << log.text();
  // The fake was destroyed at the end of the block above, which frees the path for the real bus.
  bus().start();
  // The real bus at the same address is found again, and the return is told once it has proved itself.
  ASSERT_TRUE(RunLoop::runUntil([] { return center().isConnected(); }, 20s));
  center().postNotification("kavex.test.backoff", std::nullopt, true);
  // The Recorder was made before the outage and is still the one receiving, so its subscription
  // must have been renewed on the new connection.
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(occurrences(log.text(), "no session bus reachable"), 1u) << log.text();
  EXPECT_EQ(occurrences(log.text(), "connected to the session bus again"), 1u) << log.text();
}

TEST_F(DistributedNotificationCenterTest, ABusThatStopsAndStartsAgainCarriesNotificationsAgain) {
  const std::string name = "com.kavex.palisto.ipcnotification.EEC";
  Recorder recorder(name);
  roundTripThroughBus();
  kavex::test::StandardErrorCapture log;
  bus().stop();
  // Noticed from the run loop; the process carries on.
  ASSERT_TRUE(RunLoop::runUntil([] { return !center().isConnected(); }, 10s));
  bus().start();
  // Without being used, the center finds the bus again and subscribes anew: an outside poster reaches it.
  ASSERT_TRUE(RunLoop::runUntil([] { return center().isConnected(); }, 20s));
  // A signal sent before the bus has the renewed subscription is lost, so the emitter is run again
  // until one arrives. The waits add up to 10 seconds at most: 50 times 200 ms.
  for (int attempt = 0; attempt < 50 && recorder.received.empty(); ++attempt) {
    kavex::test::ChildProcess emitter(gdbusEmit(name, {"{'KavexJSONStringKey': <'again'>}"}));
    ASSERT_EQ(emitter.waitForExit(10s), 0) << emitter.errorOutput();
    recorder.waitFor(1, 200ms);
  }
  ASSERT_FALSE(recorder.received.empty());
  center().postNotification(name, NotificationUserInfo{{"KavexJSONStringKey", std::string("ours")}}, true);
  // Counted from what is already there, since repeated emitters may have delivered more than one
  // "again".
  ASSERT_TRUE(recorder.waitFor(recorder.received.size() + 1));
  EXPECT_EQ(occurrences(log.text(), "no session bus reachable"), 1u) << log.text();
  EXPECT_EQ(occurrences(log.text(), "connected to the session bus again"), 1u) << log.text();
}

TEST_F(DistributedNotificationCenterTest, PostingFindsTheBusAgainAtOnceWhenItIsBack) {
  Recorder recorder("kavex.test.next-use");
  roundTripThroughBus();
  bus().stop();
  // Before the run loop has noticed: the broken connection is found out by posting.
  EXPECT_EQ(center().postNotification("kavex.test.next-use", std::nullopt, true), PostResult::NoBus);
  bus().start();
  // The run loop isn't turned after the restart, so this post must itself open the new connection.
  EXPECT_EQ(center().postNotification("kavex.test.next-use", std::nullopt, true), PostResult::Sent);
  // The observer receives this very post, so subscriptions have to be renewed before the message
  // goes out on the new connection.
  ASSERT_TRUE(recorder.waitFor(1));
}

TEST_F(DistributedNotificationCenterTest, TheConnectionIsNotInheritedByLaunchedPrograms) {
  // Makes sure that a live connection, and so its socket, exists before the descriptors are
  // listed.
  roundTripThroughBus();
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    // Skips descriptors that aren't sockets, such as the one the directory listing itself uses.
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    ++sockets;
    // A descriptor without this flag would stay open across exec, and the launched program would
    // hold our bus connection.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without at least one socket found, the loop would have checked nothing and the test would pass
  // for no reason.
  EXPECT_GE(sockets, 1);
}

}  // namespace
