// The per-user install of the extension's host: it writes the three host manifests naming the installed
// host, builds the extension for each browser with the install's origins (the host gets the same list),
// leaves a manifest of someone else alone, and its uninstall removes exactly what it wrote and the folders
// it made for it. The manifests are JSON whatever the home folder is called, and a home that no manifest can
// name stops the install. The plug-in's install is tried in the same homes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "Platform/FileSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryHome.h"

namespace {

using namespace std::chrono_literals;
using kavex::test::ChildProcess;
using kavex::test::readFile;
using kavex::test::TemporaryHome;

constexpr const char* kScript = KAVEX_SOURCE_DIR "/scripts/install-extension.sh";
constexpr const char* kPluginScript = KAVEX_SOURCE_DIR "/scripts/install-plugin.sh";
constexpr const char* kManifest = "com.kavex.palisto.eventry.json";

int install(const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"bash", kScript};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(KAVEX_BUILD_DIR);
  ChildProcess script(arguments);
  return script.waitForExit(60s).value_or(-1);
}

std::string home(const std::string& path) {
  return TemporaryHome::path() + "/" + path;
}

struct Outcome {
  int status;
  std::string errors;
};

// One of the install scripts, run with `homeFolder` as HOME.
Outcome runIn(const std::string& homeFolder, const char* script, const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"env", "HOME=" + homeFolder, "bash", script};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(KAVEX_BUILD_DIR);
  ChildProcess child(arguments);
  const int status = child.waitForExit(60s).value_or(-1);
  return {status, child.errorOutput()};
}

// Every folder and file below `root`, as paths relative to it; links are not followed.
std::set<std::string> tree(const std::string& root, const std::string& below = "") {
  std::set<std::string> entries;
  for (const std::string& name :
       platform::contentsOfDirectory(root + below).value_or(std::vector<std::string>{})) {
    std::string relative = below;
    relative.append("/").append(name);
    entries.insert(relative);
    if (!platform::isRegularFile(root + relative)) entries.merge(tree(root, relative));
  }
  return entries;
}

TEST(InstallExtensionTest, InstallsForTheUserAndUninstallsExactlyThat) {
  const std::string executable =
      home(".local/lib/KavexPalisto/KavexPalistoEEHost.app/Contents/MacOS/KavexPalistoEEHost");
  ASSERT_EQ(install({"--origin", "https://events.example.com/*"}), 0);
  for (const char* manifest : {".config/chromium/NativeMessagingHosts/com.kavex.palisto.eventry.json",
                               ".config/google-chrome/NativeMessagingHosts/com.kavex.palisto.eventry.json"}) {
    const auto json = nlohmann::json::parse(readFile(home(manifest)));
    EXPECT_EQ(json["path"], executable);
    EXPECT_EQ(json["allowed_origins"],
              nlohmann::json({"chrome-extension://" KAVEX_EXTENSION_CHROMIUM_ID "/"}));
  }
  const auto firefox =
      nlohmann::json::parse(readFile(home(".mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json")));
  EXPECT_EQ(firefox["allowed_extensions"], nlohmann::json({KAVEX_EXTENSION_GECKO_ID}));
  EXPECT_EQ(platform::itemKind(executable), platform::ItemKind::Other);
  EXPECT_NE(readFile(home(".local/lib/KavexPalisto/extension/chromium/settings.js"))
                .find(R"("origins": ["https://events.example.com/*"])"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(readFile(
                home(".local/lib/KavexPalisto/KavexPalistoEEHost.app/Contents/Resources/origins.json"))),
            nlohmann::json({{"origins", {"https://events.example.com/*"}}}));
  EXPECT_EQ(platform::itemKind(home(".local/lib/KavexPalisto/extension/firefox.xpi")),
            platform::ItemKind::Other);

  // Someone else's manifest under our name stops the install and survives the uninstall.
  kavex::test::writeFile(home(".config/google-chrome/NativeMessagingHosts/com.kavex.palisto.eventry.json"),
                         R"({"path": "/opt/other/host"})");
  EXPECT_EQ(install({}), 1);
  ASSERT_EQ(install({"--uninstall"}), 0);
  EXPECT_EQ(platform::itemKind(home(".config/chromium/NativeMessagingHosts/com.kavex.palisto.eventry.json")),
            platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind(home(".mozilla/native-messaging-hosts/com.kavex.palisto.eventry.json")),
            platform::ItemKind::None);
  EXPECT_EQ(platform::itemKind(home(".local/lib/KavexPalisto")), platform::ItemKind::None);
  EXPECT_EQ(readFile(home(".config/google-chrome/NativeMessagingHosts/com.kavex.palisto.eventry.json")),
            R"({"path": "/opt/other/host"})");
}

// A home whose name holds a quote, a backslash and a blank: every manifest is JSON naming the host as it is,
// the plug-in's link leads to its bundle, and the two uninstalls take along the folders the installs made,
// leaving one that was there before and one that holds someone else's file.
TEST(InstallExtensionTest, AnyHomeFolderNameGivesJsonAndTheUninstallsTakeTheirFoldersAlong) {
  const std::string odd = kavex::test::makeScratchDirectory("homes") + R"(/a "quoted" \ home)";
  ASSERT_FALSE(platform::createDirectory(odd + "/.mozilla", true));
  const std::string hostFolder = odd + "/.local/lib/KavexPalisto/KavexPalistoEEHost.app";
  ASSERT_EQ(runIn(odd, kScript, {}).status, 0);
  for (const std::string folder :
       {"/.config/chromium/NativeMessagingHosts/", "/.config/google-chrome/NativeMessagingHosts/",
        "/.mozilla/native-messaging-hosts/"}) {
    const auto json = nlohmann::json::parse(readFile(odd + folder + kManifest), nullptr, false);
    ASSERT_TRUE(json.is_object()) << readFile(odd + folder + kManifest);
    EXPECT_EQ(json["path"], hostFolder + "/Contents/MacOS/KavexPalistoEEHost");
  }
  ASSERT_EQ(runIn(odd, kPluginScript, {}).status, 0);
  char target[4096] = {};
  ASSERT_GT(
      ::readlink((odd + "/.mozilla/plugins/KavexPalistoEEPlugin.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(
      std::string(target),
      odd +
          "/.local/lib/Internet Plug-Ins/KavexPalistoEEPlugin.plugin/Contents/MacOS/KavexPalistoEEPlugin.so");
  EXPECT_EQ(runIn(odd, kScript, {}).status, 0) << "a second install finds its own manifests";

  kavex::test::writeFile(odd + "/.config/google-chrome/Preferences", "{}");
  ASSERT_EQ(runIn(odd, kScript, {"--uninstall"}).status, 0);
  ASSERT_EQ(runIn(odd, kPluginScript, {"--uninstall"}).status, 0);
  EXPECT_EQ(tree(odd), (std::set<std::string>{"/.mozilla", "/.config", "/.config/google-chrome",
                                              "/.config/google-chrome/Preferences"}));
}

// A home that is not an absolute path, or whose path is not UTF-8 text (which JSON cannot hold), stops the
// extension's install with the reason, before anything is written; a relative one stops the plug-in's too.
TEST(InstallExtensionTest, AHomeNoManifestCanNameStopsTheInstallClearly) {
  const std::string notUtf8 = kavex::test::makeScratchDirectory("homes") + "/latin-1 \xE9t\xE9";
  ASSERT_FALSE(platform::createDirectory(notUtf8, false));
  const std::string relative = "relative-home";
  const struct {
    std::string home;
    const char* script;
    const char* reason;
  } cases[] = {
      {notUtf8, kScript, "is not UTF-8 text"},
      {relative, kScript, "is not an absolute path"},
      {relative, kPluginScript, "is not an absolute path"},
  };
  for (const auto& c : cases) {
    const Outcome run = runIn(c.home, c.script, {});
    EXPECT_EQ(run.status, 1) << c.home << " " << c.script;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
  }
  EXPECT_EQ(tree(notUtf8), std::set<std::string>{});
  EXPECT_EQ(platform::itemKind(KAVEX_SOURCE_DIR "/" + relative), platform::ItemKind::None);
}

}  // namespace
