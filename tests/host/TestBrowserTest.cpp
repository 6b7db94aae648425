// The test host against a tiny plug-in of its own: loading order, identifiers, object lifetimes, variant
// release, the page's window callback, and surviving a plug-in's misuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/host/TestBrowser.h"

namespace kavex::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr const char* kFixture = KAVEX_FIXTURE_PLUGIN;

// Text of the fixture's own call log. A result that is not a string reads as "", so a failed call
// shows as a mismatch wherever a trace is expected.
std::string traceOf(TestInstance& instance) {
  return instance.invoke("trace").value.asString().value_or("");
}

// Shuts down first because references the page still holds count as unbalanced until then. The
// browser object itself must outlive the call, as its balance is read afterwards.
void expectBalancedAfterShutdown(TestBrowser& browser) {
  browser.shutdown();
  EXPECT_TRUE(browser.balance().balanced()) << browser.balance();
}

// One row of the loading table: the options to load with, what NPP_New must answer, and the exact
// trace. The trace is compared only when newResult is NPERR_NO_ERROR, so a refused case leaves it
// empty.
struct LoadingCase {
  const char* name;
  BrowserOptions options;
  NPError newResult;
  const char* trace;
};

// The case's name alone, so the test list shows no bytes of the options.
void PrintTo(const LoadingCase& loadingCase, std::ostream* out) {
  *out << loadingCase.name;
}

class Loading : public testing::TestWithParam<LoadingCase> {};

// The three descriptions are read before any instance exists, so they must work even when NPP_New
// later refuses. The trace then proves the order, since it is compared as one string.
TEST_P(Loading, NameDescriptionAndMimeTypesComeBeforeInitializeThenTheInstance) {
  const LoadingCase& param = GetParam();
  auto browser = TestBrowser::load(kFixture, param.options);
  EXPECT_EQ(browser->pluginName(), "Fixture Plug-in");
  EXPECT_EQ(browser->pluginDescription(), "A plug-in for the test host's tests");
  EXPECT_EQ(browser->mimeDescription(), "application/x-kavexpalisto-eeplugin::Fixture");

  TestInstance& instance = browser->newInstance();
  EXPECT_EQ(instance.newResult(), param.newResult);
  if (param.newResult == NPERR_NO_ERROR) {
    EXPECT_EQ(traceOf(instance), param.trace);
  } else {
    // A refused instance never asks for its scriptable object, so scriptableObject() is null and
    // the call comes back failed without reaching the plug-in.
    EXPECT_FALSE(instance.isLive());
    EXPECT_FALSE(instance.invoke("trace").succeeded);  // no object to call
  }
  expectBalancedAfterShutdown(*browser);
}

// In each trace the first two numbers of NP_Initialize are the table's version and size. The
// arguments of NPP_New are the MIME type, the mode and then the default attributes in their order,
// so a change to the InstanceOptions defaults breaks these strings.
INSTANTIATE_TEST_SUITE_P(
    Tables, Loading,
    testing::Values(
        LoadingCase{"AsTheRealBrowser",
                    {},
                    NPERR_NO_ERROR,
                    "NP_GetValue(1) NP_GetValue(2) NP_GetMIMEDescription NP_Initialize(26,448,160) "
                    "NPP_New(application/x-kavexpalisto-eeplugin,1,type=application/x-kavexpalisto-eeplugin,"
                    "width=1,height=1) NPP_SetWindow"},
        LoadingCase{"WithGetEntryPointsAndAShorterTable",
                    [] {
                      BrowserOptions options;
                      // Version 14 and size 320 must come back as NP_Initialize(14,320,...) in the
                      // trace, which shows that the plug-in was handed these values and not the
                      // defaults 26 and 448.
                      options.version = 14;
                      options.size = 320;
                      options.callGetEntryPoints = true;
                      return options;
                    }(),
                    NPERR_NO_ERROR,
                    "NP_GetValue(1) NP_GetValue(2) NP_GetMIMEDescription NP_Initialize(14,320,160) "
                    "NP_GetEntryPoints "
                    "NPP_New(application/x-kavexpalisto-eeplugin,1,type=application/x-kavexpalisto-eeplugin,"
                    "width=1,height=1) NPP_SetWindow"},
        LoadingCase{"TooOldForScripting",
                    [] {
                      BrowserOptions options;
                      // One below the 14 that the previous case accepts. Loading and the
                      // descriptions still work; only NPP_New fails.
                      options.version = 13;
                      return options;
                    }(),
                    NPERR_GENERIC_ERROR, ""}),
    [](const testing::TestParamInfo<LoadingCase>& each) { return std::string(each.param.name); });

// The failed load must leave no current browser behind, or the good load after it would throw too.
// The refused second load must likewise leave current() pointing at the first.
TEST(TestBrowser, RefusesWhatCannotBeLoadedAndASecondBrowserAtOnce) {
  EXPECT_THROW(TestBrowser::load("/nonexistent/plugin.so"), std::runtime_error);
  auto browser = TestBrowser::load(kFixture);
  EXPECT_THROW(TestBrowser::load(kFixture), std::logic_error);
  EXPECT_EQ(TestBrowser::current(), browser.get());
}

// Identifiers are compared as plain pointers, so the same name or number must give the same value
// each time, whichever way it was asked for.
TEST(TestBrowser, IdentifiersAreInternedForTheProcessAndLookedUpOncePerName) {
  auto browser = TestBrowser::load(kFixture);
  const NPNetscapeFuncs& npn = browser->browserTable();
  const NPIdentifier echo = npn.getstringidentifier("echo");
  EXPECT_EQ(echo, TestBrowser::identifier("echo"));
  // A prefix of a known name is a different name, so a lookup that compared too few characters
  // would fail here.
  EXPECT_NE(echo, npn.getstringidentifier("ech"));
  EXPECT_TRUE(npn.identifierisstring(echo));
  const NPIdentifier seven = npn.getintidentifier(7);
  EXPECT_EQ(seven, npn.getintidentifier(7));
  EXPECT_FALSE(npn.identifierisstring(seven));
  EXPECT_EQ(npn.intfromidentifier(seven), 7);
  // An integer identifier has no text, so the answer is null and there is nothing to free.
  EXPECT_EQ(npn.utf8fromidentifier(seven), nullptr);
  NPUTF8* name = npn.utf8fromidentifier(echo);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "echo");
  // The text was allocated for the caller. Without this call outstanding() could not be 0 further
  // down.
  npn.memfree(name);
  // Checked before the first instance, while the plug-in has looked nothing up. Only the call
  // through the browser's table counts: TestBrowser::identifier("echo") above did not raise the
  // number to 2.
  EXPECT_EQ(browser->identifierLookups("echo"), 1u);

  // The plug-in looks its names up on its first object only, and its identifiers match the page's.
  TestInstance& first = browser->newInstance();
  TestInstance& second = browser->newInstance();
  // hasMethod is what makes each instance ask for its scriptable object, so the lookups counted
  // below happen here and not in newInstance.
  EXPECT_TRUE(first.hasMethod("echo"));
  EXPECT_TRUE(second.hasMethod("dropSelf"));
  EXPECT_EQ(browser->callCount(BrowserFunction::getstringidentifiers), 1u);
  // The page's own question about dropSelf goes to the process table directly and is not counted,
  // so the 1 is the plug-in's lookup alone.
  EXPECT_EQ(browser->identifierLookups("dropSelf"), 1u);

  // An unknown name: the plug-in asks for its text and gives it back.
  const std::size_t textsAsked = browser->callCount(BrowserFunction::utf8fromidentifier);
  EXPECT_FALSE(first.hasMethod("getVersion"));
  EXPECT_EQ(browser->callCount(BrowserFunction::utf8fromidentifier), textsAsked + 1);
  EXPECT_EQ(browser->memory().outstanding(), 0u);
  expectBalancedAfterShutdown(*browser);
}

TEST(TestBrowser, ResultsAreReadThenReleasedAndObjectsDieAtTheirLastReference) {
  auto browser = TestBrowser::load(kFixture);
  TestInstance& instance = browser->newInstance();

  // A string result lives in browser memory until the page has read it.
  const std::string text("h\xc3\xa9\0llo", 7);
  EXPECT_EQ(instance.invoke("echo", {stringVariant(text)}).value, stringVariant(text));
  EXPECT_EQ(instance.invoke("echo", {stringVariant("")}).value, stringVariant(""));
  // One allocation for each string result, the empty one included, makes 2. The arguments do not
  // count, as the test host keeps those in its own buffers.
  EXPECT_EQ(browser->memory().allocations(), 2u);
  EXPECT_EQ(browser->memory().outstanding(), 0u);
  for (const ScriptValue& value :
       {voidVariant(), nullVariant(), boolVariant(true), intVariant(-3), doubleVariant(2.5)})
    EXPECT_EQ(instance.invoke("echo", {value}).value, value);

  // An object result comes with a reference, which the release gives back; the page keeps its own copy.
  NPObject* self = instance.scriptableObject();
  {
    // The block bounds the life of `echoed`: its value holds a reference, which must be gone
    // before the count is checked again after keepSelf.
    const std::size_t releasesBefore = browser->objects().releases();
    const CallResult echoed = instance.invoke("echo", {objectVariant(self)});
    EXPECT_EQ(echoed.value.asObject(), self);
    EXPECT_EQ(self->referenceCount, 3u);  // the plug-in's, the page's, the one in the value read
    // The one release is that of the result variant, made inside invoke after the value was read.
    // The value's own reference is still held, hence the 3 above.
    EXPECT_EQ(browser->objects().releases(), releasesBefore + 1);
  }

  // A reference the plug-in keeps shows in the balance until it lets go.
  instance.invoke("keepSelf");
  EXPECT_FALSE(browser->balance().balanced());
  // Back to 2 when the block above ended, plus the one the plug-in has now kept.
  EXPECT_EQ(self->referenceCount, 3u);
  instance.invoke("dropSelf");

  instance.destroy();
  // `self` may point to freed memory from here on, so it is only passed to isLive and not
  // dereferenced.
  EXPECT_FALSE(browser->objects().isLive(self));
  EXPECT_EQ(browser->balance().objectsDeallocated, 1u);
  EXPECT_FALSE(instance.invoke("trace").succeeded);
  expectBalancedAfterShutdown(*browser);
}

TEST(TestBrowser, ThePageRecordsEachCallOfItsFunctionWithItsArguments) {
  auto browser = TestBrowser::load(kFixture);
  TestInstance& first = browser->newInstance();
  TestInstance& second = browser->newInstance();
  // The length is given so that the NUL after the closing brace, and what follows it, belong to
  // the text. A path that stopped at the NUL would deliver only the JSON part.
  const std::string text("{\"a\":\"\xe2\x82\xac\"}\0tail", 15);

  EXPECT_EQ(first.invoke("callPage", {stringVariant(text)}).value, intVariant(1));
  EXPECT_EQ(
      second.invoke("callPage", {intVariant(4), doubleVariant(0.5), boolVariant(false), nullVariant()}).value,
      intVariant(1));
  ASSERT_EQ(browser->page().receivedMessages().size(), 2u);
  EXPECT_EQ(browser->page().receivedMessages()[0].instance, first.npp());
  EXPECT_EQ(browser->page().receivedMessages()[1].instance, second.npp());
  // A lone string argument is recorded as its bare text; the call with four other arguments is
  // recorded as a typed list in parentheses.
  EXPECT_THAT(browser->page().receivedTexts(), ElementsAre(text, "(int 4, double 0.5, bool false, null)"));

  // No window object: the plug-in's call fails before the page; a missing or failing function.
  browser->page().setWindowAvailable(false);
  EXPECT_EQ(first.invoke("callPage", {stringVariant("a")}).value, intVariant(0));
  browser->page().setWindowAvailable(true);
  browser->page().setHandler(Page::Handler::missing);
  // The fixture answers 1 once it has reached the window and made its call, even if the page's
  // function is missing or fails. Only the unavailable window gives 0.
  EXPECT_EQ(first.invoke("callPage", {stringVariant("b")}).value, intVariant(1));
  browser->page().setHandler(Page::Handler::fails);
  EXPECT_EQ(first.invoke("callPage", {stringVariant("c")}).value, intVariant(1));
  // "a" never reached the page and "b" found no function, so neither is recorded. "c" is, because
  // a failing function still receives its arguments.
  EXPECT_THAT(browser->page().receivedTexts(), ElementsAre(text, testing::_, "c"));
  expectBalancedAfterShutdown(*browser);
}

TEST(TestBrowser, AsyncCallsRunOnThePageLoopAndNeverForADestroyedInstance) {
  auto browser = TestBrowser::load(kFixture);
  TestInstance& kept = browser->newInstance();
  TestInstance& destroyed = browser->newInstance();

  EXPECT_EQ(kept.invoke("callPageLater", {stringVariant("later")}).value, intVariant(1));
  EXPECT_EQ(destroyed.invoke("callPageLater", {stringVariant("never")}).value, intVariant(1));
  EXPECT_TRUE(browser->page().receivedMessages().empty());  // not inside the call
  // Destroyed while its call is still queued, which is the case under test.
  destroyed.destroy();
  EXPECT_TRUE(browser->page().waitForMessages(1));
  // waitForMessages returns as soon as "later" is in, so the loop runs on for a while to give a
  // wrongly delivered "never" the chance to show up.
  TestBrowser::runFor(std::chrono::milliseconds(50));
  EXPECT_THAT(browser->page().receivedTexts(), ElementsAre("later"));
  expectBalancedAfterShutdown(*browser);
}

TEST(TestBrowser, AScriptThatKeepsTheObjectPastDestroyCanStillCallIt) {
  auto browser = TestBrowser::load(kFixture);
  TestInstance& instance = browser->newInstance();
  // Asked for while the instance is live: scriptableObject() does not ask a dead one, and there
  // would be nothing to keep.
  NPObject* object = instance.scriptableObject();
  instance.destroyKeepingScriptableObject();
  ASSERT_TRUE(browser->objects().isLive(object));

  // The fixture reaches for the page with its dead instance: the browser refuses and notes it.
  EXPECT_EQ(instance.invoke("callPage", {stringVariant("late")}).value, intVariant(0));
  EXPECT_TRUE(browser->page().receivedMessages().empty());
  EXPECT_THAT(browser->faults(), ElementsAre(HasSubstr("getvalue for an instance that is not live")));
  browser->shutdown();
  // Shutdown drops the page's kept reference, which was the last one, so the object dies here and
  // not at NPP_Destroy.
  EXPECT_FALSE(browser->objects().isLive(object));
  EXPECT_EQ(browser->balance().objectsDeallocated, 1u);
}

TEST(TestBrowser, SurvivesAndRecordsAPluginsMisuse) {
  auto browser = TestBrowser::load(kFixture);
  const NPNetscapeFuncs& npn = browser->browserTable();
  TestInstance& instance = browser->newInstance();
  NPObject* window = browser->page().windowObject();

  NPObject stranger{};
  // The browser must leave an object it does not know untouched: retain hands the pointer back,
  // and the count stays 0 after both calls.
  npn.releaseobject(&stranger);
  EXPECT_EQ(npn.retainobject(&stranger), &stranger);
  EXPECT_EQ(stranger.referenceCount, 0u);
  int notBrowserMemory = 0;
  npn.memfree(&notBrowserMemory);
  npn.releaseobject(window);  // the page's own reference
  EXPECT_FALSE(npn.identifierisstring(&notBrowserMemory));
  // Left uninitialized on purpose of the check below: a failed invoke must still set the result to
  // void, so that a caller can release it.
  NPVariant result;
  EXPECT_FALSE(npn.invoke(nullptr, window, TestBrowser::identifier(Page::kHandlerName), nullptr, 0, &result));
  EXPECT_EQ(result.type, NPVariantType_Void);
  // Taken before destroy. The pointer stays valid afterwards because the NPP is a member of the
  // TestInstance; only its live mark is withdrawn.
  NPP gone = instance.npp();
  instance.destroy();
  NPObject* none = nullptr;
  EXPECT_EQ(npn.getvalue(gone, NPNVWindowNPObject, &none), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(npn.geturl(gone, "about:blank", nullptr), NPERR_GENERIC_ERROR);
  // A refused geturl is still counted as a call.
  EXPECT_EQ(browser->callCount(BrowserFunction::geturl), 1u);

  EXPECT_TRUE(browser->page().receivedMessages().empty());
  // The plug-in's release of the window was refused, so the page's own reference is intact.
  EXPECT_EQ(window->referenceCount, 1u);
  // Faults are listed in call order, one for each of six misuses. The invoke without an instance
  // and the geturl on a dead one merely fail and add no entry.
  EXPECT_THAT(browser->faults(),
              ElementsAre(HasSubstr("releaseobject of an object the browser does not know"),
                          HasSubstr("retainobject of an object the browser does not know"),
                          HasSubstr("memfree of memory that is not the browser's"),
                          HasSubstr("releaseobject of the page's own reference"),
                          HasSubstr("identifierisstring of an identifier the browser never gave"),
                          HasSubstr("getvalue for an instance that is not live")));
}

}  // namespace
}  // namespace kavex::test
