#pragma once
// An endpoint of the inter-process messaging: sends message texts to its peer and hands incoming ones to its
// delegate. Abstract: a concrete transport provides construction and sending.

#include <memory>
#include <string>

#include "PimServices/PimIPCControllerDelegate.h"
#include "Platform/Error.h"

class PimIPCController {
 public:
  // A bare controller has no transport: yields none, and the system log reports an unrecognised operation.
  static std::shared_ptr<PimIPCController> initWithLocalID(const std::string& localID,
                                                           const std::string& peerID);

  virtual ~PimIPCController();
  PimIPCController(const PimIPCController&) = delete;
  PimIPCController& operator=(const PimIPCController&) = delete;

  // Sends one message to the peer. Without a transport: false, and the system log reports an unrecognised
  // operation.
  virtual bool sendMessage(const std::string& message, platform::Error* error) noexcept;

  // Not owned: whoever sets the delegate keeps it alive while the controller may deliver to it.
  PimIPCControllerDelegate* delegate() const { return _delegate; }
  void setDelegate(PimIPCControllerDelegate* delegate) { _delegate = delegate; }

 protected:
  PimIPCController() = default;

  PimIPCControllerDelegate* _delegate = nullptr;
};
