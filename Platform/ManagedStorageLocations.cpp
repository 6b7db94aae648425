/*
 * Works out which administrator files a browser reads for an extension, starting from the path of
 * the browser's executable. Both public functions differ only in whose executable they look up,
 * the parent's or this process's own; locationsOf then picks the Chromium or the Firefox rules.
 * Nothing is opened or parsed here: paths are built, tested for existence and returned in reading
 * order. No state is kept, so each call looks at the disk afresh.
 */
#include "Platform/ManagedStorageLocations.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "Platform/FileSystem.h"
#include "Platform/ProcessInfo.h"
#include "Platform/UserDirectories.h"

namespace platform {
namespace {

constexpr const char* kChromiumPolicies = "/etc/chromium/policies/managed";
constexpr const char* kGoogleChromePolicies = "/etc/opt/chrome/policies/managed";
constexpr const char* kGoogleChromeInstall = "/opt/google/chrome/";
constexpr const char* kFirefoxSystemPolicies = "/etc/firefox/policies/policies.json";
constexpr const char* kFirefoxSystemManifests = "/usr/lib/mozilla";

// The browsers follow links (the package's own policy file is one), as existence tests here do.
bool fileExists(const std::string& path) {
  return itemKind(path) == ItemKind::Other;
}

// A folder that cannot be listed counts as an empty one. Names are compared byte by byte, so
// "10.json" comes before "9.json"; callers rely on this order because a later file wins.
std::vector<std::string> filesByName(const std::string& folder) {
  std::vector<std::string> names = contentsOfDirectory(folder).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const std::string path = appendingPathComponent(folder, name);
    if (fileExists(path)) files.push_back(path);
  }
  return files;
}

ManagedStorageLocations chromiumLocations(const std::optional<std::string>& browser) {
  // The constant's trailing slash limits the match to that one folder and not to others whose
  // names begin alike. An unknown executable is treated as Chromium.
  const bool googleChrome = browser && browser->starts_with(kGoogleChromeInstall);
  return {filesByName(googleChrome ? kGoogleChromePolicies : kChromiumPolicies), {}};
}

ManagedStorageLocations firefoxLocations(const std::optional<std::string>& browser,
                                         const std::string& extensionId) {
  ManagedStorageLocations locations;
  // Firefox reads the system-wide policies file when there is one, else the one beside its installation.
  std::vector<std::string> policyFiles{kFirefoxSystemPolicies};
  // "/usr/lib/firefox/firefox" gives "/usr/lib/firefox/distribution/policies.json". Without an
  // executable path only the system-wide file is tried.
  if (browser) {
    const std::size_t slash = browser->rfind('/');
    if (slash != std::string::npos)
      policyFiles.push_back(browser->substr(0, slash) + "/distribution/policies.json");
  }
  for (const std::string& file : policyFiles) {
    if (fileExists(file)) {
      locations.policyFiles.push_back(file);
      // Stopping at the first hit keeps the two policy files from being combined.
      break;
    }
  }
  // Unlike the policy files, both manifests may be listed; the home folder goes first so that the
  // user's wins.
  for (const std::string& folder : {homeDirectory() + "/.mozilla", std::string(kFirefoxSystemManifests)}) {
    const std::string manifest = appendingPathComponent(folder + "/managed-storage", extensionId + ".json");
    if (fileExists(manifest)) locations.manifests.push_back(manifest);
  }
  return locations;
}

// Where `browser`, run from `executable`, reads the administrator's files.
ManagedStorageLocations locationsOf(ExtensionBrowser browser, const std::optional<std::string>& executable,
                                    const std::string& extensionId) {
  return browser == ExtensionBrowser::chromium ? chromiumLocations(executable)
                                               : firefoxLocations(executable, extensionId);
}

}  // namespace

ManagedStorageLocations managedStorageLocations(ExtensionBrowser browser, const std::string& extensionId) {
  return locationsOf(browser, executablePathOf(std::to_string(getppid())), extensionId);
}

ManagedStorageLocations managedStorageLocationsOfThisBrowser(ExtensionBrowser browser,
                                                             const std::string& extensionId) {
  return locationsOf(browser, executablePathOf("self"), extensionId);
}

}  // namespace platform
