/*
 * Incoming traffic enters at didReceiveIPCMessage, called by the transport, and goes through
 * sendMessageToEventEntryClient, which unwraps the text and hands it to the page. Outgoing text
 * goes straight to the transport. Bridge and transport are tied by a raw delegate pointer, set
 * when the bridge is built and cleared when it is destroyed, so the bridge's lifetime decides how
 * long messages are heard.
 */
#include "BrowserPlugin/KavexOrvEEPluginIPCController.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <variant>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/Format.h"

std::shared_ptr<KavexOrvEEPluginIPCController> g_pluginIPCController;

namespace {

constexpr const char* kLocalID = "EEC";
constexpr const char* kPeerID = "PA";
// A bus answers in well under a millisecond; one that does not answer at all costs the page no more.
constexpr std::chrono::milliseconds kLongestListeningCheck{200};

// Builds the reason that ends up in the Error line; a value with signature "i" gives "the message
// is not text but a value of D-Bus type i".
std::string describeKind(const platform::NotificationValue& value) {
  if (const auto* other = std::get_if<platform::OtherNotificationValue>(&value)) {
    return "the message is not text but a value of D-Bus type " + other->signature;
  }
  return "the message is not text";
}

}  // namespace

std::shared_ptr<KavexOrvEEPluginIPCController> KavexOrvEEPluginIPCController::init(
    KavexOrvEEEventEntryClient& page) {
  std::shared_ptr<KavexOrvEEPluginIPCController> bridge(new KavexOrvEEPluginIPCController(page));
  // This may come back empty. The bridge is returned all the same, and then sending and
  // confirmListening both answer false.
  bridge->_pluginIPCController = PimDistributedNotificaionIPCController::initWithLocalID(kLocalID, kPeerID);
  if (bridge->_pluginIPCController) bridge->_pluginIPCController->setDelegate(bridge.get());
  return bridge;
}

KavexOrvEEPluginIPCController::~KavexOrvEEPluginIPCController() {
  // The transport holds only a raw pointer to this object, so it must be cleared before the memory
  // goes.
  if (_pluginIPCController) _pluginIPCController->setDelegate(nullptr);
}

bool KavexOrvEEPluginIPCController::sendMessageToParticipant(const std::string& message) {
  if (!_pluginIPCController) return false;
  return _pluginIPCController->sendMessage(message, nullptr);
}

bool KavexOrvEEPluginIPCController::confirmListening() {
  return _pluginIPCController &&
         platform::DistributedNotificationCenter::defaultCenter().confirmObservations(kLongestListeningCheck);
}

void KavexOrvEEPluginIPCController::didReceiveIPCMessage(PimIPCController& /*controller*/,
                                                         const PimIPCMessage& message) {
  // The page may end this bridge from inside its callback (by removing the plug-in); it lives until the
  // delivery is over.
  const std::shared_ptr<KavexOrvEEPluginIPCController> self = weak_from_this().lock();
  (void)sendMessageToEventEntryClient(message);
}

bool KavexOrvEEPluginIPCController::sendMessageToEventEntryClient(const PimIPCMessage& message) {
  if (!message) return false;
  try {
    // get_if yields null for another alternative instead of throwing; the throw below then sends
    // non-text through the same catch as a failing page call.
    const auto* text = std::get_if<std::string>(&*message);
    if (text == nullptr) throw std::invalid_argument(describeKind(*message));
    return page_.handleMessageFromParticipant(*text);
  } catch (const std::exception& e) {
    KavexOrvEEPluginLogger::printLogError(platform::format(
        " # sendMessageToEventEntryClient : failed, reason : %@", std::string_view(e.what())));
    return false;
  }
}
