/*
 * Gives the base endpoint failing fallbacks that log each call; a transport overrides sendMessage
 * but can only hide initWithLocalID, which is static.
 */
#include "PimServices/PimIPCController.h"

#include "Platform/SystemLog.h"

std::shared_ptr<PimIPCController> PimIPCController::initWithLocalID(const std::string&, const std::string&) {
  platform::SystemLog::write(
      "*** -[PimIPCController initWithLocalID:peerID:]: unrecognised operation: the controller is abstract");
  return nullptr;
}

PimIPCController::~PimIPCController() = default;

// The error argument stays unwritten here, so the false result is the caller's only sign.
bool PimIPCController::sendMessage(const std::string&, platform::Error*) noexcept {
  platform::SystemLog::print(
      "*** -[PimIPCController sendMessage:error:]: unrecognised operation sent to instance %p: the "
      "controller "
      "is abstract",
      static_cast<const void*>(this));
  return false;
}
