#include "Platform/Bundle.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <memory>

#include "Platform/FileSystem.h"
#include "Platform/ProcessInfo.h"

namespace platform {
namespace {

// A missing, unreadable or malformed list gives no entries, so callers cannot tell these cases
// from an empty list.
PropertyListTexts readInfo(const std::string& bundlePath) {
  const std::optional<std::string> bytes =
      readFileBounded(infoPropertyListPath(bundlePath), PropertyListLimits::maxBytes);
  if (!bytes) return {};
  std::optional<PropertyListTexts> texts = readPropertyListTexts(*bytes);
  return texts ? std::move(*texts) : PropertyListTexts{};
}

// Trailing slashes are dropped first, so "/Apps/Foo.app/" gives "Foo.app"; "/" alone gives an
// empty text.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string infoPropertyListPath(const std::string& bundlePath) {
  return appendingPathComponent(bundlePath, "Contents/Info.plist");
}

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (path.empty() || itemKind(path) != ItemKind::Directory) return std::nullopt;
  return Bundle(path, readInfo(path));
}

std::optional<std::string_view> bundlePathHoldingExecutable(std::string_view executable) {
  constexpr std::string_view kMacOSFolder = "/Contents/MacOS/";
  // The last match wins, so a bundle nested in another yields the inner one.
  // "/Apps/Foo.app/Contents/MacOS/foo" gives "/Apps/Foo.app", while ".../MacOS/sub/foo" gives
  // none. The result is a view into the argument and must not outlive it.
  const std::size_t folder = executable.rfind(kMacOSFolder);
  if (folder == std::string_view::npos || folder == 0 ||
      executable.find('/', folder + kMacOSFolder.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  return executable.substr(0, folder);
}

std::optional<Bundle> Bundle::bundleHoldingCode(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(info.dli_fname, nullptr), &::free);
  if (!resolved) return std::nullopt;
  const std::optional<std::string_view> holder = bundlePathHoldingExecutable(resolved.get());
  if (!holder) return std::nullopt;
  return bundleWithPath(std::string(*holder));
}

Bundle Bundle::mainBundle() {
  const std::optional<std::string> executable = executablePathOf("self");
  const std::string executableName = executable ? lastComponent(*executable) : processName();
  if (executable) {
    if (const auto holder = bundlePathHoldingExecutable(*executable)) {
      std::string bundlePath(*holder);
      if (itemKind(infoPropertyListPath(bundlePath)) == ItemKind::Other) {
        PropertyListTexts info = readInfo(bundlePath);
        return Bundle(std::move(bundlePath), std::move(info));
      }
    }
  }
  const std::string folder = executable ? executable->substr(0, executable->rfind('/')) : std::string();
  return Bundle(folder.empty() ? "/" : folder, PropertyListTexts{{"CFBundleName", executableName}});
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Bundle::executablePath() const {
  const std::optional<std::string> name = objectForInfoDictionaryKey("CFBundleExecutable");
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
    return std::nullopt;
  }
  return appendingPathComponent(bundlePath_, "Contents/MacOS/" + *name);
}

std::string Bundle::localizedName() const {
  if (auto name = objectForInfoDictionaryKey("CFBundleDisplayName")) return *name;
  if (auto name = objectForInfoDictionaryKey("CFBundleName")) return *name;
  std::string name = lastComponent(bundlePath_);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, so "Foo.1.app" gives "Foo.1"; a name whose only dot comes first,
  // such as ".tool", stays whole instead of becoming empty.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace platform
