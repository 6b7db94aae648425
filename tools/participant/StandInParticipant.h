#pragma once
// The stand-in participant application: the "PA" end of the messaging, which announces itself to "EEC"
// with its launch file's text and answers each message by the small command set of docs/PROTOCOL.md.

#include <cstdint>
#include <memory>
#include <string>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "PimServices/PimIPCControllerDelegate.h"

class StandInParticipant final : public PimIPCControllerDelegate {
 public:
  StandInParticipant();
  ~StandInParticipant() override;
  StandInParticipant(const StandInParticipant&) = delete;
  StandInParticipant& operator=(const StandInParticipant&) = delete;

  bool announce(const std::string& launchText);
  bool quitRequested() const { return quitRequested_; }

  void didReceiveIPCMessage(PimIPCController& controller, const PimIPCMessage& message) override;

 private:
  void answer(const std::string& text);
  void repeat(std::uint64_t next, std::uint64_t count, const std::string& payload);

  std::shared_ptr<PimDistributedNotificaionIPCController> controller_;
  std::uint64_t received_ = 0;
  bool quitRequested_ = false;
};
