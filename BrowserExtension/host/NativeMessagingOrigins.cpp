/*
 * Picks the browser and the extension id that belong to a caller and asks PimAllowedOrigins for
 * the page origins allowed there, with the bundle's own list as one of the places.
 */
#include "BrowserExtension/host/NativeMessagingOrigins.h"

#include "BrowserExtension/host/NativeMessagingCaller.h"
#include "Platform/Bundle.h"

namespace {

// From BrowserExtension/identity.json, through the build.
constexpr const char* kChromiumId = KAVEX_EXTENSION_CHROMIUM_ID;
constexpr const char* kFirefoxId = KAVEX_EXTENSION_GECKO_ID;

}  // namespace

// A caller without the Chromium scheme counts as Firefox, even an unknown one, so serve() checks
// isInstalledExtension() first.
PimAllowedOrigins::Allowed NativeMessagingOrigins::forCaller(const std::string& caller) {
  const bool chromium = NativeMessagingCaller::isChromium(caller);
  const platform::ExtensionBrowser browser =
      chromium ? platform::ExtensionBrowser::chromium : platform::ExtensionBrowser::firefox;
  const std::string extensionId = chromium ? kChromiumId : kFirefoxId;
  return PimAllowedOrigins::fromPlaces(
      browser, extensionId, platform::managedStorageLocations(browser, extensionId),
      platform::Bundle::mainBundle().bundlePath() + "/Contents/Resources/origins.json");
}
