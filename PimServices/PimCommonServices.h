#pragma once
// The platform services of the product: its file locations, the preparation of an installed application,
// application versions, discovery of installed components, running checks, launching, the user's login
// items and the OS version. Stateless: class-level operations only.

#include <optional>
#include <string>
#include <vector>

#include "Platform/LoginItems.h"

class PimCommonServices {
 public:
  PimCommonServices() = delete;

  // Locations in the user's folders, built afresh at every call.
  static std::optional<std::string> pathToKavexPalistoDirectory();     // created when nothing is there
  static std::optional<std::string> pathToKavexPalistoLogDirectory();  // "Logs" is never created here
  static std::string pathToApplicationUserDirectory();
  static std::string pathToKavexPalistoInternetPlugin();

  // Post-install preparation. An absent path fails like a missing file.
  static bool applicationSetExecutableBit(const std::optional<std::string>& path);
  static bool applicationRemoveInternetWarning(const std::string& path);  // always true
  static bool prepareNativeClientAfterInstall();
  static bool prepareParticipantAfterInstall();

  // "CFBundleVersion" of the bundle at `path`: "0" when no bundle is there, absent when it has none.
  static std::optional<std::string> applicationVersion(const std::string& path);
  static std::optional<std::string> participantVersion();

  // Entries of `folder` whose names contain `appName` and end with `suffix` (both tests case-sensitive), as
  // folder + "/" + name in listing order; one system-log line per match.
  static std::vector<std::string> applicationsFullPathByFolderAndPartialName(const std::string& folder,
                                                                             const std::string& appName,
                                                                             const std::string& suffix);

  // True when the application at `path` runs already or its launch was accepted.
  static bool launchApplication(const std::string& path);
  // True when at least one running application has the bundle identifier; three system-log lines.
  static bool applicationLaunched(const std::string& bundleIdentifier);
  // True when a running process was started from the bundle at `path`, however the path is spelled.
  static bool isApplicationRunning(const std::string& path);

  // The user's login items; an item matches a path when its location is exactly that text.
  static std::vector<platform::LoginItem> loginItems();
  static std::optional<platform::LoginItem> loginItemForPath(const std::string& path);
  static bool isLoginItem(const std::string& path);
  static bool addLoginItem(const std::string& path);     // true when a new item was added
  static bool removeLoginItem(const std::string& path);  // true when an item was removed

  // "major.minor" of the running system, "10.6" when it cannot be read.
  static std::string getMacOSXVersion();
};
