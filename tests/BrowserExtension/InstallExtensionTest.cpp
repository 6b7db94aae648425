// The per-user install of the extension's host: it writes the three host manifests naming the installed
// host, builds the extension for each browser with the install's origins (the host gets the same list),
// leaves a manifest of someone else alone, and its uninstall removes exactly what it wrote.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

}  // namespace
