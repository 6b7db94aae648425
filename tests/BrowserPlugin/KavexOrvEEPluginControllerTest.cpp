// The plug-in loaded by our test browser as a Linux browser loads it: the entry points, the instance
// lifecycle with its log lines, the page object's methods and argument checks. No participant application
// runs here; the messaging end to end is in KavexOrvEEPluginEndToEndTest.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/StandardErrorCapture.h"
#include "tests/support/TemporaryHome.h"

namespace {

using kavex::test::appearInOrder;
using kavex::test::BrowserOptions;
using kavex::test::error;
using kavex::test::info;
using kavex::test::intVariant;
using kavex::test::logText;
using kavex::test::ObjectRef;
using kavex::test::ScriptValue;
using kavex::test::stringVariant;
using kavex::test::TestBrowser;
using kavex::test::TestInstance;

// Drives the built plug-in library through a test browser: load() initializes it, newInstance()
// runs NPP_New, and methods are then called on the page object as a script would call them.
// Results are read from return values, from the product's log or standard error, and from the
// browser's account of references. The fixture removes the log directory before each test, so
// counted and ordered log lines belong to that test alone. Where the balance is checked, shutdown
// or the instance's destruction comes first, since a live instance still holds its object.
class KavexOrvEEPluginControllerTest : public testing::Test {
 protected:
  void SetUp() override { platform::removeItem(kavex::test::logDirectory()); }
  // The options are taken by value so that the unload setting can be overwritten here; whatever a
  // caller put there is replaced, and the other options pass through.
  std::unique_ptr<TestBrowser> load(BrowserOptions options = {}) {
    options.unloadAtTeardown = kavex::test::kUnloadPlugin;
    return TestBrowser::load(kavex::test::pluginLibraryPath(), options);
  }
};

TEST_F(KavexOrvEEPluginControllerTest, LoadsAsALinuxBrowserLoadsIt) {
  // The capture has to start before load(), because NP_Initialize writes its lines during loading.
  kavex::test::StandardErrorCapture capture;
  auto browser = load();
  // A missing description becomes an empty text, in which the type is not found, so the check
  // fails instead of reading an empty optional.
  EXPECT_NE(browser->mimeDescription().value_or("").find("application/x-kavexpalisto-eeplugin:"),
            std::string::npos);
  EXPECT_TRUE(browser->pluginName());
  EXPECT_TRUE(browser->pluginDescription());
  const NPPluginFuncs& table = browser->pluginFunctions();
  EXPECT_EQ(table.version, 11);
  EXPECT_EQ(browser->pluginTableSizeReported(), 160);
  for (const void* function :
       {reinterpret_cast<const void*>(table.newp), reinterpret_cast<const void*>(table.destroy),
        reinterpret_cast<const void*>(table.getvalue), reinterpret_cast<const void*>(table.setvalue)}) {
    EXPECT_NE(function, nullptr);
  }
  EXPECT_EQ(table.gotfocus, nullptr) << "members after setvalue are the browser's";
  // Until an instance switches the facade on, lines go to the system log.
  EXPECT_TRUE(appearInOrder(capture.text(), {"# NP_Initialize : called\n", "# NP_Initialize : finished\n"}));
  // No instance was created, so the facade is still off and the shutdown line also goes to
  // standard error.
  browser->shutdown();
  EXPECT_TRUE(appearInOrder(capture.text(), {"# NP_Shutdown : finished\n"}));
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

TEST_F(KavexOrvEEPluginControllerTest, ABrowserWithoutScriptingGetsNoInstanceAndNoLog) {
  kavex::test::StandardErrorCapture capture;
  BrowserOptions options;
  // NPAPI brought in scripting with minor version 14, so 13 is the highest version that must be
  // refused; the next test succeeds with 14.
  options.version = 13;
  auto browser = load(options);
  auto& instance = browser->newInstance();
  EXPECT_EQ(instance.newResult(), NPERR_GENERIC_ERROR);
  // The refusal must leave no page object behind, as the browser will not destroy an instance
  // whose creation failed.
  EXPECT_EQ(instance.npp()->pdata, nullptr);
  EXPECT_TRUE(appearInOrder(
      capture.text(), {"# NPP_New : called\n", "# NPP_New : Scripting doesn't supported by Browser\n"}));
  // The refusal comes before the facade is switched on, so not even the log's folder may exist;
  // the fixture had removed it.
  EXPECT_EQ(platform::itemKind(kavex::test::logDirectory()), platform::ItemKind::None);
}

// Whether the browser supports the macOS drawing and event models (Linux browsers do not).
class KavexOrvEEPluginNewInstanceTest : public KavexOrvEEPluginControllerTest,
                                        public testing::WithParamInterface<bool> {};

TEST_P(KavexOrvEEPluginNewInstanceTest, LogsItsStepsAndNegotiatesTheModels) {
  const bool supported = GetParam();
  BrowserOptions options;
  // The lowest version with scripting, which marks the other side of the boundary tested above.
  options.version = 14;
  options.supportsCoreGraphics = supported;
  options.supportsCocoa = supported;
  auto browser = load(options);
  ASSERT_EQ(browser->newInstance().newResult(), NPERR_NO_ERROR);
  const std::string models = supported ? " supported" : " not supported";
  // The order matters: the browser's agent and version come first, then the profile between its
  // two banners, and only then the models, each with its own outcome.
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NPP_New : Browser User Agent : # " + std::string(kavex::test::kDefaultUserAgent) + " #"),
       info("# NPP_New : Browser Version is : # 14 #"),
       info("***************** START PRINT CLIENT PROFILE ************************"),
       info("Exist Web Plugins : ("),
       info("***************** FINISH PRINT CLIENT PROFILE ************************"),
       info("# NPP_New : CoreGraphics drawing model" + models),
       info("# NPP_New : Cocoa event model" + models), info("# NPP_New : finished")}));
  // A model is set only if the browser says it supports it, the drawing model before the event
  // model. Without support nothing is set, and creation still succeeds.
  ASSERT_EQ(browser->setValueCalls().size(), supported ? 2U : 0U);
  if (supported) {
    EXPECT_EQ(browser->setValueCalls()[0].variable, NPPVpluginDrawingModel);
    // In the NPAPI headers 1 is the Core Graphics drawing model, and 1 is also the Cocoa event
    // model below.
    EXPECT_EQ(browser->setValueCalls()[0].value, 1U);
    EXPECT_EQ(browser->setValueCalls()[1].variable, NPPVpluginEventModel);
    EXPECT_EQ(browser->setValueCalls()[1].value, 1U);
  }
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

// Runs the test twice, without and with support for the models.
INSTANTIATE_TEST_SUITE_P(Models, KavexOrvEEPluginNewInstanceTest, testing::Bool());

TEST_F(KavexOrvEEPluginControllerTest, ASecondInstanceSharesTheLoggerAndLooksNothingUpAgain) {
  auto browser = load();
  auto& first = browser->newInstance();
  // Asking both instances for a method makes each of them get as far as needing the identifiers,
  // without which the single lookup below would prove little.
  ASSERT_TRUE(first.hasMethod("isParticipantRunning"));
  auto& second = browser->newInstance();
  ASSERT_TRUE(second.hasMethod("isParticipantRunning"));
  EXPECT_EQ(kavex::test::logFileNames().size(), 1U);
  const std::string text = logText();
  // The profile and the browser's version are logged for each instance, hence 2; the identifiers
  // are shared by the whole library, hence 1.
  EXPECT_EQ(kavex::test::occurrences(text, "START PRINT CLIENT PROFILE"), 2U);
  EXPECT_EQ(kavex::test::occurrences(text, "# NPP_New : Browser Version is : # 26 #"), 2U);
  EXPECT_EQ(kavex::test::occurrences(text, "# InitializeIdentifiers : called"), 1U);
  EXPECT_EQ(browser->identifierLookups("startParticipant"), 1U);
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

// Only the first instance looks for the product's folders: a second one, with the logger in place, creates
// none of them again (here they were taken away in between).
TEST_F(KavexOrvEEPluginControllerTest, ASecondInstanceCreatesNoFolder) {
  auto browser = load();
  ASSERT_EQ(browser->newInstance().newResult(), NPERR_NO_ERROR);
  const std::string product = platform::applicationSupportDirectory() + "/Kavex Palisto";
  // The removal has to succeed, or the folder's absence at the end would say nothing about the
  // second instance.
  ASSERT_FALSE(platform::removeItem(product));
  ASSERT_EQ(browser->newInstance().newResult(), NPERR_NO_ERROR);
  EXPECT_EQ(platform::itemKind(product), platform::ItemKind::None);
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

TEST_F(KavexOrvEEPluginControllerTest, StubsAndUnsupportedVariablesAnswerAsTheyMust) {
  auto browser = load();
  auto& instance = browser->newInstance();
  const NPPluginFuncs& table = browser->pluginFunctions();
  // Starts as the other stream type, so that the stub's answer is seen to be written.
  std::uint16_t streamType = NP_NORMAL;
  EXPECT_EQ(table.newstream(instance.npp(), nullptr, nullptr, 0, &streamType), NPERR_NO_ERROR);
  EXPECT_EQ(streamType, NP_ASFILEONLY);
  EXPECT_EQ(table.writeready(instance.npp(), nullptr), 0);
  // Five bytes are offered and none taken, in keeping with writeready's 0 and the file-only stream
  // type.
  EXPECT_EQ(table.write(instance.npp(), nullptr, 0, 5, nullptr), 0);
  EXPECT_EQ(table.event(instance.npp(), nullptr), 0);
  EXPECT_EQ(instance.setValue(NPNVWindowNPObject, nullptr), NPERR_GENERIC_ERROR);
  // An address that is certainly not null serves as a marker: a refused variable must leave the
  // caller's storage as it was.
  void* untouched = &streamType;
  EXPECT_EQ(instance.getValue(NPPVpluginNameString, &untouched), NPERR_GENERIC_ERROR);
  EXPECT_EQ(untouched, &streamType);

  // An instance without a page object hands over null, and its destruction still ends its bridge.
  auto* object = static_cast<NPObject*>(instance.npp()->pdata);
  // Detaching the object moves its reference from the instance to this test. NPP_Destroy can no
  // longer release it, so the release at the end is needed for the balance.
  instance.npp()->pdata = nullptr;
  // Starts as a real pointer, so the null below can only have been written by the plug-in.
  NPObject* answered = object;
  EXPECT_EQ(instance.getValue(NPPVpluginScriptableNPObject, &answered), NPERR_NO_ERROR);
  EXPECT_EQ(answered, nullptr);
  EXPECT_EQ(instance.destroy(), NPERR_NO_ERROR);
  EXPECT_EQ(kavex::test::occurrences(logText(), "going to release Scriptable object"), 0U);
  browser->objects().release(object);
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

TEST_F(KavexOrvEEPluginControllerTest, OnlyOldWebKitTakesTheObjectWithoutAReference) {
  // The number after the marker decides. 419.3 and 1 count as old WebKit and leave the count at 1;
  // 420.1 is new enough, and zero, a negative number, one too large to hold or a missing marker
  // are not taken for an old version. These hand over a reference of their own, giving 2.
  const struct {
    const char* agent;
    std::uint32_t referencesAfter;
  } cases[] = {
      {"Mozilla/5.0 AppleWebKit/419.3 (KHTML, like Gecko) Safari/419.3", 1},
      {"Mozilla/5.0 AppleWebKit/1 Safari", 1},
      {"Mozilla/5.0 AppleWebKit/420.1 (KHTML, like Gecko)", 2},
      {"Mozilla/5.0 AppleWebKit/0 (KHTML, like Gecko)", 2},
      {"Mozilla/5.0 AppleWebKit/-5 (KHTML, like Gecko)", 2},
      {"Mozilla/5.0 AppleWebKit/99999999999999999999", 2},
      {"Mozilla/5.0(AppleWebKit/419", 2},  // no blank before the marker
      {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/52.0", 2},
  };
  auto browser = load();
  auto& instance = browser->newInstance();
  auto* object = static_cast<NPObject*>(instance.npp()->pdata);
  for (const auto& c : cases) {
    // The agent changes while the instance lives, so the plug-in has to ask for it at each request
    // and may not keep the answer from NPP_New.
    browser->options().userAgent = c.agent;
    NPObject* answered = nullptr;
    ASSERT_EQ(instance.getValue(NPPVpluginScriptableNPObject, &answered), NPERR_NO_ERROR);
    EXPECT_EQ(answered, object);
    EXPECT_EQ(object->referenceCount, c.referencesAfter) << c.agent;
    // Gives back the reference handed over, so that each case starts again from the instance's
    // single one. After an old WebKit's case there is none to give back, and releasing would free
    // the object under the instance.
    if (object->referenceCount > 1) browser->objects().release(object);
  }
  // A browser that gives no agent at all is treated like a current one and receives its own
  // reference.
  browser->options().userAgent = std::nullopt;
  NPObject* answered = nullptr;
  ASSERT_EQ(instance.getValue(NPPVpluginScriptableNPObject, &answered), NPERR_NO_ERROR);
  EXPECT_EQ(object->referenceCount, 2U) << "no user agent";
  browser->objects().release(object);
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

TEST_F(KavexOrvEEPluginControllerTest, MethodsAreFoundByIdentifierAndCheckTheirArguments) {
  auto browser = load();
  auto& instance = browser->newInstance();
  for (const char* name : {"isParticipantRunning", "startParticipant", "getParticipantVersion",
                           "sendMessageToParticipant", "printEventEntryClientLog"}) {
    EXPECT_TRUE(instance.hasMethod(name)) << name;
  }
  EXPECT_FALSE(instance.hasMethod("getVersion"));
  EXPECT_FALSE(instance.invoke("getVersion").succeeded);

  // The methods that take a text want exactly one argument and it must be a string. Number and
  // type are both checked: a double fails although the count is 1. The logged count is what the
  // page passed, not what was wanted.
  const struct {
    const char* method;
    std::vector<ScriptValue> arguments;
    const char* indexName;
    unsigned count;
  } wrong[] = {
      {"startParticipant", {}, "ID_START_PARTICIPANT_METHOD", 0},
      {"startParticipant", {stringVariant("a"), stringVariant("b")}, "ID_START_PARTICIPANT_METHOD", 2},
      {"startParticipant", {kavex::test::doubleVariant(1)}, "ID_START_PARTICIPANT_METHOD", 1},
      {"sendMessageToParticipant", {intVariant(1)}, "ID_SEND_MSG_TO_PARTICIPANT_METHOD", 1},
      {"sendMessageToParticipant", {kavex::test::nullVariant()}, "ID_SEND_MSG_TO_PARTICIPANT_METHOD", 1},
      {"printEventEntryClientLog", {}, "ID_PRINT_EVENENTRY_CLIENT_LOG_METHOD", 0},
      {"printEventEntryClientLog",
       {kavex::test::objectVariant(browser->page().windowObject())},
       "ID_PRINT_EVENENTRY_CLIENT_LOG_METHOD",
       1},
  };
  for (const auto& c : wrong) EXPECT_FALSE(instance.invoke(c.method, c.arguments).succeeded) << c.method;

  // Methods without a text take whatever they are given.
  const auto running = instance.invoke("isParticipantRunning", {stringVariant("ignored")});
  EXPECT_TRUE(running.succeeded);
  // No participant runs here, so the answer is the number 0; the version below answers with the
  // text "0" instead.
  EXPECT_EQ(running.value.asInt(), 0);
  const auto version = instance.invoke("getParticipantVersion", {intVariant(3)});
  EXPECT_EQ(version.value.asString(), "0");
  // The percent signs must come out unchanged, which shows that the page's text is logged as data
  // and never used as a format.
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("hello 100% %d")}).value.asInt(), 1);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("")}).value.asInt(), 1);

  // The expected lines stand in the order of the calls above: the unknown name first, then each
  // refused call, then the accepted ones. A call moved above has to be moved here too.
  std::vector<std::string> expected = {error("# PluginHasMethod finished, not found func name : getVersion"),
                                       error("# PluginInvoke : Unknown method called")};
  for (const auto& c : wrong) {
    expected.push_back(error(std::string("# PluginInvoke : ") + c.indexName +
                             " wrong arguments : " + std::to_string(c.count)));
  }
  expected.push_back(info("# isParticipantRunning : finished, result : 0 "));
  expected.push_back(info("# GetNativeClientVersion : finished, result : 0"));
  expected.push_back(info("# WebClient log : hello 100% %d"));
  expected.push_back(info("# WebClient log : "));
  EXPECT_TRUE(appearInOrder(logText(), expected));
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
}

TEST_F(KavexOrvEEPluginControllerTest, PageTextsAreCopiedByLengthAndMadeValidUtf8) {
  auto browser = load();
  auto& instance = browser->newInstance();
  // The lead byte C3 needs a continuation byte but a blank follows, so it alone becomes U+FFFD,
  // while the complete four-byte character stays. The blank also ends the hex escape: a hex digit
  // directly after it would be read as part of the same escape.
  const std::string bad = "bad \xC3 byte, \xF0\x9F\x98\x80 kept";
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant(bad)}).value.asInt(), 1);
  // The length is given because the constructor would otherwise stop at the zero byte: 3 letters,
  // the zero and 4 letters make 8. The expected line names only the text before the zero.
  EXPECT_EQ(
      instance.invoke("printEventEntryClientLog", {stringVariant(std::string("cut\0here", 8))}).value.asInt(),
      1);
  EXPECT_TRUE(
      appearInOrder(logText(), {info("# WebClient log : bad \xEF\xBF\xBD byte, \xF0\x9F\x98\x80 kept"),
                                info("# WebClient log : cut")}));
  browser->shutdown();
}

TEST_F(KavexOrvEEPluginControllerTest, CallsAfterDestroyAndShutdownAnswerWithoutHarm) {
  auto browser = load();
  auto& instance = browser->newInstance();
  ASSERT_NE(instance.scriptableObject(), nullptr);  // the page holds the object across the destruction
  ASSERT_EQ(instance.destroyKeepingScriptableObject(), NPERR_NO_ERROR);
  // Sending needs the instance's bridge, which the destruction ended, so it answers 0. Logging
  // needs no instance and still answers 1.
  EXPECT_EQ(instance.invoke("sendMessageToParticipant", {stringVariant("late")}).value.asInt(), 0);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("late")}).value.asInt(), 1);
  browser->shutdown();
  // The page's line has to come after the end of NPP_Destroy, which shows that it was written by
  // the object that outlived its instance.
  EXPECT_TRUE(appearInOrder(logText(), {info("# NPP_Destroy : called"), info("# NPP_Destroy : finished"),
                                        info("# WebClient log : late"), info("# NP_Shutdown : finished")}));
}

// A script may keep the object past NP_Shutdown while the library stays mapped, and a browser may then
// initialize the same library again for a new page.
TEST_F(KavexOrvEEPluginControllerTest, AnObjectKeptPastShutdownAnswersAndTheLibraryInitializesAgain) {
  {
    auto browser = load();
    auto& instance = browser->newInstance();
    // The test's own reference keeps the object alive through shutdown, as a script's variable
    // would.
    ObjectRef kept = ObjectRef::retain(instance.scriptableObject());
    ASSERT_TRUE(kept);
    browser->shutdown();
    // Called on the object directly, because the instance it came from ended with the shutdown.
    EXPECT_EQ(
        TestInstance::invoke(kept.get(), "sendMessageToParticipant", {stringVariant("late")}).value.asInt(),
        0);
    EXPECT_EQ(TestInstance::invoke(kept.get(), "printEventEntryClientLog", {stringVariant("after shutdown")})
                  .value.asInt(),
              1);
    kept.reset();  // deallocated by the library after NP_Shutdown
    EXPECT_TRUE(browser->faults().empty()) << testing::PrintToString(browser->faults());
    // Checked only after the kept reference is gone, as it would otherwise count as one still
    // held.
    EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
  }
  // The first browser and its object are gone with the block above, so this one starts the library
  // again within the same process.
  auto browser = load();
  auto& instance = browser->newInstance();
  ASSERT_TRUE(instance.isLive());
  EXPECT_EQ(instance.invoke("isParticipantRunning").value.asInt(), 0);
  EXPECT_EQ(instance.invoke("printEventEntryClientLog", {stringVariant("again")}).value.asInt(), 1);
  browser->shutdown();
  EXPECT_TRUE(browser->balance().balanced()) << browser->balance();
  // The log directory is cleared once per test, so this one sequence spans both runs. The second
  // NP_Initialize is expected in the product's log, whereas in a first load that line goes to
  // standard error.
  EXPECT_TRUE(
      appearInOrder(logText(), {info("# NP_Shutdown : finished"), info("# WebClient log : after shutdown"),
                                info("# NP_Initialize : called"), info("# NPP_New : finished"),
                                info("# WebClient log : again"), info("# NP_Shutdown : finished")}));
}

}  // namespace
