#pragma once
// The receiver of an IPC controller's incoming messages. Its one operation is required, so every delegate
// can take what arrives; a controller without a delegate drops the message.

#include <optional>

#include "Platform/Notification.h"

class PimIPCController;

// A received message exactly as it travelled: normally a text; absent when the notification carried none;
// another kind of value when the poster sent one. Handed on without conversion.
using PimIPCMessage = std::optional<platform::NotificationValue>;

class PimIPCControllerDelegate {
 public:
  virtual ~PimIPCControllerDelegate() = default;

  // Called on the run loop's thread with the controller that received `message`.
  virtual void didReceiveIPCMessage(PimIPCController& controller, const PimIPCMessage& message) = 0;
};
