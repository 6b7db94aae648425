// Which pages the plug-in serves, in our test browser, which gives each instance its page's document origin:
// a page of an origin that the list allows gets the object, any other page no instance at all (no object,
// no bridge, no slot taken from a served page) and one Error line; the administrator's list (here the
// user's Firefox managed-storage file) wins over the built bundle's own, and a change counts for the next
// instance. Where the browser gives no document origin, the window's location is read: the real browser
// shows that (tests/RealBrowser/KavexBrowserOriginsTest).

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/AdministratorsOrigins.h"
#include "tests/BrowserPlugin/ParticipantTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::appearInOrder;
using kavex::test::error;
using kavex::test::FakeParticipant;
using kavex::test::info;
using kavex::test::intVariant;
using kavex::test::logText;
using kavex::test::occurrences;
using kavex::test::TestInstance;

class KavexOrvEEPluginOriginsTest : public kavex::test::PluginBrowserTest {
 protected:
  // The instance of a page whose document origin is `origin` (none: the browser gives none).
  TestInstance& pageOf(const std::optional<std::string>& origin) {
    browser_->options().documentOrigin = origin;
    return browser_->newInstance();
  }
  static bool served(TestInstance& page) {
    if (page.newResult() != NPERR_NO_ERROR) return false;
    const kavex::test::CallResult running = page.invoke("isParticipantRunning");
    return running.succeeded && running.value == intVariant(0);
  }
  static void administrator(const nlohmann::json& origins) {
    kavex::test::writeAdministratorsOrigins(KAVEX_EXTENSION_GECKO_ID, origins);
  }
  static std::string administratorsFile() {
    return kavex::test::administratorsFile(KAVEX_EXTENSION_GECKO_ID);
  }
  void TearDown() override {
    platform::removeItem(kavex::test::TemporaryHome::path() + "/.mozilla");
    PluginBrowserTest::TearDown();
  }
};

// The built bundle's list is the developer's: http://127.0.0.1/*, http://localhost/* and the demo folder.
TEST_F(KavexOrvEEPluginOriginsTest, OnlyAPageOfAnAllowedOriginGetsAnInstance) {
  struct Case {
    std::optional<std::string> origin;
    bool served;
    const char* shown;  // the origin in the refusal line
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", true, ""},
      {"http://LOCALHOST", true, ""},
      {"http://127.0.0.1:80", true, ""},
      {"https://127.0.0.1", false, "https://127.0.0.1"},
      {"http://127.0.0.2:8000", false, "http://127.0.0.2:8000"},
      {"http://127.0.0.1.evil.test", false, "http://127.0.0.1.evil.test"},
      {"http://user@evil.test", false, "http://evil.test"},
      {"null", false, ""},  // a sandboxed or data: page
      // A file: origin sends the plug-in to the window's location for the path, which this page lacks.
      {"file://", false, "(null)"},
      {std::nullopt, false, "(null)"},
      {"http://evil.test\n2027-01-01 00:00:00.000 INFO  forged", false,
       "http://evil.test^0A2027-01-01 00:00:00.000 INFO  forged"},
  };
  loadPlugin();
  for (const Case& c : cases) {
    const std::string shown = c.origin.value_or("(none)");
    TestInstance& page = pageOf(c.origin);
    EXPECT_EQ(served(page), c.served) << shown;
    if (c.served) {
      EXPECT_NE(page.npp()->pdata, nullptr) << shown;
      continue;
    }
    EXPECT_EQ(page.newResult(), NPERR_GENERIC_ERROR) << shown;
    EXPECT_EQ(page.npp()->pdata, nullptr) << shown;
    EXPECT_FALSE(page.hasMethod("startParticipant")) << shown;
    EXPECT_TRUE(appearInOrder(
        logText(),
        {info("# NPP_New : allowed page origins (from the install) : # http://127.0.0.1/* "
              "http://localhost/* file://" KAVEX_SOURCE_DIR "/demo/* #"),
         error("# NPP_New : refused, page origin not allowed : # " + std::string(c.shown) + " #")}))
        << shown;
  }
  EXPECT_EQ(occurrences(logText(), "# NPP_New : refused"), 8u);
  EXPECT_EQ(occurrences(logText(), "# NPP_New : finished"), 3u);
  EXPECT_TRUE(appearInOrder(logText(), {info("# NPP_New : Page Origin : # http://127.0.0.1:8000 #"),
                                        info("# NPP_New : Page Origin : # http://localhost #")}));
}

// A refused page takes nothing over from a served one: the participant's messages still reach the served
// instance, and the refused one never starts anything.
TEST_F(KavexOrvEEPluginOriginsTest, ARefusedPageTakesNoSlotOfAServedOne) {
  loadPlugin();
  FakeParticipant participant;
  TestInstance& allowed = pageOf("http://localhost:8000");
  ASSERT_TRUE(served(allowed));
  TestInstance& refused = pageOf("http://evil.test");
  ASSERT_EQ(refused.newResult(), NPERR_GENERIC_ERROR);
  kavex::test::settleBus();
  ASSERT_TRUE(participant.send("for the served page"));
  ASSERT_TRUE(browser_->page().waitForMessages(1));
  EXPECT_EQ(browser_->page().receivedMessages().front().instance, allowed.npp());
  EXPECT_EQ(browser_->page().receivedTexts(), std::vector<std::string>{"for the served page"});
  EXPECT_EQ(logText().find("START PARTICIPANT"), std::string::npos);
}

// The administrator's list wins over the install's, is read for every instance, and a file of theirs that
// cannot be taken allows nothing.
TEST_F(KavexOrvEEPluginOriginsTest, TheAdministratorsListWinsAndAChangeCountsForTheNextPage) {
  loadPlugin();
  administrator({"https://*.example.org/*"});
  EXPECT_TRUE(served(pageOf("https://events.example.org")));
  EXPECT_FALSE(served(pageOf("http://127.0.0.1:8000")));  // the install's list no longer counts
  administrator({"http://127.0.0.1/*"});
  EXPECT_TRUE(served(pageOf("http://127.0.0.1:8000")));
  EXPECT_FALSE(served(pageOf("https://events.example.org")));
  kavex::test::writeFile(administratorsFile(), "{\"name\": ");
  EXPECT_FALSE(served(pageOf("http://127.0.0.1:8000")));
  platform::removeItem(administratorsFile());
  EXPECT_TRUE(served(pageOf("http://127.0.0.1:8000")));
  EXPECT_TRUE(appearInOrder(
      logText(),
      {info("# NPP_New : allowed page origins (from the administrator) : # https://*.example.org/* #"),
       info("# NPP_New : Page Origin : # https://events.example.org #"),
       error("# NPP_New : refused, page origin not allowed : # http://127.0.0.1:8000 #"),
       info("# NPP_New : allowed page origins (from the administrator) : # http://127.0.0.1/* #"),
       error("# NPP_New : an administrator's file cannot be taken, so no page origin is allowed : \"" +
             administratorsFile() + "\" is not JSON"),
       info("# NPP_New : allowed page origins (from the administrator) : #  #"),
       "# NPP_New : allowed page origins (from the install) : # http://127.0.0.1/* "}));
}

}  // namespace
