/*
 * Carries message texts between two processes as distributed notifications, with each side
 * listening under its own ID and posting under the peer's. Outgoing text leaves through
 * sendMessage as the single entry of a user information; incoming notifications pass from the
 * center's callback to handleNotification and on to the delegate. The center knows a controller
 * only by its raw address, so registration in initWithLocalID and removal in the destructor must
 * stay paired.
 */
#include "PimServices/PimDistributedNotificaionIPCController.h"

#include <exception>
#include <new>

#include "Platform/DistributedNotificationCenter.h"
#include "Platform/SystemLog.h"

const char* const KavexNotificationNamePrefix = "com.kavex.palisto.ipcnotification.";
const char* const KavexJSONStringKey = "KavexJSONStringKey";

using platform::DistributedNotificationCenter;

std::shared_ptr<PimDistributedNotificaionIPCController>
PimDistributedNotificaionIPCController::initWithLocalID(const std::string& localID,
                                                        const std::string& peerID) {
  try {
    std::shared_ptr<PimDistributedNotificaionIPCController> controller(
        new PimDistributedNotificaionIPCController(peerID));
    // The callback captures a plain pointer because a shared one, kept by the center, would hold
    // the controller alive and its destructor, which ends the registration, would never run.
    auto* observer = controller.get();
    DistributedNotificationCenter::defaultCenter().addObserver(
        observer,
        [observer](const platform::Notification& notification) {
          observer->handleNotification(notification);
        },
        KavexNotificationNamePrefix + localID);
    return controller;
  } catch (const std::exception& e) {
    platform::SystemLog::print("PimDistributedNotificaionIPCController: could not start listening: %s",
                               e.what());
    return nullptr;
  }
}

// Members are initialised in declaration order, so _peerID is ready when the name is built from
// it; the parameter has already been moved from by then.
PimDistributedNotificaionIPCController::PimDistributedNotificaionIPCController(std::string peerID)
    : _peerID(std::move(peerID)), _peerNotificationName(KavexNotificationNamePrefix + _peerID) {}

PimDistributedNotificaionIPCController::~PimDistributedNotificaionIPCController() {
  DistributedNotificationCenter::defaultCenter().removeObserver(this);
}

void PimDistributedNotificaionIPCController::handleNotification(
    const platform::Notification& notification) noexcept {
  // Both catch clauses below keep a delegate's exception inside this noexcept function, where an
  // escaping one would end the process.
  PimIPCControllerDelegate* const receiver = _delegate;
  if (receiver == nullptr) return;
  try {
    // The delegate may end this controller's life; nothing of it is touched afterwards.
    receiver->didReceiveIPCMessage(*this, notification.valueForKey(KavexJSONStringKey));
  } catch (const std::exception& e) {
    platform::SystemLog::print("PimDistributedNotificaionIPCController: the delegate failed: %s", e.what());
  } catch (...) {
    platform::SystemLog::write("PimDistributedNotificaionIPCController: the delegate failed");
  }
}

bool PimDistributedNotificaionIPCController::sendMessage(const std::string& message,
                                                         platform::Error* error) noexcept {
  try {
    // Built in place: the message is copied once, into the one entry.
    std::optional<platform::NotificationUserInfo> userInfo(std::in_place);
    userInfo->try_emplace(KavexJSONStringKey, message);
    platform::Error why;
    const auto result = DistributedNotificationCenter::defaultCenter().postNotification(_peerNotificationName,
                                                                                        userInfo, true, &why);
    // Sent and NoBus both count as success, so true does not show that the peer got the message;
    // the reason given for NoBus is not passed on to the caller.
    if (result != DistributedNotificationCenter::PostResult::Refused) return true;
    if (error) *error = std::move(why);
    return false;
  } catch (const std::exception& e) {
    platform::SystemLog::print("PimDistributedNotificaionIPCController: could not send: %s", e.what());
    if (error) *error = platform::Error{-1, e.what()};
    return false;
  }
}
