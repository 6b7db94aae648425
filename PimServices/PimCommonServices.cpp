/*
 * Finds the product's folders and bundles through the platform's directory calls, makes an
 * installed bundle startable, and answers questions about versions, running applications and login
 * items. The code keeps no state of its own: each call asks the file system or the platform again,
 * so two answers in a row may differ. Path helpers feed the preparation steps, which set the
 * execute bit first and touch the quarantine flag after that succeeded. Most failures come back as
 * false, an empty list or an absent value, with details going to the shared logger or the system
 * log.
 */
#include "PimServices/PimCommonServices.h"

#include <sys/stat.h>

#include "Platform/Bundle.h"
#include "Platform/ExtendedAttributes.h"
#include "Platform/FileSystem.h"
#include "Platform/Format.h"
#include "Platform/LogText.h"
#include "Platform/RunningApplications.h"
#include "Platform/SystemLog.h"
#include "Platform/SystemVersion.h"
#include "Platform/UserDirectories.h"
#include "Platform/Workspace.h"
#include "Qel/QelLogger.h"

namespace {

constexpr const char* kProductDirectoryName = "Kavex Palisto";
// Without the blank, unlike the participant's name below: the native client sits in the product
// directory, the participant in the applications directory, and the blank is part of the path.
constexpr const char* kNativeClientBundle = "KavexPalisto.app";
constexpr const char* kNativeClientExecutable = "KavexPalisto.app/Contents/MacOS/KavexPalisto";
constexpr const char* kParticipantName = "Kavex Palisto";
// The download quarantine attribute, kept by Linux in the user namespace.
constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";
constexpr unsigned kOwnerExecuteBit = S_IXUSR;  // 0100
// Drops the file type bits that stat puts in st_mode and keeps the permission, set-id and sticky
// bits: 0100644 becomes 0644.
constexpr unsigned kModeMask = 07777;

// Until a shared logger exists the line is dropped, so these helpers may be called before logging
// is set up.
template <class... Args>
void logInfo(const char* func, platform::FormatString<Args...> format, const Args&... args) {
  if (QelLogger* logger = QelLogger::sharedLogger()) logger->logFuncInfo(func, format, args...);
}

template <class... Args>
void logError(const char* func, platform::FormatString<Args...> format, const Args&... args) {
  if (QelLogger* logger = QelLogger::sharedLogger()) logger->logFuncError(func, format, args...);
}

std::string participantBundlePath() {
  const std::string name = platform::format("%@.app", kParticipantName).value_or(std::string());
  return platform::appendingPathComponent(PimCommonServices::pathToApplicationUserDirectory(), name);
}

// The executable carries the bundle's own name, which gives "Kavex
// Palisto.app/Contents/MacOS/Kavex Palisto" below the applications directory.
std::string participantExecutablePath() {
  const std::string relative =
      platform::format("%@.app/Contents/MacOS/%@", kParticipantName, kParticipantName)
          .value_or(std::string());
  return platform::appendingPathComponent(PimCommonServices::pathToApplicationUserDirectory(), relative);
}

// The display names as one list on one line: every name in double quotes, a quote or backslash inside
// escaped and its line breaks as in any outside text, so no name can pass for two, nor end the line.
std::string nameList(const std::vector<platform::RunningApplication>& applications) {
  std::string list = "(";
  for (std::size_t i = 0; i < applications.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"';
    // Line breaks are escaped first, so a backslash which that step puts in is doubled here like
    // one from the name itself. The names A"B and C come out as ("A\"B", "C"), and an empty vector
    // as ().
    for (const char c : platform::escapeLineBreaks(applications[i].localizedName)) {
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  }
  list += ')';
  return list;
}

}  // namespace

std::optional<std::string> PimCommonServices::pathToKavexPalistoDirectory() {
  static constexpr const char* func = "+[PimCommonServices pathToKavexPalistoDirectory]";
  const std::string path =
      platform::appendingPathComponent(platform::applicationSupportDirectory(), kProductDirectoryName);
  // Anything at the path counts, even a plain file: it is not ours to replace. The folder holds the log, so
  // it is the user's alone; one made wider before is narrowed (a link at the path is not followed).
  if (platform::itemKind(path) != platform::ItemKind::None) {
    // Failing to narrow the folder is reported but does not withhold the path, so callers can
    // carry on with what is there.
    if (const std::optional<platform::Error> error = platform::restrictDirectoryToOwner(path))
      platform::SystemLog::print("%@", error->description);
    return path;
  }
  if (const std::optional<platform::Error> error =
          platform::createDirectory(path, true, platform::kPrivateDirectoryMode)) {
    logError(func, "Failed to create path to directory. Error is: %@", error->description);
    return std::nullopt;
  }
  return path;
}

// Names the log folder without creating it, though the product directory above it is created when
// missing. The logger's setup makes the folder itself.
std::optional<std::string> PimCommonServices::pathToKavexPalistoLogDirectory() {
  const std::optional<std::string> product = pathToKavexPalistoDirectory();
  if (!product) return std::nullopt;
  return platform::appendingPathComponent(*product, "Logs");
}

std::string PimCommonServices::pathToApplicationUserDirectory() {
  return platform::applicationsDirectory();
}

std::string PimCommonServices::pathToKavexPalistoInternetPlugin() {
  return platform::appendingPathComponent(platform::libraryDirectory(), "Internet Plug-Ins");
}

bool PimCommonServices::applicationSetExecutableBit(const std::optional<std::string>& path) {
  static constexpr const char* func = "+[PimCommonServices applicationSetExecutableBit:]";
  struct stat status {};
  int result = -1;  // what stat answers for a missing file
  // `result` holds the outcome of the last system call made. An absent path skips stat and leaves
  // -1, so it ends in the same failure branch as a missing file; a bit that is already set leaves
  // stat's 0 and needs no chmod.
  if (path && (result = ::stat(path->c_str(), &status)) == 0) {
    logInfo(func, "got file status mode, check exe bit");
    if ((status.st_mode & kOwnerExecuteBit) == 0) {
      logInfo(func, "exe bit isn't set");
      const int flags = static_cast<int>(status.st_mode & kModeMask);
      logInfo(func, "attempting to set [%s] with mask [%i], current flags [%i]",
              platform::escapeLineBreaks(*path).c_str(), static_cast<int>(kOwnerExecuteBit), flags);
      // Adds the owner's bit to the mode just read, so the other bits stay as they were: 0644
      // becomes 0744, and group and others gain no right to execute.
      result = ::chmod(path->c_str(), static_cast<mode_t>(flags) | kOwnerExecuteBit);
    }
  }
  if (result != 0) {
    logError(func, "finished, failed to set exe bit, error : [%i]", result);
    return false;
  }
  logInfo(func, "exe bit is set");
  return true;
}

bool PimCommonServices::applicationRemoveInternetWarning(const std::string& path) {
  static constexpr const char* func = "+[PimCommonServices applicationRemoveInternetWarning:]";
  logInfo(func, "removing downloaded file warning flag : %s", platform::escapeLineBreaks(path).c_str());
  // A size of zero or less is taken as no flag to remove, which is the normal case for a bundle
  // that was not downloaded, and not an error.
  if (platform::extendedAttributeSize(path, kQuarantineAttribute) <= 0) {
    logInfo(func, "not found downloaded file warning flag");
  } else if (const std::optional<platform::Error> error =
                 platform::removeExtendedAttribute(path, kQuarantineAttribute)) {
    logError(func, "failed to remove downloaded file warning flag : %s, run anyway",
             error->description.c_str());
  }
  return true;  // a quarantine problem never stops a preparation
}

bool PimCommonServices::prepareNativeClientAfterInstall() {
  const std::optional<std::string> product = pathToKavexPalistoDirectory();
  const std::optional<std::string> executable =
      product ? std::optional(platform::appendingPathComponent(*product, kNativeClientExecutable))
              : std::nullopt;
  // Without a product directory `executable` is absent, which the call logs and answers with
  // false. The execute bit alone decides the result; the quarantine step below cannot fail the
  // preparation.
  if (!applicationSetExecutableBit(executable)) return false;
  // The executable exists, so the product directory does too.
  const std::optional<std::string> bundleFolder = pathToKavexPalistoDirectory();
  if (bundleFolder)
    applicationRemoveInternetWarning(platform::appendingPathComponent(*bundleFolder, kNativeClientBundle));
  return true;
}

bool PimCommonServices::prepareParticipantAfterInstall() {
  if (!applicationSetExecutableBit(participantExecutablePath())) return false;
  applicationRemoveInternetWarning(participantBundlePath());
  return true;
}

// "0" stands for nothing at the path or something that does not open as a bundle. A bundle that
// opens gives its CFBundleVersion entry as looked up, which may be absent, so callers have to
// handle both "0" and no value.
std::optional<std::string> PimCommonServices::applicationVersion(const std::string& path) {
  if (platform::itemKind(path) == platform::ItemKind::None) return "0";
  const std::optional<platform::Bundle> bundle = platform::Bundle::bundleWithPath(path);
  if (!bundle) return "0";
  return bundle->objectForInfoDictionaryKey("CFBundleVersion");
}

std::optional<std::string> PimCommonServices::participantVersion() {
  return applicationVersion(participantBundlePath());
}

std::vector<std::string> PimCommonServices::applicationsFullPathByFolderAndPartialName(
    const std::string& folder, const std::string& appName, const std::string& suffix) {
  std::vector<std::string> paths;
  const std::optional<std::vector<std::string>> names = platform::contentsOfDirectory(folder);
  if (!names) return paths;
  for (const std::string& name : *names) {
    // The name has to contain `appName` anywhere, case included, and end in `suffix`: "Palisto"
    // with ".app" takes "Kavex Palisto.app" but not "Kavex Palisto.app.zip". An empty string for
    // either matches every name.
    if (name.find(appName) == std::string::npos || !name.ends_with(suffix)) continue;
    std::string fullPath = folder;  // as callers and the log expect it: not normalised
    fullPath += '/';
    fullPath += name;
    // Escaping is for the log line alone; the returned path keeps the name's real characters, so
    // it can be opened.
    platform::SystemLog::print(" %@ : ", platform::escapeLineBreaks(fullPath));
    paths.push_back(std::move(fullPath));
  }
  return paths;
}

// An application already running from this bundle counts as success and no second launch is
// requested. Otherwise true means that the launch reported no error.
bool PimCommonServices::launchApplication(const std::string& path) {
  if (isApplicationRunning(path)) return true;
  return !platform::launchApplication(path, {}).error;
}

// Asks whether an application with this identifier is running; it starts nothing. Several
// instances count as one yes, with their number and names in the system log.
bool PimCommonServices::applicationLaunched(const std::string& bundleIdentifier) {
  platform::SystemLog::print("Check for NSApplicationBundleIdentifier : %@", bundleIdentifier);
  const std::vector<platform::RunningApplication> applications =
      platform::runningApplicationsWithBundleIdentifier(bundleIdentifier);
  if (applications.empty()) {
    platform::SystemLog::print("Not found NSApplicationBundleIdentifier : %@", bundleIdentifier);
    return false;
  }
  platform::SystemLog::print("Found %lu applications with NSApplicationBundleIdentifier : %@ (%@)",
                             static_cast<unsigned long>(applications.size()), bundleIdentifier,
                             nameList(applications));
  return true;
}

bool PimCommonServices::isApplicationRunning(const std::string& path) {
  return platform::isApplicationRunningFromBundle(path);
}

std::vector<platform::LoginItem> PimCommonServices::loginItems() {
  return platform::loginItems();
}

std::optional<platform::LoginItem> PimCommonServices::loginItemForPath(const std::string& path) {
  for (platform::LoginItem& item : loginItems()) {
    // The location must equal `path` exactly, so another spelling of the same place, such as one
    // with a trailing slash, does not match. With duplicates the first wins. Moving it out is fine
    // because the list is a temporary that lives until the loop ends.
    if (item.location == path) return std::move(item);
  }
  return std::nullopt;
}

bool PimCommonServices::isLoginItem(const std::string& path) {
  return loginItemForPath(path).has_value();
}

// False covers two cases, an item that was there already and a failed addition; a caller that must
// tell them apart has to ask isLoginItem first.
bool PimCommonServices::addLoginItem(const std::string& path) {
  if (isLoginItem(path)) return false;
  return !platform::addLoginItem(path);
}

bool PimCommonServices::removeLoginItem(const std::string& path) {
  if (!isLoginItem(path)) return false;
  const std::optional<platform::LoginItem> item = loginItemForPath(path);  // a fresh snapshot
  // The item may have gone between the two looks, hence the test before it is dereferenced. As
  // with adding, false means either that there was nothing to remove or that the removal failed.
  return item && !platform::removeLoginItem(*item);
}

std::string PimCommonServices::getMacOSXVersion() {
  static constexpr const char* func = "+[PimCommonServices getMacOSXVersion]";
  const std::optional<platform::SystemVersion> version = platform::operatingSystemVersion();
  if (!version) {
    logError(func, "Failed get Mac OS Version default 10.6");
    return "10.6";
  }
  logInfo(func, "Mac OS Version : %d.%d.%d", version->major, version->minor, version->patch);
  // The patch number is logged but left out of the result: 10.15.7 gives "10.15". Compare the
  // parts as numbers, since as text "10.15" sorts before the fallback "10.6".
  return std::to_string(version->major) + "." + std::to_string(version->minor);
}
