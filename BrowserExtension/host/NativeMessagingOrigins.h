#pragma once
// The page origins the host serves: the administrator's list for our extension, read from the files the
// calling browser fills the extension's managed storage from, else the install's list (the host bundle's
// Contents/Resources/origins.json), else none. Lists are match patterns ("https://events.example.com/*"),
// the key "origins" in each place, as the extension reads them. An administrator's file that is there but
// cannot be read, is too large or is not the JSON it should be counts as a list that allows nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ManagedStorageLocations.h"

class NativeMessagingOrigins {
 public:
  NativeMessagingOrigins() = delete;

  struct Allowed {
    std::vector<std::string> patterns;
    const char* source;  // "from the administrator", "from the install" or "none set"
    // Why an administrator's file that exists could not be taken (it names the file, its line breaks
    // escaped); the administrator's list then allows nothing, rather than the install's more.
    std::optional<std::string> unusableFile;
  };

  // For the browser that the caller (NativeMessagingCaller) names: a Chromium origin, else Firefox.
  static Allowed forCaller(const std::string& caller);

  // The same from the given places, in the order the browser reads them.
  static Allowed fromPlaces(platform::ExtensionBrowser browser, const std::string& extensionId,
                            const platform::ManagedStorageLocations& administrator,
                            const std::string& installFile);

  // Whether a page of `origin` ("https://host" with ":port" only where not the scheme's default, as a
  // browser writes an origin) matches one of `patterns` in scheme, host and port, as a browser matches a
  // page of that origin. A pattern's path is left to the browser, which registers the page object by it.
  static bool allows(const std::vector<std::string>& patterns, std::string_view origin);
};
