#pragma once
// Where a browser keeps what its administrator set for one extension (the extension's managed storage), in
// the order the browser reads them. Chromium and Google Chrome: every file of their managed-policy folder,
// by name, whose "3rdparty" parts name extensions (a later file wins a key). Firefox: its one policies file,
// whose "3rdparty" part wins when it names the extension, else the first managed-storage manifest found, the
// user's before the system's.

#include <string>
#include <vector>

namespace platform {

enum class ExtensionBrowser { chromium, firefox };

struct ManagedStorageLocations {
  std::vector<std::string> policyFiles;
  std::vector<std::string> manifests;  // Firefox only
};

// For the browser that started this process: Google Chrome is told from Chromium, and Firefox's own
// distribution folder found, by the parent process's executable. Only files that exist are listed.
ManagedStorageLocations managedStorageLocations(ExtensionBrowser browser, const std::string& extensionId);

// The same for the browser that this process is (a plug-in's), told by this process's own executable.
ManagedStorageLocations managedStorageLocationsOfThisBrowser(ExtensionBrowser browser,
                                                             const std::string& extensionId);

}  // namespace platform
