#pragma once
// The IPC controller over distributed notifications: a message to the peer is a notification named
// KavexNotificationNamePrefix + peer ID whose user information holds the text under KavexJSONStringKey;
// it listens, from construction to teardown, under the prefix + its local ID.

#include <memory>
#include <string>

#include "PimServices/PimIPCController.h"
#include "Platform/Notification.h"

extern const char* const KavexNotificationNamePrefix;  // "com.kavex.palisto.ipcnotification."
extern const char* const KavexJSONStringKey;           // "KavexJSONStringKey"

class PimDistributedNotificaionIPCController : public PimIPCController {
 public:
  // Listening starts here; the delegate is still unset. None only when memory runs out.
  static std::shared_ptr<PimDistributedNotificaionIPCController> initWithLocalID(const std::string& localID,
                                                                                 const std::string& peerID);
  ~PimDistributedNotificaionIPCController() override;  // stops all listening; the delegate is not told

  // The notification center's callback: hands the value under KavexJSONStringKey, unchanged (absent when
  // missing), to the delegate; without a delegate the notification is dropped.
  void handleNotification(const platform::Notification& notification) noexcept;

  // Posts one message to the peer, delivered at once; true even when nobody receives it. False, with
  // `error` written, only for a message that cannot travel whole (too large for the bus, not UTF-8 text).
  bool sendMessage(const std::string& message, platform::Error* error) noexcept override;

  const std::string& peerID() const { return _peerID; }

 private:
  explicit PimDistributedNotificaionIPCController(std::string peerID);

  const std::string _peerID;
  const std::string _peerNotificationName;  // KavexNotificationNamePrefix + _peerID, made once
};
