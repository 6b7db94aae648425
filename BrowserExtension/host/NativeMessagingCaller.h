#pragma once
// Who started the host. Chromium passes the calling extension's origin as the first argument
// ("chrome-extension://ID/"); Firefox passes the host manifest's path and then the extension's id. The host
// serves only the extension it was installed for.

#include <optional>
#include <string>
#include <vector>

class NativeMessagingCaller {
 public:
  NativeMessagingCaller() = delete;

  // The caller as the browser names it in the host's arguments (`arguments[0]` is the program), or nothing.
  static std::optional<std::string> fromArguments(const std::vector<std::string>& arguments);

  // Whether the caller is named as Chromium and Google Chrome name it (else it is Firefox's way).
  static bool isChromium(const std::string& caller);

  // True for exactly the origin of our Chromium extension or the id of our Firefox extension.
  static bool isInstalledExtension(const std::optional<std::string>& caller);
};
