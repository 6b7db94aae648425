#pragma once
// An application or plug-in bundle: a folder `Name.app` (or `Name.plugin`) whose `Contents/Info.plist`, XML
// or binary, holds its information entries and whose executable is `Contents/MacOS/<CFBundleExecutable>`.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/PropertyList.h"

namespace platform {

class Bundle {
 public:
  // A bundle for a folder (followed through links); none for a plain file or nothing. A folder without a
  // readable, well-formed Info.plist is a bundle with no entries.
  static std::optional<Bundle> bundleWithPath(const std::string& path);

  // The host process's bundle: the one whose Contents/MacOS holds /proc/self/exe, when it has an Info.plist;
  // otherwise a bundle whose only entry "CFBundleName" is the executable's name.
  static Bundle mainBundle();

  // The bundle whose Contents/MacOS holds the loaded library (or program) that holds `address`, through the
  // links by which a browser may have loaded it; none for code outside a bundle.
  static std::optional<Bundle> bundleHoldingCode(const void* address);

  const std::string& bundlePath() const { return bundlePath_; }

  // Text entries only; absent for a missing entry or one of another kind.
  std::optional<std::string> objectForInfoDictionaryKey(std::string_view key) const;

  std::optional<std::string> bundleIdentifier() const {
    return objectForInfoDictionaryKey("CFBundleIdentifier");
  }

  // Contents/MacOS/<CFBundleExecutable>; absent when the entry is missing or is not a plain file name, so an
  // entry like "../../bin/sh" cannot point outside the bundle.
  std::optional<std::string> executablePath() const;

  // "CFBundleDisplayName", else "CFBundleName", else the folder's name without its extension.
  std::string localizedName() const;

 private:
  Bundle(std::string bundlePath, PropertyListTexts info)
      : bundlePath_(std::move(bundlePath)), info_(std::move(info)) {}

  std::string bundlePath_;
  PropertyListTexts info_;
};

// The bundle folder whose Contents/MacOS directly holds `executable`; absent for an executable outside one.
std::optional<std::string_view> bundlePathHoldingExecutable(std::string_view executable);

// The path of the Info.plist of the bundle folder at `bundlePath`.
std::string infoPropertyListPath(const std::string& bundlePath);

}  // namespace platform
