#include "BrowserExtension/host/NativeMessagingCaller.h"

#include <string_view>

namespace {

// Through the build: the Chromium id of the build's signing key (cmake/ExtensionKey.cmake), else
// BrowserExtension/identity.json's; the Firefox id from identity.json.
constexpr std::string_view kChromiumOrigin = "chrome-extension://" KAVEX_EXTENSION_CHROMIUM_ID "/";
constexpr std::string_view kFirefoxId = KAVEX_EXTENSION_GECKO_ID;
constexpr std::string_view kChromiumScheme = "chrome-extension://";

}  // namespace

std::optional<std::string> NativeMessagingCaller::fromArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && isChromium(arguments[1])) return arguments[1];
  if (arguments.size() >= 3) return arguments[2];
  return std::nullopt;
}

bool NativeMessagingCaller::isChromium(const std::string& caller) {
  return caller.starts_with(kChromiumScheme);
}

bool NativeMessagingCaller::isInstalledExtension(const std::optional<std::string>& caller) {
  return caller && (*caller == kChromiumOrigin || *caller == kFirefoxId);
}
