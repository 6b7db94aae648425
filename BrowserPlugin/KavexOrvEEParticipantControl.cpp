/*
 * Starts the participant application, or passes a message to one that already runs, and answers
 * the page's questions about it. startParticipant takes the user's launch lock, then checks for a
 * running application: if there is one, the message goes through the shared g_pluginIPCController;
 * otherwise it is written to a launch file whose path becomes a launch argument. The page boundary
 * must have set that bridge beforehand, as a null one makes sending fail. A failed launch comes
 * back as false with its reason in the log.
 */
#include "BrowserPlugin/KavexOrvEEParticipantControl.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/FileSystem.h"
#include "Platform/Format.h"
#include "Platform/UserDirectories.h"
#include "Platform/UserLock.h"
#include "Platform/Workspace.h"

// A const at namespace scope is local to its file by default; the extern declarations in the
// included header make these three visible to other files.
const char* const KavexParticipantBundleIdentifier = "com.Kavex.Kavex-Palisto";
const char* const KavexLaunchFileName = "kavexpalisto_ee";
const char* const KavexLaunchLockName = "kavexpalisto_launch.lock";

namespace {

constexpr const char* kStartCalledBanner =
    "****************************** START PARTICIPANT CALLED ****************************** ";
constexpr const char* kAlreadyRunningBanner =
    "\n****************************** PARTICIPANT ALREADY RUNNING ****************************** ";
constexpr const char* kFailedBanner =
    "****************************** START PARTICIPANT FAILED ****************************** ";
constexpr const char* kSuccessBanner =
    "\n****************************** START PARTICIPANT SUCCESS ****************************** ";
constexpr const char* kFinishedBanner =
    "*\n***************************** START PARTICIPANT FINISHED ****************************** ";

void logInfo(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogInfo(text);
}
void logError(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogError(text);
}
// The launch's own failures put the banner on a line of its own.
void logFailedBannerOnNewLine() {
  logInfo(platform::format("\n%s", kFailedBanner));
}

// What a launch came to: a running process, an error, or (never from this platform) neither.
struct LaunchOutcome {
  std::optional<int> processIdentifier;
  std::optional<std::string> errorDescription;
};

LaunchOutcome launchParticipant(const std::vector<std::string>& arguments, platform::LaunchOutput output) {
  const std::optional<std::string> bundle =
      platform::locateApplicationWithBundleIdentifier(KavexParticipantBundleIdentifier);
  if (!bundle) {
    return {std::nullopt, platform::format("No application with the bundle identifier %s is installed.",
                                           KavexParticipantBundleIdentifier)};
  }
  const platform::LaunchResult result = platform::launchApplication(*bundle, arguments, output);
  if (result.error) return {std::nullopt, result.error->description};
  return {result.processIdentifier, std::nullopt};
}

// The launch part of a start, once the launch file is written: the result and its lines.
bool launchWithLaunchFile(const std::string& launchFile, platform::LaunchOutput output) {
  // Formatting gives "-ee" and the fallback is the same text, so the application receives "-ee"
  // first and the path second.
  const std::optional<std::string> flag = platform::format("-%@", "ee");
  const std::vector<std::string> arguments{flag.value_or("-ee"), launchFile};
  logInfo("# startParticipant : Use launchApplicationAtURL for app launch");
  // The participant announces itself as soon as it runs, maybe before the page thread's loop runs again.
  if (g_pluginIPCController) (void)g_pluginIPCController->confirmListening();
  const LaunchOutcome outcome = launchParticipant(arguments, output);
  if (outcome.errorDescription) {
    logInfo(platform::format("# startParticipant : task Failed to run, Error : [%@]\n%s",
                             outcome.errorDescription, kFailedBanner));
    return false;
  }
  if (outcome.processIdentifier) {
    logInfo(platform::format("# startParticipant : launched Process ID : [%i] ", *outcome.processIdentifier));
    // A negative number is no process, so it counts as a failure even though the launch reported
    // no error.
    if (*outcome.processIdentifier < 0) {
      logError("# startParticipant : process id is wrong, Failed");
      logFailedBannerOnNewLine();
      return false;
    }
    logInfo(kSuccessBanner);
    return true;
  }
  logError("# startParticipant : task not running, Failed");
  logFailedBannerOnNewLine();
  return false;
}

// Held from the running check to the launch. A start that cannot have it within the bound goes on without
// it: a page is never kept waiting longer, and at worst a second application starts. Without a runtime
// folder (a browser under su or sudo -u) it lives in the product folder, which is the user's alone.
std::optional<platform::UserLock> takeLaunchLock() {
  std::variant<platform::UserLock, platform::Error> lock = platform::UserLock::acquire(
      KavexLaunchLockName, kLongestLaunchLockWait, PimCommonServices::pathToKavexPalistoDirectory());
  // Moved out, so that the caller's object is the one that holds the lock once the local variant
  // is gone.
  if (auto* held = std::get_if<platform::UserLock>(&lock)) return std::move(*held);
  logError(platform::format("# startParticipant : going on without the launch lock, reason : %@",
                            std::get<platform::Error>(lock).description));
  return std::nullopt;
}

}  // namespace

bool isParticipantRunning() {
  logInfo(platform::format("# isParticipantRunning : called, for app Identifier  : %@ ",
                           KavexParticipantBundleIdentifier));
  const bool running = PimCommonServices::applicationLaunched(KavexParticipantBundleIdentifier);
  logInfo(platform::format("# isParticipantRunning : finished, result : %d ", running ? 1 : 0));
  return running;
}

bool startParticipant(const std::string& message, platform::LaunchOutput output) {
  logInfo(kStartCalledBanner);
  logInfo(platform::format("# startParticipant : called, message : %@ ",
                           KavexOrvEEPluginLogger::shownText(message)));
  bool result = false;
  try {
    // Lives to the end of the try block, so it covers the running check, the file write and the
    // launch, and it also goes on the early return and on an exception. Were it taken after the
    // check, two starts could both find nothing running and both launch.
    const std::optional<platform::UserLock> launchLock = takeLaunchLock();
    if (isParticipantRunning()) {
      logInfo(kAlreadyRunningBanner);
      logInfo("# startParticipant : participant already running, send IPC");
      // With no bridge the result is false and nothing is launched; the closing lines are still
      // logged.
      result = g_pluginIPCController && g_pluginIPCController->sendMessageToParticipant(message);
    } else {
      // Failing here does not stop the start, so the log can show the failed banner and, further
      // down, the success banner.
      if (!PimCommonServices::prepareParticipantAfterInstall()) {
        logInfo("# startParticipant : failed to change Participant file attributes");
        logInfo(kFailedBanner);
      }
      // The file name is appended with no separator, so the directory must end in a slash: "/tmp/"
      // gives "/tmp/kavexpalisto_ee".
      const std::string directory = platform::temporaryDirectory().value_or("/tmp/");
      logInfo(platform::format("# startParticipant : temp directory : [%@] ",
                               KavexOrvEEPluginLogger::shownText(directory)));
      const std::string launchFile = directory + KavexLaunchFileName;
      logInfo(platform::format("# startParticipant : launchFile : [%@] ",
                               KavexOrvEEPluginLogger::shownText(launchFile)));
      // The file must be complete before the launch, because the application is given only its
      // path. On an error the function leaves here, without the finishing lines.
      if (const std::optional<platform::Error> error =
              platform::writeOwnFileAtomically(launchFile, message)) {
        logError(
            platform::format("# startParticipant : Error copying file : %@, Failed ", error->description));
        logInfo(kFailedBanner);
        return false;
      }
      result = launchWithLaunchFile(launchFile, output);
    }
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception become a false result here; others go on to the
    // caller.
    logError(platform::format("# startParticipant : Failed reason : %@", std::string_view(e.what())));
    return false;
  }
  logInfo(platform::format("# startParticipant finished, result : %d ", result ? 1 : 0));
  logInfo(kFinishedBanner);
  return result;
}

// Takes no lock and launches nothing, so a message for an application that is not running does not
// start it.
bool sendMessageToParticipant(const std::string& message) {
  return g_pluginIPCController && g_pluginIPCController->sendMessageToParticipant(message);
}

std::string getParticipantVersion() {
  logInfo("# getParticipantVersion : called");
  const std::optional<std::string> version = PimCommonServices::participantVersion();
  logInfo(platform::format("# GetNativeClientVersion : finished, result : %@",
                           KavexOrvEEPluginLogger::shownText(version)));
  return version.value_or(std::string());
}

bool printEventEntryClientLog(std::string_view message) {
  // Declared outside the call so that the buffer handed to shownText lives until the line is
  // formatted and logged.
  std::string escaped;
  logInfo(platform::format("# WebClient log : %@", KavexOrvEEPluginLogger::shownText(message, escaped)));
  return true;
}
