// The handler of kavexpalisto-ee: links, which the desktop (xdg-open, or a browser through it) starts with
// one URL: it takes the start message out of the link and starts the participant application through the
// participant control of the plug-in, with its launch contract and log lines. A link not in exactly the
// link's form is refused with its reason, and nothing is launched. A start alone: nothing answers the page,
// and the participant's messages do not come back to it. The participant gets none of the handler's
// standard streams: they are xdg-open's and its caller's, who would otherwise wait on them until it ends.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"
#include "BrowserPlugin/KavexOrvEELogFileSettings.h"
#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/Format.h"
#include "Platform/Workspace.h"
#include "tools/urlhandler/KavexOrvEEStartUrl.h"

namespace {

constexpr std::chrono::seconds kLongestFinalSend{2};

// No page stands behind a link: what the participant application sends is for the pages that listen.
class NoPage final : public KavexOrvEEEventEntryClient {
 public:
  bool handleMessageFromParticipant(std::string_view /*message*/) override { return false; }
};

// The one URL: the program takes no options, so it is either the only argument or the one after "--",
// and an argument that looks like an option is never read as one.
std::variant<std::string, KavexOrvEEStartUrl::Refusal> urlArgument(
    const std::vector<std::string>& arguments) {
  if (arguments.size() == 3 && arguments[1] == "--") return arguments[2];
  if (arguments.size() == 2 && !arguments[1].starts_with("-")) return arguments[1];
  if (arguments.size() == 2)
    return KavexOrvEEStartUrl::Refusal{"the argument looks like an option; this program takes none"};
  return KavexOrvEEStartUrl::Refusal{"the program takes one kavexpalisto-ee: URL"};
}

int refuse(const KavexOrvEEStartUrl::Refusal& refusal) {
  KavexOrvEEPluginLogger::printLogError(
      platform::format("# UrlSchemeHandler : refused, reason : %@", refusal.reason));
  (void)std::fprintf(stderr, "kavex-palisto-url-handler: refused: %s\n", refusal.reason.c_str());
  return 2;
}

int run(const std::vector<std::string>& arguments) {
  KavexWCNativeLogManager::createLogger(PimCommonServices::pathToKavexPalistoLogDirectory(), kLogFileSize,
                                        kLogFileCount, kLogNameFormat);
  KavexOrvEEPluginLogger::initWithUsageType(true);
  KavexOrvEEPluginLogger::printLogInfo("# UrlSchemeHandler : called");
  const auto url = urlArgument(arguments);
  if (const auto* refused = std::get_if<KavexOrvEEStartUrl::Refusal>(&url)) return refuse(*refused);
  const auto message = KavexOrvEEStartUrl::startMessage(std::get<std::string>(url));
  if (const auto* refused = std::get_if<KavexOrvEEStartUrl::Refusal>(&message)) return refuse(*refused);

  // The bridge carries the message to a participant application that already runs.
  NoPage page;
  g_pluginIPCController = KavexOrvEEPluginIPCController::init(page);
  const bool started = startParticipant(std::get<std::string>(message), platform::LaunchOutput::Discarded);
  g_pluginIPCController.reset();
  (void)platform::DistributedNotificationCenter::defaultCenter().waitUntilSent(kLongestFinalSend);
  KavexOrvEEPluginLogger::printLogInfo(
      platform::format("# UrlSchemeHandler : finished, result : %d", started ? 1 : 0));
  return started ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error must not end the program before it has logged.
  (void)signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    KavexOrvEEPluginLogger::printLogError(
        platform::format("# UrlSchemeHandler : Failed reason : %@", std::string_view(e.what())));
    return 1;
  }
}
