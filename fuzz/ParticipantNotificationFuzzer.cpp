// The participant application: a received notification with any user information (any kinds, sizes and
// nesting, the message key missing or repeated, texts that are not UTF-8) reaches the bridge as the center
// delivers it, and the bridge hands it to a recording page. Three ways in, chosen by the first byte:
//   0  a notification made directly, texts of any bytes;
//   1  the same posted form written to a bus message and read back, which must give it unchanged;
//   2  a bus message of any signature and values, as another program could broadcast it.
// The page must receive exactly the text under the message key, once, and nothing else.
//
// The messages are built with sd-bus itself: no public call turns raw bytes into a message, so the target
// makes the messages that the platform layer reads.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"
#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/NotificationWireFormat.h"
#include "Platform/Utf8.h"
#include "fuzz/FuzzEnvironment.h"

namespace {

using kavex::fuzz::fail;
using platform::Notification;
using platform::NotificationUserInfo;
using platform::NotificationValue;

// Stands in for the web page at the far end of the bridge and keeps what it was handed, so that
// deliver can compare it with what should have arrived. The three behaviours cover a page that
// takes the message, one that reports failure and one whose function throws.
class RecordingPage final : public KavexOrvEEEventEntryClient {
 public:
  enum class Behaviour { Records, Unreachable, Throws };
  bool handleMessageFromParticipant(std::string_view message) override {
    // Counted and copied before the behaviour is looked at, so a call that throws or answers false
    // is still seen by deliver. The text is copied because a string_view does not own its bytes.
    ++calls;
    last.assign(message);
    // Nothing in this target catches the exception, so the bridge has to stop it; one that got
    // through would end the fuzzing run.
    if (behaviour == Behaviour::Throws) throw std::runtime_error("the page's function failed");
    return behaviour == Behaviour::Records;
  }
  Behaviour behaviour = Behaviour::Records;
  std::size_t calls = 0;
  std::string last;
};

// A started connection that never talks to anyone: sd-bus only makes messages for a bus that is not unset.
sd_bus* messageFactory() {
  // Made once, on the first call, and shared by every input, since the bus serves just to create
  // messages.
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* made = nullptr;
    // A socket carries both directions, so the same descriptor is given to sd-bus for input and
    // output.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&made) < 0 ||
        sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0)
      fail("no sd-bus connection to make messages with");
    return made;
  }();
  return bus;
}

// Holds the receiving chain from controller to bridge to page for the whole process. All inputs
// share it, so deliver compares call counts from before and after and not absolute ones.
struct Session {
  Session() {
    kavex::fuzz::enterSafeEnvironment();
    // The bridge's failure lines go through the product's log chain, into small files.
    KavexWCNativeLogManager::createLogger(kavex::test::TemporaryHome::path() + "/logs", 64 * 1024, 3,
                                          "EventEntryApp_%@_.log");
    KavexOrvEEPluginLogger::initWithUsageType(true);
    bridge = KavexOrvEEPluginIPCController::init(page);
    controller = PimDistributedNotificaionIPCController::initWithLocalID("EEC", "PA");
    if (!bridge || !controller) fail("no bridge");
    // The controller gets a plain pointer, so the bridge must outlive its use as delegate. Members
    // are destroyed in reverse order: this hold on the controller goes first, then the one on the
    // bridge, and the page last.
    controller->setDelegate(bridge.get());
  }
  RecordingPage page;
  std::shared_ptr<KavexOrvEEPluginIPCController> bridge;
  std::shared_ptr<PimDistributedNotificaionIPCController> controller;
};

Session& session() {
  static Session made;
  return made;
}

// Draws one value of a kind picked by number; the type each case returns selects the alternative
// of NotificationValue. Pick 10 has no case of its own and falls to the text default. Pick 11, a
// value of some other kind, can come up only when `postable` is false.
NotificationValue consumeValue(FuzzedDataProvider& in, bool postable) {
  switch (in.ConsumeIntegralInRange(0, postable ? 10 : 11)) {
    case 0:
      return in.ConsumeBool();
    case 1:
      return in.ConsumeIntegral<std::uint8_t>();
    case 2:
      return in.ConsumeIntegral<std::int16_t>();
    case 3:
      return in.ConsumeIntegral<std::uint16_t>();
    case 4:
      return in.ConsumeIntegral<std::int32_t>();
    case 5:
      return in.ConsumeIntegral<std::uint32_t>();
    case 6:
      return in.ConsumeIntegral<std::int64_t>();
    case 7:
      return in.ConsumeIntegral<std::uint64_t>();
    case 8:
      // This call yields finite numbers and no NaN. That matters to roundTrip, where a NaN would
      // compare unequal to itself and look like a changed value.
      return in.ConsumeFloatingPoint<double>();
    case 9: {
      const std::string bytes = in.ConsumeRandomLengthString(256);
      return platform::NotificationBytes(bytes.begin(), bytes.end());
    }
    case 11:
      return platform::OtherNotificationValue{in.ConsumeRandomLengthString(8)};
    default:
      return in.ConsumeRandomLengthString(2048);
  }
}

std::string consumeKey(FuzzedDataProvider& in) {
  // Random bytes would hardly ever spell the message key, so about half of the keys are set to it
  // outright.
  return in.ConsumeBool() ? std::string(KavexJSONStringKey) : in.ConsumeRandomLengthString(32);
}

std::optional<NotificationUserInfo> consumeUserInfo(FuzzedDataProvider& in, bool postable) {
  // One pick in eight gives no user information at all, which is a different case from a
  // dictionary with no entries.
  if (in.ConsumeIntegralInRange(0, 7) == 0) return std::nullopt;
  NotificationUserInfo userInfo;
  const int entries = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries; ++i) {
    std::string key = consumeKey(in);
    // A key drawn again replaces the earlier value, so the last one counts here. On the bus both
    // entries can exist, and foreignPoster covers that case.
    userInfo.insert_or_assign(std::move(key), consumeValue(in, postable));
  }
  return userInfo;
}

// The text the page must receive for `message`, or none when it must not be called.
std::optional<std::string> expectedText(const std::optional<NotificationValue>& message) {
  if (!message) return std::nullopt;
  // Only the text alternative is meant for the page; a number, a truth value or bytes under the
  // message key must leave it uncalled.
  if (const auto* text = std::get_if<std::string>(&*message)) return *text;
  return std::nullopt;
}

// Sends one notification through the controller and checks the page straight afterwards, so it
// relies on the delivery being finished when handleNotification returns. The page's behaviour
// makes no difference to the checks: a page that fails or throws must still have been called
// exactly once, without a second try.
void deliver(const Notification& notification, const std::optional<std::string>& expected) {
  Session& s = session();
  const std::size_t callsBefore = s.page.calls;
  s.controller->handleNotification(notification);
  if (expected) {
    if (s.page.calls != callsBefore + 1) fail("the page was not called once for a text message");
    if (s.page.last != *expected) fail("the page received another text than the message");
  } else if (s.page.calls != callsBefore) {
    fail("the page was called without a text message");
  }
}

// Owns one reference to an sd-bus message and drops it on every way out, including the early
// returns of the callers. Copying is deleted because two owners would drop the same reference
// twice.
struct Message {
  explicit Message(sd_bus_message* made) : m(made) {}
  ~Message() { sd_bus_message_unref(m); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  sd_bus_message* m;
};

// Gives an unsealed signal with an empty body, addressed as the wire format expects; the caller
// appends the values and then seals it.
std::unique_ptr<Message> newSignal() {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(messageFactory(), &m, platform::NotificationWireFormat::objectPath,
                                platform::NotificationWireFormat::interfaceName,
                                platform::NotificationWireFormat::memberName) < 0)
    fail("no signal message");
  return std::make_unique<Message>(m);
}

// sd-bus lets a message be read only once it is sealed, and sealing fails while a container is
// still open. The cookie becomes the message's serial number, which D-Bus does not allow to be
// zero, so counting starts at 1.
bool seal(Message& message) {
  static std::uint64_t cookie = 1;
  return sd_bus_message_seal(message.m, cookie++, 0) >= 0;
}

void roundTrip(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(64);
  const std::optional<NotificationUserInfo> userInfo = consumeUserInfo(in, true);
  // Input that the layer itself declares unsendable ends here. From this point on, a failure to
  // write, seal or read back is an error of the layer and not of the input.
  if (platform::NotificationWireFormat::sendabilityProblem(name, userInfo)) return;
  const auto message = newSignal();
  if (platform::NotificationWireFormat::appendBody(message->m, name, userInfo) < 0)
    fail("a sendable notification could not be written");
  if (!seal(*message)) fail("a written notification could not be sealed");
  const std::optional<Notification> read = platform::NotificationWireFormat::readBody(message->m);
  if (!read) fail("a notification written by this layer was not read back");
  if (read->name() != name) fail("the name changed on the way");
  // The wire form does not tell missing user information from an empty dictionary: both must be
  // read back as none. Anything else must compare equal to what was sent.
  const bool sentEmpty = !userInfo || userInfo->empty();
  if (sentEmpty ? read->userInfo().has_value() : read->userInfo() != userInfo)
    fail("the user information changed on the way");
  deliver(*read, expectedText(read->valueForKey(KavexJSONStringKey)));
}

// What a foreign poster may put on the bus: a type made from the input, then values of it.
std::string consumeSignature(FuzzedDataProvider& in, int depth) {
  static constexpr std::string_view basic = "ybnqiuxtdsogh";
  // The string above holds 13 letters, so picks 0 to 12 are basic types and 13 to 16 are array,
  // variant, structure and dictionary. Each nesting lowers `depth`, and at 0 only basic types
  // remain, which ends the recursion.
  const int pick = in.ConsumeIntegralInRange(0, depth > 0 ? 16 : 12);
  if (pick <= 12) return std::string(1, basic[static_cast<std::size_t>(pick)]);
  switch (pick) {
    case 13:
      return "a" + consumeSignature(in, depth - 1);
    case 14:
      // The type inside a variant is not part of the signature; appendOfType draws it when the
      // value is written.
      return "v";
    case 15: {
      std::string inner = "(";
      // At least one field, because D-Bus has no empty structure.
      const int fields = in.ConsumeIntegralInRange(1, 3);
      for (int i = 0; i < fields; ++i) inner += consumeSignature(in, depth - 1);
      return inner + ")";
    }
    default:
      // The key must be a basic type; index 11 is the last one allowed, which leaves out `h`. With
      // key index 9 and a value type of `ay`, the result is `a{say}`.
      return "a{" + std::string(1, basic[in.ConsumeIntegralInRange<std::size_t>(0, 11)]) +
             consumeSignature(in, depth - 1) + "}";
  }
}

std::string busText(FuzzedDataProvider& in, std::size_t length) {
  std::string text = platform::validUtf8(in.ConsumeRandomLengthString(length));
  // sd-bus takes texts as C strings, so a NUL would cut the text short and it would no longer
  // match the copy kept for comparison. Removing these single bytes leaves the UTF-8 valid.
  std::erase(text, '\0');
  return text;
}

// Appends one value of the complete type at the front of `signature`, which it consumes.
int appendOfType(sd_bus_message* m, FuzzedDataProvider& in, std::string_view& signature, int depth);

// sd-bus wants a pointer to the value for numbers, but the character pointer itself for `s`, `o`
// and `g`. Signed and unsigned types of one width share a case, since just the bits are copied.
int appendBasic(sd_bus_message* m, FuzzedDataProvider& in, char type) {
  switch (type) {
    case 'y': {
      const auto v = in.ConsumeIntegral<std::uint8_t>();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 'b': {
      // sd-bus reads a `b` through a pointer to int, so a one-byte bool here would make it read
      // past the variable.
      const int v = in.ConsumeBool();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 'n':
    case 'q': {
      const auto v = in.ConsumeIntegral<std::uint16_t>();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 'i':
    case 'u': {
      const auto v = in.ConsumeIntegral<std::uint32_t>();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 'x':
    case 't': {
      const auto v = in.ConsumeIntegral<std::uint64_t>();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 'd': {
      const double v = in.ConsumeFloatingPoint<double>();
      return sd_bus_message_append_basic(m, type, &v);
    }
    case 's': {
      const std::string v = busText(in, 512);
      return sd_bus_message_append_basic(m, type, v.c_str());
    }
    case 'o':
      return sd_bus_message_append_basic(m, type, in.ConsumeBool() ? "/" : "/com/kavex/x");
    case 'g':
      return sd_bus_message_append_basic(m, type, in.ConsumeBool() ? "" : "a{sv}");
    case 'h': {
      // sd-bus duplicates the descriptor for the message, so releasing the message leaves standard
      // error open.
      const int v = STDERR_FILENO;
      return sd_bus_message_append_basic(m, type, &v);
    }
    default:
      return -EINVAL;
  }
}

// The length of the complete type at the front of `signature`.
std::size_t completeTypeLength(std::string_view signature) {
  if (signature.empty()) return 0;
  // An array is its `a` plus one complete element type. For `a{sv}i` the braces part counts 4 (the
  // opening brace, `s`, `v` and the closing brace), so the result is 5 and the `i` is left for the
  // next call.
  if (signature[0] == 'a') return 1 + completeTypeLength(signature.substr(1));
  if (signature[0] == '(' || signature[0] == '{') {
    std::size_t i = 1;
    while (i < signature.size() && signature[i] != ')' && signature[i] != '}')
      i += completeTypeLength(signature.substr(i));
    return i + 1;
  }
  return 1;
}

int appendOfType(sd_bus_message* m, FuzzedDataProvider& in, std::string_view& signature, int depth) {
  const std::size_t length = completeTypeLength(signature);
  const std::string type(signature.substr(0, length));
  // Taken off before anything is written, so a caller can loop until its view is empty and each
  // round meets the next type.
  signature.remove_prefix(length);
  int r = 0;
  switch (type[0]) {
    case 'a': {
      const std::string element = type.substr(1);
      if ((r = sd_bus_message_open_container(m, 'a', element.c_str())) < 0) return r;
      const int count = in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < count; ++i) {
        // Every element needs a fresh view of the element type, because the call uses up the one
        // it is given.
        std::string_view rest = element;
        if ((r = appendOfType(m, in, rest, depth)) < 0) return r;
      }
      return sd_bus_message_close_container(m);
    }
    case '(':
    case '{': {
      const std::string contents = type.substr(1, type.size() - 2);
      // sd-bus names these containers `r` and `e` and wants the contents without brackets: `(iu)`
      // is opened as `r` with `iu`.
      if ((r = sd_bus_message_open_container(m, type[0] == '(' ? 'r' : 'e', contents.c_str())) < 0) return r;
      std::string_view rest = contents;
      while (!rest.empty()) {
        if ((r = appendOfType(m, in, rest, depth)) < 0) return r;
      }
      return sd_bus_message_close_container(m);
    }
    case 'v': {
      // Lowering `depth` here is what bounds variants within variants. Arrays and structures pass
      // it on unchanged, as their type is already fixed and finite.
      const std::string inner = consumeSignature(in, depth - 1);
      if ((r = sd_bus_message_open_container(m, 'v', inner.c_str())) < 0) return r;
      std::string_view rest = inner;
      if ((r = appendOfType(m, in, rest, depth - 1)) < 0) return r;
      return sd_bus_message_close_container(m);
    }
    default:
      return appendBasic(m, in, type[0]);
  }
}

// Builds a signal the way an unrelated program might, remembers what it put under the message key,
// and checks that readBody takes exactly the readable bodies and keeps that entry. Values that
// sd-bus refuses to append end the input without a verdict.
void foreignPoster(FuzzedDataProvider& in) {
  const auto message = newSignal();
  sd_bus_message* m = message->m;
  const bool ourForm = in.ConsumeIntegralInRange(0, 7) != 0;
  const bool dictionary = in.ConsumeIntegralInRange(0, 7) != 0;
  // The bus allows a key to be repeated, and the first entry is the one that must count. If `i`
  // comes first and `s` second, the type stays `i`, no text is kept, and the page must not be
  // called.
  std::optional<std::string> firstMessageType;  // of the first entry under the message key
  std::optional<std::string> firstMessageText;
  if (ourForm) {
    // sd-bus also refuses noncharacters; such a text cannot come from the bus, so the input ends here.
    if (sd_bus_message_append_basic(m, 's', busText(in, 128).c_str()) < 0) return;
    if (dictionary) {
      if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) fail("no dictionary opened");
      const int entries = in.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < entries; ++i) {
        const std::string key = in.ConsumeBool() ? std::string(KavexJSONStringKey) : busText(in, 32);
        const std::string type = consumeSignature(in, 3);
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 ||
            sd_bus_message_append_basic(m, 's', key.c_str()) < 0 ||
            sd_bus_message_open_container(m, 'v', type.c_str()) < 0)
          return;
        // Texts are written here and not through appendOfType, so that the exact text is at hand
        // for the comparison after reading.
        if (type == "s") {
          const std::string text = busText(in, 2048);
          if (sd_bus_message_append_basic(m, 's', text.c_str()) < 0) return;
          // Has to run before the type is recorded below, since an unset type is the sign that
          // this is the first such entry.
          if (key == KavexJSONStringKey && !firstMessageType) firstMessageText = text;
        } else {
          std::string_view rest = type;
          if (appendOfType(m, in, rest, 3) < 0) return;
        }
        if (key == KavexJSONStringKey && !firstMessageType) firstMessageType = type;
        // Closes the variant first and then the entry around it, the reverse of the order in which
        // they were opened.
        if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0)
          fail("no entry closed");
      }
      if (sd_bus_message_close_container(m) < 0) fail("no dictionary closed");
    }
  }
  // Whatever else the poster adds after (or instead of) the name and the dictionary.
  const int extras = in.ConsumeIntegralInRange(0, ourForm ? 2 : 3);
  for (int i = 0; i < extras; ++i) {
    const std::string type = consumeSignature(in, 3);
    std::string_view rest = type;
    if (appendOfType(m, in, rest, 3) < 0) return;
  }
  if (!seal(*message)) return;
  const std::optional<Notification> read = platform::NotificationWireFormat::readBody(m);
  const char* signature = sd_bus_message_get_signature(m, 1);
  const std::string_view body = signature ? signature : "";
  // A name alone is a valid post, and so is a body with further values after the dictionary; any
  // other body must be turned away. The signature is taken from the sealed message, so it reflects
  // what was really written.
  const bool readable = body == "s" || body.starts_with(platform::NotificationWireFormat::bodySignature);
  if (read.has_value() != readable) fail("a message of our form was dropped, or another was taken");
  if (!read) return;
  const std::optional<NotificationValue> value = read->valueForKey(KavexJSONStringKey);
  if (value.has_value() != firstMessageType.has_value()) fail("the message key was lost or made up");
  // The content is compared for texts only. For other types the presence of a value was checked
  // above, and what the page should get follows from the value read.
  if (firstMessageType == "s" && expectedText(value) != firstMessageText) fail("the text changed on the way");
  deliver(*read, expectedText(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sets up the session before the first input, so that a broken setup shows at once and its cost
  // is not charged to an input.
  session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session& s = session();
  // FuzzedDataProvider takes such ranged numbers from the end of the input, so the last byte picks
  // the behaviour: 5 gives 5 % 3 = 2, which is Throws. The range must match the enumerators of
  // Behaviour.
  s.page.behaviour = static_cast<RecordingPage::Behaviour>(in.ConsumeIntegralInRange(0, 2));
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      // Never goes over the wire, so it may hold what a bus message could not: text of any bytes
      // and values of other kinds.
      const Notification notification(in.ConsumeRandomLengthString(64), consumeUserInfo(in, false));
      deliver(notification, expectedText(notification.valueForKey(KavexJSONStringKey)));
      break;
    }
    case 1:
      roundTrip(in);
      break;
    default:
      foreignPoster(in);
      break;
  }
  return 0;
}
