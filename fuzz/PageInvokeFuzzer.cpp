// The page: calls of the plug-in's scriptable object with any method identifier (the five names, any other
// text, a number), any argument count and any variants (strings of any bytes and lengths, NULs inside,
// numbers, objects), through the test browser. The participant application is not installed, so a start
// writes the launch file and fails; messages go to a private session bus. Each call must answer as the
// method table says, and the browser must see no fault and no browser memory left behind.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/RunLoop.h"
#include "Platform/Utf8.h"
#include "Platform/Workspace.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/host/TestBrowser.h"
#include "tests/host/VariantArguments.h"

namespace {

using kavex::test::CallResult;
using kavex::test::ScriptValue;
using kavex::test::TestBrowser;
using kavex::test::TestInstance;

constexpr const char* kMethods[] = {"isParticipantRunning", "startParticipant", "getParticipantVersion",
                                    "sendMessageToParticipant", "printEventEntryClientLog"};
constexpr int kMethodCount = 5;
constexpr int kMaximumInstances = 500;  // the browser keeps every instance it made until it goes
constexpr std::size_t kLongTextLimit = std::size_t{256} * 1024;

struct Session {
  Session() {
    kavex::fuzz::enterSafeEnvironment();
    if (platform::locateApplicationWithBundleIdentifier("com.Kavex.Kavex-Palisto")) {
      std::fprintf(stderr, "the participant application is installed where the fuzzer would launch it\n");
      std::exit(1);
    }
    bus = std::make_unique<kavex::test::PrivateSessionBus>();
    // The library stays mapped at exit, as the browsers here keep a plug-in (unloading has its own test).
    kavex::test::BrowserOptions options;
    options.unloadAtTeardown = false;
    browser = TestBrowser::load(KAVEX_PLUGIN_LIBRARY, options);
    instance = &browser->newInstance();
    if (!instance->isLive()) kavex::fuzz::fail("NPP_New failed");
    instances = 1;
  }
  std::unique_ptr<kavex::test::PrivateSessionBus> bus;
  std::unique_ptr<TestBrowser> browser;
  TestInstance* instance = nullptr;
  int instances = 0;
};

Session& session() {
  static Session made;
  return made;
}

ScriptValue consumeValue(FuzzedDataProvider& in, Session& s) {
  switch (in.ConsumeIntegralInRange(0, 8)) {
    case 0:
      return kavex::test::voidVariant();
    case 1:
      return kavex::test::nullVariant();
    case 2:
      return kavex::test::boolVariant(in.ConsumeBool());
    case 3:
      return kavex::test::intVariant(in.ConsumeIntegral<std::int32_t>());
    case 4:
      return kavex::test::doubleVariant(in.ConsumeFloatingPoint<double>());
    case 5:
      return kavex::test::objectVariant(in.ConsumeBool() ? s.browser->page().windowObject()
                                                         : s.instance->scriptableObject());
    case 6: {  // a long text: a fuzzed piece repeated
      const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, kLongTextLimit);
      std::string piece = in.ConsumeRandomLengthString(16);
      if (piece.empty()) piece = "\xE2\x82";
      std::string text;
      while (text.size() < length) text += piece;
      return kavex::test::stringVariant(std::move(text));
    }
    default:
      return kavex::test::stringVariant(in.ConsumeRandomLengthString(4096));
  }
}

CallResult invokeNumber(TestBrowser& browser, NPObject* object, std::int32_t number,
                        const std::vector<ScriptValue>& arguments) {
  const NPIdentifier identifier = browser.browserTable().getintidentifier(number);
  const kavex::test::VariantArguments variants(arguments);
  NPVariant result{};
  result.type = NPVariantType_Void;
  CallResult answer;
  answer.succeeded = object->_class->invoke(object, identifier, variants.data(), variants.count(), &result);
  answer.value = ScriptValue::fromVariant(result);
  browser.releaseVariantValue(&result);
  return answer;
}

// Whether the bus can carry the page text that `value` gives: cut at its first NUL, made valid UTF-8, and
// then free of noncharacters (U+FDD0 to U+FDEF, U+xFFFE, U+xFFFF), which the bus refuses.
bool busCarries(const ScriptValue& value) {
  std::string text = value.asString().value_or("");
  text = platform::validUtf8(text.substr(0, text.find('\0')));
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
    if (byte(0) == 0xEF && byte(1) == 0xB7 && byte(2) >= 0x90 && byte(2) <= 0xAF) return false;
    if (byte(0) == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return false;
    if (i + 3 < text.size() && byte(0) >= 0xF0 && (byte(1) & 0x0F) == 0x0F && byte(2) == 0xBF &&
        byte(3) >= 0xBE)
      return false;
  }
  return true;
}

// What a call must answer: the five methods as the table defines them, the participant not installed.
void checkAnswer(int method, const std::vector<ScriptValue>& arguments, const CallResult& answer) {
  using kavex::fuzz::fail;
  if (method < 0 || method >= kMethodCount) {
    if (answer.succeeded) fail("an unknown method succeeded");
    return;
  }
  const bool takesOneString = method == 1 || method == 3 || method == 4;
  const bool argumentsFit =
      !takesOneString || (arguments.size() == 1 && arguments[0].type() == NPVariantType_String);
  if (answer.succeeded != argumentsFit) fail("a call answered against its argument check");
  if (!answer.succeeded) return;
  switch (method) {
    case 0:
    case 1:
      // Not installed here, but the running check sees every process of the user, so another program's
      // test may have one running: a truth value either way.
      if (answer.value.asInt() != 0 && answer.value.asInt() != 1) fail("a truth value expected");
      break;
    case 2:
      if (answer.value.asString() != "0") fail("a version without the participant installed");
      break;
    case 3:
      if (answer.value.asInt() != (busCarries(arguments[0]) ? 1 : 0)) fail("a message answered wrongly");
      break;
    case 4:
      if (answer.value.asInt() != 1) fail("a log text was refused");
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& s = session();
  const std::size_t memoryBefore = s.browser->memory().outstanding();
  FuzzedDataProvider in(data, size);
  for (int call = 0; call < 8 && in.remaining_bytes() > 0; ++call) {
    // Now and then the page embeds the plug-in once more: the newest instance takes the bridge.
    if (in.ConsumeIntegralInRange(0, 31) == 0 && s.instances < kMaximumInstances) {
      TestInstance& next = s.browser->newInstance();
      ++s.instances;
      if (!next.isLive()) kavex::fuzz::fail("NPP_New failed");
      s.instance->destroy();
      s.instance = &next;
    }
    const int choice = in.ConsumeIntegralInRange(0, kMethodCount + 1);
    std::string name;
    int method = -1;
    if (choice < kMethodCount) {
      method = choice;
      name = kMethods[choice];
    } else if (choice == kMethodCount) {
      name = in.ConsumeRandomLengthString(64);
      for (int i = 0; i < kMethodCount; ++i) {
        if (name == kMethods[i]) method = i;
      }
    }
    const std::size_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 2)
                                               : in.ConsumeIntegralInRange<std::size_t>(0, 40);
    std::vector<ScriptValue> arguments;
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
      arguments.push_back(consumeValue(in, s));

    CallResult answer;
    if (choice == kMethodCount + 1) {
      answer = invokeNumber(*s.browser, s.instance->scriptableObject(), in.ConsumeIntegral<std::int32_t>(),
                            arguments);
    } else {
      if (s.instance->hasMethod(name) != (method >= 0))
        kavex::fuzz::fail("hasMethod disagrees with the table");
      answer = s.instance->invoke(name, arguments);
    }
    checkAnswer(method, arguments, answer);
  }
  platform::RunLoop::runPending();
  if (!s.browser->faults().empty()) {
    for (const std::string& fault : s.browser->faults())
      std::fprintf(stderr, "browser fault: %s\n", fault.c_str());
    kavex::fuzz::fail("the plug-in misused the browser");
  }
  if (s.browser->memory().outstanding() != memoryBefore) kavex::fuzz::fail("browser memory left behind");
  return 0;
}
