#pragma once
// The page origins that the plug-in and the native-messaging host serve, one list for both: the
// administrator's for our extension, read from the files a browser fills the extension's managed storage
// from, else the install's (a bundle's Contents/Resources/origins.json), else none. Lists are match
// patterns ("https://events.example.com/*", "https://*.example.com/*", "file:///opt/pages/*"), the key
// "origins" in each place, as the extension reads them. An administrator's file that is there but cannot be
// read, is too large or is not the JSON it should be counts as a list that allows nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ManagedStorageLocations.h"

class PimAllowedOrigins {
 public:
  PimAllowedOrigins() = delete;

  struct Allowed {
    std::vector<std::string> patterns;
    const char* source;  // "from the administrator", "from the install" or "none set"
    // Why an administrator's file that exists could not be taken (it names the file, its line breaks
    // escaped); the administrator's list then allows nothing, rather than the install's more.
    std::optional<std::string> unusableFile;
  };

  // The list from the given places, in the order the browser reads them.
  static Allowed fromPlaces(platform::ExtensionBrowser browser, const std::string& extensionId,
                            const platform::ManagedStorageLocations& administrator,
                            const std::string& installFile);

  // Whether a page of `origin` ("https://host" with ":port" only where not the scheme's default, as a
  // browser writes an origin) matches one of `patterns` in scheme, host and port, as a browser matches a
  // page of that origin. A pattern's path is left to the browser, which registers the page object by it.
  static bool allows(const std::vector<std::string>& patterns, std::string_view origin);

  // The same for a page's address, its location or its origin as the browser gives it: an http or https
  // page by its scheme, host and port (user information and path aside), a file: page by its path, which
  // only a "file://" pattern names (its "*" standing for any run of characters). Any other scheme (data:,
  // blob:, about:, ...) is allowed by no pattern.
  static bool allowsPage(const std::vector<std::string>& patterns, std::string_view address);

  // The origin of `address` for a log line: "scheme://host[:port]" as allowsPage reads it (lower case,
  // without the default port and user information), "file://" and a file: page's path, else what stands
  // before the path, and only the scheme where there is no "//" ("data:"); the text is not escaped here.
  static std::string originOf(std::string_view address);
};
