#include "BrowserExtension/host/KavexOrvEENativeMessagingHost.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "PimServices/PimAllowedOrigins.h"
#include "PimServices/PimCommonServices.h"
#include "Platform/Format.h"
#include "Platform/Utf8.h"

namespace {

void logInfo(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogInfo(text);
}
void logError(const std::optional<std::string>& text) {
  KavexOrvEEPluginLogger::printLogError(text);
}

struct Method {
  const char* name;
  // The plug-in's Error line when a text method is not given exactly one string; null for methods that
  // take whatever they are given.
  const char* wrongArgumentsLine;
  // Runs the participant control function; answers the state it learnt, if any.
  void (*run)(const std::string& text, std::optional<KavexOrvEENativeMessagingHost::State>& known);
};

const std::array<Method, 5> kMethods = {{
    {"isParticipantRunning", nullptr,
     [](const std::string&, std::optional<KavexOrvEENativeMessagingHost::State>& known) {
       const bool running = isParticipantRunning();
       if (known) known->running = running;
     }},
    {"startParticipant", "# PluginInvoke : ID_START_PARTICIPANT_METHOD wrong arguments : %u",
     [](const std::string& text, std::optional<KavexOrvEENativeMessagingHost::State>&) {
       // The host's standard output is the browser's pipe: the participant must not write into it.
       (void)startParticipant(text, platform::LaunchOutput::Discarded);
     }},
    {"getParticipantVersion", nullptr,
     [](const std::string&, std::optional<KavexOrvEENativeMessagingHost::State>& known) {
       std::string version = getParticipantVersion();
       if (known) known->version = std::move(version);
     }},
    {"sendMessageToParticipant", "# PluginInvoke : ID_SEND_MSG_TO_PARTICIPANT_METHOD wrong arguments : %u",
     [](const std::string& text, std::optional<KavexOrvEENativeMessagingHost::State>&) {
       // The page was answered 1 when the call was handed on; a message that cannot travel is noted here.
       if (!sendMessageToParticipant(text))
         logError("# sendMessageToParticipant : the message was not sent, result : 0");
     }},
    {"printEventEntryClientLog", "# PluginInvoke : ID_PRINT_EVENENTRY_CLIENT_LOG_METHOD wrong arguments : %u",
     [](const std::string& text, std::optional<KavexOrvEENativeMessagingHost::State>&) {
       (void)printEventEntryClientLog(text);
     }},
}};

// A longer version is cut when the whole state would pass the browser's limit.
constexpr std::size_t kLongestVersionInAState = 1024;

nlohmann::json stateMessage(bool running, const std::string& version) {
  return {{"type", "state"}, {"running", running ? 1 : 0}, {"version", version}};
}

}  // namespace

void KavexOrvEENativeMessagingHost::receive(const NativeMessagingFrameReader::Frame& frame) {
  if (const auto* refusal = std::get_if<NativeMessagingFrameReader::Refusal>(&frame)) {
    logError(platform::format("# NativeMessagingHost : frame refused : %@", refusal->reason));
    return;
  }
  const NativeMessagingRequest request = decodeNativeMessagingRequest(std::get<nlohmann::json>(frame));
  if (const auto* hello = std::get_if<NativeMessagingHello>(&request)) {
    receiveHello(*hello);
  } else if (const auto* call = std::get_if<NativeMessagingCall>(&request)) {
    receiveCall(*call);
  } else if (std::holds_alternative<NativeMessagingOriginsQuery>(request)) {
    receiveOriginsQuery();
  } else {
    logError(
        platform::format("# NativeMessagingHost : message of unknown type refused : %@",
                         KavexOrvEEPluginLogger::shownText(std::get<NativeMessagingUnknown>(request).type)));
  }
}

bool KavexOrvEENativeMessagingHost::asksForOrigins(const NativeMessagingFrameReader::Frame& frame) {
  const auto* message = std::get_if<nlohmann::json>(&frame);
  return message != nullptr &&
         std::holds_alternative<NativeMessagingOriginsQuery>(decodeNativeMessagingRequest(*message));
}

void KavexOrvEENativeMessagingHost::receiveHello(const NativeMessagingHello& hello) {
  if (!acceptOrigin(hello.origin)) return;
  logInfo(platform::format("# NativeMessagingHost : Browser User Agent : # %@ #",
                           KavexOrvEEPluginLogger::shownText(hello.userAgent)));
  logInfo(platform::format("# NativeMessagingHost : Extension Version is : # %@ #",
                           KavexOrvEEPluginLogger::shownText(hello.extensionVersion)));
  logInfo(platform::format("# NativeMessagingHost : Page Origin : # %@ #",
                           KavexOrvEEPluginLogger::shownText(hello.origin)));
  logInfo("***************** START PRINT CLIENT PROFILE ************************");
  KavexOrvEEPluginLogger::printDefaultUserAgentString();
  logInfo("***************** FINISH PRINT CLIENT PROFILE ************************");
  if (!serving_) {
    serving_ = true;
    if (servePage_) servePage_();
    refreshState();
  }
}

// The extension registers the page object only for allowed origins; the host holds to the same list on its
// own, so a page the extension let through by mistake still gets nothing.
bool KavexOrvEENativeMessagingHost::acceptOrigin(const std::optional<std::string>& origin) {
  if (refused_) return false;
  if (origin && PimAllowedOrigins::allows(allowedOrigins_, *origin)) return true;
  logError(platform::format("# NativeMessagingHost : refused, page origin not allowed : # %@ #",
                            KavexOrvEEPluginLogger::shownText(origin)));
  refused_ = true;
  return false;
}

// The browser can take seconds after its start to hand the extension its managed storage; the host reads the
// administrator's files itself and answers at once, with the list it holds pages to.
void KavexOrvEENativeMessagingHost::receiveOriginsQuery() {
  if (serving_ || refused_) {
    logError("# NativeMessagingHost : refused, origins asked on a page's port");
    return;
  }
  (void)writer_.write({{"type", "origins"}, {"origins", allowedOrigins_}});
  answered_ = true;
}

void KavexOrvEENativeMessagingHost::receiveCall(const NativeMessagingCall& call) {
  if (!serving_) {
    logError(
        platform::format("# NativeMessagingHost : refused, call before the page's origin was checked : %@",
                         KavexOrvEEPluginLogger::shownText(call.method)));
    return;
  }
  const Method* method = nullptr;
  for (const Method& candidate : kMethods) {
    if (call.method == candidate.name) method = &candidate;
  }
  if (method == nullptr) {
    logError(platform::format("# NativeMessagingHost : Unknown method called : %@",
                              KavexOrvEEPluginLogger::shownText(call.method)));
    return;
  }
  if (method->wrongArgumentsLine != nullptr && (call.argumentCount != 1 || !call.text)) {
    logError(platform::formatWithArguments(method->wrongArgumentsLine,
                                           std::array{platform::FormatArgument(call.argumentCount)}));
    return;
  }
  if (!known_) refreshState();
  method->run(call.text.value_or(std::string()), known_);
  if (call.method == "startParticipant" || known_->running != watch_.running()) {
    // A start changes what runs, and a page's check that the watch did not expect (a participant started
    // out of sight, or one that ended a moment ago) is looked into: the page hears of it at once.
    refreshState();
  } else if (known_ != pushed_) {
    push(*known_);
  }
}

void KavexOrvEENativeMessagingHost::refreshState() {
  // Nothing of the participant is looked at, or told, for a page whose origin is not yet accepted.
  if (!serving_) return;
  watch_.look();
  publish();
}

void KavexOrvEENativeMessagingHost::lookSlowly() {
  if (!serving_) return;
  watch_.lookSlowly();
  publish();
}

void KavexOrvEENativeMessagingHost::participantSpoke() {
  if (serving_ && watch_.lookOnMessage()) publish();
}

void KavexOrvEENativeMessagingHost::publish() {
  known_ = State{watch_.running(), PimCommonServices::participantVersion().value_or(std::string())};
  if (known_ != pushed_) push(*known_);
}

void KavexOrvEENativeMessagingHost::push(const State& state) {
  try {
    if (writer_.write(stateMessage(state.running, state.version))) pushed_ = state;
    return;
  } catch (const std::length_error& e) {
    // Only a version from the participant's bundle makes a state this large. The page still learns whether
    // the participant runs, with the version's beginning, and the line is written once for this state, not
    // at every look.
    logError(
        platform::format("# NativeMessagingHost : state not sent whole, reason : %@; the version is cut "
                         "to its first %lu characters",
                         std::string_view(e.what()), static_cast<unsigned long>(kLongestVersionInAState)));
  }
  pushed_ = state;
  try {
    (void)writer_.write(stateMessage(
        state.running,
        state.version.substr(0, platform::utf8Prefix(state.version, kLongestVersionInAState).bytes)));
  } catch (const std::length_error& e) {
    logError(
        platform::format("# NativeMessagingHost : state not sent, reason : %@", std::string_view(e.what())));
  }
}
