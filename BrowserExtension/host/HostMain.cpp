// The native-messaging host: started by the browser for one page, it reads the extension's frames on
// standard input and writes its own on standard output, on the GLib main loop beside the notification center,
// until the browser closes the port (end of input).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "BrowserExtension/host/KavexOrvEENativeMessagingEventEntryClient.h"
#include "BrowserExtension/host/KavexOrvEENativeMessagingHost.h"
#include "BrowserExtension/host/NativeMessagingCaller.h"
#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserExtension/host/NativeMessagingOrigins.h"
#include "BrowserPlugin/KavexOrvEELogFileSettings.h"
#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/Format.h"
#include "Platform/InputSource.h"
#include "Platform/RunLoop.h"

namespace {

constexpr std::size_t kReadChunkBytes = std::size_t{64} << 10;
// What the bus still has to send when the browser has gone.
constexpr std::chrono::seconds kLongestFinalSend{2};

void logInfo(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogInfo(text);
}
void logError(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogError(text);
}

int serve(const std::vector<std::string>& arguments) {
  const std::optional<std::string> caller = NativeMessagingCaller::fromArguments(arguments);
  // The product log begins with the first frame that is not the background's question which origins are
  // allowed: that one comes at every browser start, for no page, and leaves no line.
  bool logging = false;
  const auto beginLog = [&] {
    if (logging) return;
    logging = true;
    // A host lives as long as its page: a file each would rotate the log away within a few dozen page loads.
    KavexWCNativeLogManager::createLogger(PimCommonServices::pathToKavexPalistoLogDirectory(), kLogFileSize,
                                          kLogFileCount, kLogNameFormat,
                                          KavexCyclicWriter::FileChoice::appendToMostRecent);
    KavexOrvEEPluginLogger::initWithUsageType(true);
    logInfo(platform::format("# NativeMessagingHost : called, caller : # %@ #",
                             KavexOrvEEPluginLogger::shownText(caller)));
  };
  if (!NativeMessagingCaller::isInstalledExtension(caller)) {
    beginLog();
    logError(platform::format("# NativeMessagingHost : refused, not the installed extension : # %@ #",
                              KavexOrvEEPluginLogger::shownText(caller)));
    return 1;
  }

  PimAllowedOrigins::Allowed origins = NativeMessagingOrigins::forCaller(*caller);
  // Logged as it was read: the host takes the patterns over below.
  const auto beginPageLog = [&, allowed = origins] {
    if (logging) return;
    beginLog();
    KavexOrvEEPluginLogger::printAllowedOrigins("# NativeMessagingHost", allowed);
  };

  NativeMessagingFrameWriter writer(STDOUT_FILENO);
  // The page's client and its bridge are made only once its origin is accepted, so no participant message
  // reaches a page before that; its messages tell the host of a participant it did not know to run.
  std::optional<KavexOrvEENativeMessagingEventEntryClient> page;
  KavexOrvEENativeMessagingHost host(writer, std::move(origins.patterns), [&] {
    page.emplace(writer, [&host] { host.participantSpoke(); });
    g_pluginIPCController = KavexOrvEEPluginIPCController::init(*page);
  });

  NativeMessagingFrameReader reader;
  std::vector<char> buffer(kReadChunkBytes);
  bool ended = false;
  const platform::InputSource input(STDIN_FILENO, [&] {
    if (ended) return;
    const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
      ended = true;
      if (!host.answered()) beginPageLog();
      if (const std::optional<std::string> reason = reader.finish())
        logError(platform::format("# NativeMessagingHost : %@", reason));
      return;
    }
    for (const NativeMessagingFrameReader::Frame& frame :
         reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) {
      if (!logging && !KavexOrvEENativeMessagingHost::asksForOrigins(frame)) beginPageLog();
      host.receive(frame);
    }
  });
  // The loop sleeps until an event (a frame, the bus, the participant's end) or the next slow look, and
  // ends with the port or with a page of an origin not allowed.
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextSlowLook = Clock::now() + NativeMessagingParticipantWatch::kSlowLookInterval;
  while (!ended && !host.refused() && !host.answered()) {
    platform::RunLoop::runOnce(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(nextSlowLook - Clock::now(), Clock::duration{})));
    if (ended || host.refused() || host.answered() || Clock::now() < nextSlowLook) continue;
    host.lookSlowly();
    nextSlowLook = Clock::now() + NativeMessagingParticipantWatch::kSlowLookInterval;
  }
  // The bridge holds the page's client, which goes with this scope.
  g_pluginIPCController.reset();
  if (host.refused()) return 1;
  if (host.answered()) return 0;
  (void)platform::DistributedNotificationCenter::defaultCenter().waitUntilSent(kLongestFinalSend);
  logInfo("# NativeMessagingHost : the browser closed the port, finished");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser that has gone makes writes fail with EPIPE instead of ending the host mid-line.
  (void)signal(SIGPIPE, SIG_IGN);
  try {
    return serve(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    logError(platform::format("# NativeMessagingHost : Failed reason : %@", std::string_view(e.what())));
    return 1;
  }
}
