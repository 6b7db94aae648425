// The page origins the plug-in and the host serve: which page origins and page addresses a list of match
// patterns takes, and which list holds when the administrator's files, the install's file, both or neither
// exist, read as each browser reads them, and what an administrator's file that cannot be taken does. Real
// files in the temporary home stand for the machine's places.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PimServices/PimAllowedOrigins.h"
#include "Platform/FileSystem.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using nlohmann::json;
using platform::ExtensionBrowser;
using Patterns = std::vector<std::string>;

constexpr const char* kId = "extension-id";

TEST(PimAllowedOriginsTest, APatternTakesTheOriginsABrowserWouldMatch) {
  struct Case {
    const char* pattern;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://events.example.com/*", "https://events.example.com", true},
      {"https://events.example.com/join/*", "https://events.example.com", true},  // the path is the browser's
      {"https://events.example.com/*", "https://events.example.com:8443", true},  // no port: any
      {"https://events.example.com/*", "http://events.example.com", false},
      {"https://events.example.com/*", "https://example.com", false},
      {"https://events.example.com/*", "https://events.example.com.evil.test", false},
      {"https://Events.Example.COM/*", "https://events.example.com", true},
      {"https://events.example.com:8443/*", "https://events.example.com:8443", true},
      {"https://events.example.com:8443/*", "https://events.example.com", false},
      {"https://events.example.com:443/*", "https://events.example.com", true},
      {"https://*.example.com/*", "https://events.example.com", true},
      {"https://*.example.com/*", "https://example.com", true},
      {"https://*.example.com/*", "https://badexample.com", false},
      {"*://events.example.com/*", "http://events.example.com", true},
      {"*://events.example.com/*", "ftp://events.example.com", false},
      {"http://127.0.0.1/*", "http://127.0.0.1:41234", true},
      {"http://127.0.0.1/*", "http://localhost:41234", false},
      {"https://*/*", "https://anything.example", true},
      // Not patterns: no path, a wildcard inside a name, another scheme, the "all pages" word.
      {"https://events.example.com", "https://events.example.com", false},
      {"https://ev*.example.com/*", "https://events.example.com", false},
      {"https://events example.com/*", "https://events example.com", false},
      {"file:///*", "file://", false},
      {"<all_urls>", "https://events.example.com", false},
      // Not origins: a path, user information, nothing.
      {"https://events.example.com/*", "https://events.example.com/", false},
      {"https://events.example.com/*", "https://user@events.example.com", false},
      {"https://*/*", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PimAllowedOrigins::allows({c.pattern}, c.origin), c.allowed) << c.pattern << " " << c.origin;
  }
  EXPECT_FALSE(PimAllowedOrigins::allows({}, "https://events.example.com"));
  EXPECT_TRUE(PimAllowedOrigins::allows({"https://a.test/*", "https://events.example.com/*"},
                                        "https://events.example.com"));
}

// A page's address as the plug-in gets it from the browser: its location, or its document origin.
TEST(PimAllowedOriginsTest, APageIsJudgedByTheOriginOfItsAddressAndAFilePageByItsPath) {
  const std::vector<std::string> patterns = {"https://events.example.com/*", "http://*.example.org:8080/*",
                                             "file:///opt/event pages/*", "file:///srv/one.html"};
  struct Case {
    const char* address;
    bool allowed;
    const char* origin;  // as a log line shows it
  };
  const Case cases[] = {
      {"https://events.example.com", true, "https://events.example.com"},
      {"https://events.example.com/join/?id=7#top", true, "https://events.example.com"},
      {"https://EVENTS.example.com:443/", true, "https://events.example.com"},
      {"https://user:secret@events.example.com/", true, "https://events.example.com"},
      {"https://events.example.com@evil.test/", false, "https://evil.test"},
      {"https://events.example.com.evil.test/", false, "https://events.example.com.evil.test"},
      {"https://events.example.com:8443/", true, "https://events.example.com:8443"},  // no port: any
      {"http://events.example.com/", false, "http://events.example.com"},
      {"http://a.example.org:8080/x", true, "http://a.example.org:8080"},
      {"http://a.example.org/x", false, "http://a.example.org"},
      // A file: page by its path, decoded, only where a file: pattern names it.
      {"file:///opt/event%20pages/index.html?scripted=1", true, "file:///opt/event pages/index.html"},
      {"file:///opt/event pages/sub/page.html", true, "file:///opt/event pages/sub/page.html"},
      {"file:///opt/event%20pages/../secret.html", false, "file:///opt/event%20pages/../secret.html"},
      {"file:///opt/event%20pages/%2e%2e/secret.html", false, "file:///opt/event%20pages/%2e%2e/secret.html"},
      {"file:///opt/event%20pages/a%00.html", false, "file:///opt/event%20pages/a%00.html"},
      {"file:///opt/other/index.html", false, "file:///opt/other/index.html"},
      {"file:///srv/one.html", true, "file:///srv/one.html"},
      {"file:///srv/one.html.old", false, "file:///srv/one.html.old"},
      {"file://host/opt/event%20pages/index.html", false, "file://host/opt/event%20pages/index.html"},
      {"file://", false, "file://"},
      // Other schemes: none, whatever follows them.
      {"blob:https://events.example.com/4f1c", false, "blob:"},
      {"data:text/html,<embed>", false, "data:"},
      {"about:blank", false, "about:"},
      {"javascript:https://events.example.com/", false, "javascript:"},
      {"null", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PimAllowedOrigins::allowsPage(patterns, c.address), c.allowed) << c.address;
    EXPECT_EQ(PimAllowedOrigins::originOf(c.address), c.origin) << c.address;
  }
  // A file: pattern allows no http page, and the page origin the host is given never a file: page.
  EXPECT_FALSE(PimAllowedOrigins::allowsPage({"file:///*"}, "https://events.example.com/"));
  EXPECT_FALSE(PimAllowedOrigins::allowsPage({"*://*/*"}, "file:///opt/index.html"));
  EXPECT_TRUE(PimAllowedOrigins::allowsPage({"file:///*"}, "file:///opt/index.html"));
}

class PimAllowedOriginsPlacesTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = kavex::test::makeScratchDirectory("origins"); }

  std::string file(const std::string& name, const json& contents) const {
    std::string path = folder_ + "/" + name;
    kavex::test::writeFile(path, contents.dump());
    return path;
  }
  std::string install(const json& origins) const { return file("install.json", {{"origins", origins}}); }
  std::string missing() const { return folder_ + "/missing.json"; }

  static json chromiumPolicy(const json& settings) {
    return {{"3rdparty", {{"extensions", {{kId, settings}}}}}};
  }
  static json firefoxPolicy(const json& settings) {
    return {{"policies", {{"3rdparty", {{"Extensions", {{kId, settings}}}}}}}};
  }
  static json manifest(const json& data) {
    return {{"name", kId}, {"description", "d"}, {"type", "storage"}, {"data", data}};
  }

  std::string folder_;
};

TEST_F(PimAllowedOriginsPlacesTest, ChromiumTakesTheLastPolicyFileThatSetsTheOrigins) {
  const std::string first = file("10-first.json", chromiumPolicy({{"origins", {"https://first.test/*"}}}));
  const std::string second = file("20-second.json", chromiumPolicy({{"origins", {"https://second.test/*"}}}));
  const std::string other = file("30-other.json", chromiumPolicy({{"somethingElse", true}}));
  // Written with comments and a comma after a last item, as Chromium reads them too.
  const std::string commented = folder_ + "/50-commented.json";
  kavex::test::writeFile(commented,
                         "// the events site\n{\"3rdparty\": {\"extensions\": {\"" + std::string(kId) +
                             "\": {\"origins\": [\"https://third.test/*\", 7, /* not text */],}, }}}");
  const std::string installFile = install({"https://installed.test/*"});

  auto allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {{first, second, other}, {}},
                                               installFile);
  EXPECT_EQ(allowed.patterns, Patterns{"https://second.test/*"});
  EXPECT_STREQ(allowed.source, "from the administrator");
  EXPECT_EQ(allowed.unusableFile, std::nullopt);
  allowed =
      PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {{first, commented}, {}}, installFile);
  EXPECT_EQ(allowed.patterns, Patterns{"https://third.test/*"});  // what is not text is left out

  // No list for this extension, or a file listed that has gone since: the install's list.
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{file("policy.json", chromiumPolicy({{"other", 1}}))}, {missing()}}) {
    allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {files, {}}, installFile);
    EXPECT_EQ(allowed.patterns, Patterns{"https://installed.test/*"}) << files.front();
    EXPECT_STREQ(allowed.source, "from the install");
  }
  const std::string foreign =
      file("foreign.json",
           {{"3rdparty", {{"extensions", {{"another-id", {{"origins", {"https://x.test/*"}}}}}}}}});
  EXPECT_STREQ(
      PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {{foreign}, {}}, installFile).source,
      "from the install");

  // The administrator's empty list allows nothing; no list anywhere allows nothing.
  allowed = PimAllowedOrigins::fromPlaces(
      ExtensionBrowser::chromium, kId,
      {{file("empty.json", chromiumPolicy({{"origins", json::array()}}))}, {}}, installFile);
  EXPECT_EQ(allowed.patterns, Patterns{});
  EXPECT_STREQ(allowed.source, "from the administrator");
  allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {}, missing());
  EXPECT_EQ(allowed.patterns, Patterns{});
  EXPECT_STREQ(allowed.source, "none set");
}

TEST_F(PimAllowedOriginsPlacesTest, FirefoxTakesItsPolicyWholeElseTheFirstValidManifest) {
  const std::string installFile = install({"https://installed.test/*"});
  const std::string user = file("user.json", manifest({{"origins", {"https://user.test/*"}}}));
  const std::string system = file("system.json", manifest({{"origins", {"https://system.test/*"}}}));
  const std::string policy = file("policies.json", firefoxPolicy({{"origins", {"https://policy.test/*"}}}));

  auto allowed =
      PimAllowedOrigins::fromPlaces(ExtensionBrowser::firefox, kId, {{policy}, {user, system}}, installFile);
  EXPECT_EQ(allowed.patterns, Patterns{"https://policy.test/*"});
  allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::firefox, kId, {{}, {user, system}}, installFile);
  EXPECT_EQ(allowed.patterns, Patterns{"https://user.test/*"});

  // The policy's part for the extension counts whole: without origins in it, the install's list holds and
  // no manifest is read.
  const std::string policyWithout = file("without.json", firefoxPolicy({{"other", true}}));
  allowed =
      PimAllowedOrigins::fromPlaces(ExtensionBrowser::firefox, kId, {{policyWithout}, {user}}, installFile);
  EXPECT_EQ(allowed.patterns, Patterns{"https://installed.test/*"});
}

// An administrator's file that is there but cannot be taken allows nothing, whatever the other files and
// the install's list would allow, and says which file and why; each browser's files alike.
TEST_F(PimAllowedOriginsPlacesTest, AnAdministratorsFileThatCannotBeTakenAllowsNothing) {
  const std::string installFile = install({"https://installed.test/*"});
  const std::string goodChromium =
      file("10-good.json", chromiumPolicy({{"origins", {"https://good.test/*"}}}));
  const std::string goodManifest = file("system.json", manifest({{"origins", {"https://good.test/*"}}}));
  const std::string fifo = folder_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string tooLarge =
      chromiumPolicy({{"origins", {"https://x.test/*"}}}).dump() + std::string(std::size_t{1} << 20, ' ');
  json wrongName = manifest({{"origins", {"https://x.test/*"}}});
  wrongName["name"] = "another-id";
  json wrongType = manifest({{"origins", {"https://x.test/*"}}});
  wrongType["type"] = "stdio";
  json noDescription = manifest({{"origins", {"https://x.test/*"}}});
  noDescription.erase("description");
  json nameNotText = manifest({{"origins", {"https://x.test/*"}}});
  nameNotText["name"] = 5;

  enum class Place { chromiumPolicy, firefoxPolicy, firefoxManifest };
  struct Case {
    Place place;
    std::string contents;  // empty: the FIFO, which cannot be read as a file
    const char* why;
  };
  const Case cases[] = {
      {Place::chromiumPolicy, "{\"3rdparty\": {", "is not JSON"},
      {Place::chromiumPolicy, tooLarge, "File too large"},
      {Place::chromiumPolicy, "[]", "is not a JSON object"},
      {Place::chromiumPolicy, "", "not a file"},
      {Place::chromiumPolicy, chromiumPolicy({{"origins", "https://x.test/*"}}).dump(), "is not a list"},
      {Place::chromiumPolicy, chromiumPolicy("https://x.test/*").dump(), "holds no object"},
      {Place::chromiumPolicy, json{{"3rdparty", 5}}.dump(), "holds no object"},
      {Place::firefoxPolicy, "{\"policies\": ", "is not JSON"},
      {Place::firefoxPolicy, tooLarge, "File too large"},
      {Place::firefoxPolicy, "", "not a file"},
      {Place::firefoxPolicy, firefoxPolicy({{"origins", {{"a", 1}}}}).dump(), "is not a list"},
      {Place::firefoxPolicy, firefoxPolicy(7).dump(), "holds no object"},
      {Place::firefoxManifest, "name: origins", "is not JSON"},
      {Place::firefoxManifest, "", "not a file"},
      {Place::firefoxManifest, wrongName.dump(), "is not the managed-storage manifest"},
      {Place::firefoxManifest, wrongType.dump(), "is not the managed-storage manifest"},
      {Place::firefoxManifest, noDescription.dump(), "is not the managed-storage manifest"},
      {Place::firefoxManifest, nameNotText.dump(), "is not the managed-storage manifest"},
      {Place::firefoxManifest, manifest(json::array()).dump(), "is not the managed-storage manifest"},
      {Place::firefoxManifest, manifest({{"origins", true}}).dump(), "is not a list"},
  };
  for (const Case& c : cases) {
    std::string bad = fifo;
    if (!c.contents.empty()) {
      bad = folder_ + "/20-bad.json";
      kavex::test::writeFile(bad, c.contents);
    }
    PimAllowedOrigins::Allowed allowed{};
    switch (c.place) {
      case Place::chromiumPolicy:  // between two files that would allow
        allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId,
                                                {{goodChromium, bad, goodChromium}, {}}, installFile);
        break;
      case Place::firefoxPolicy:  // before a manifest that would allow
        allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::firefox, kId, {{bad}, {goodManifest}},
                                                installFile);
        break;
      case Place::firefoxManifest:  // the user's, before the system's that would allow
        allowed = PimAllowedOrigins::fromPlaces(ExtensionBrowser::firefox, kId, {{}, {bad, goodManifest}},
                                                installFile);
        break;
    }
    const std::string shown = c.contents.substr(0, 60);
    EXPECT_EQ(allowed.patterns, Patterns{}) << shown;
    EXPECT_STREQ(allowed.source, "from the administrator") << shown;
    ASSERT_TRUE(allowed.unusableFile) << shown;
    EXPECT_NE(allowed.unusableFile->find("\"" + bad + "\""), std::string::npos) << *allowed.unusableFile;
    EXPECT_NE(allowed.unusableFile->find(c.why), std::string::npos) << *allowed.unusableFile;
  }

  // Unreadable for this user; root reads every file, so only another user sees this case.
  const std::string locked = file("30-locked.json", chromiumPolicy({{"origins", {"https://x.test/*"}}}));
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  if (geteuid() != 0) {
    const PimAllowedOrigins::Allowed allowed =
        PimAllowedOrigins::fromPlaces(ExtensionBrowser::chromium, kId, {{locked}, {}}, installFile);
    EXPECT_EQ(allowed.patterns, Patterns{});
    ASSERT_TRUE(allowed.unusableFile);
    EXPECT_NE(allowed.unusableFile->find("Permission denied"), std::string::npos) << *allowed.unusableFile;
  }
}

}  // namespace
