#pragma once
// The bridge between the page and the participant application: page messages go out over the
// distributed-notification transport ("EEC" to "PA"); messages for "EEC" are handed to the page's
// "handleMessageFromParticipant" through the page seam.

#include <memory>
#include <string>

#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"
#include "PimServices/PimIPCController.h"
#include "PimServices/PimIPCControllerDelegate.h"

class KavexOrvEEPluginIPCController final
    : public PimIPCControllerDelegate,
      public std::enable_shared_from_this<KavexOrvEEPluginIPCController> {
 public:
  // Listens from here on. `page` is not owned and must outlive the bridge.
  static std::shared_ptr<KavexOrvEEPluginIPCController> init(KavexOrvEEEventEntryClient& page);
  ~KavexOrvEEPluginIPCController() override;  // stops listening
  KavexOrvEEPluginIPCController(const KavexOrvEEPluginIPCController&) = delete;
  KavexOrvEEPluginIPCController& operator=(const KavexOrvEEPluginIPCController&) = delete;

  // The transport's answer: true even when nobody listens; false for a message that cannot travel.
  bool sendMessageToParticipant(const std::string& message);

  // Makes sure the bus already delivers the participant application's messages to this bridge, waiting a
  // moment at most: a program started now may post before the page thread's loop runs again. False when
  // that could not be confirmed (no bus, no answer in time); messages then may or may not arrive.
  bool confirmListening();

  void didReceiveIPCMessage(PimIPCController& controller, const PimIPCMessage& message) override;

  // True once the page's function was called. An absent message is dropped (false, nothing logged); a
  // message that is not text, or a failing page call, logs one Error line and answers false.
  bool sendMessageToEventEntryClient(const PimIPCMessage& message);

 private:
  explicit KavexOrvEEPluginIPCController(KavexOrvEEEventEntryClient& page) : page_(page) {}

  std::shared_ptr<PimIPCController> _pluginIPCController;
  KavexOrvEEEventEntryClient& page_;
};

// The bridge of the newest live plug-in instance; empty while there is none.
extern std::shared_ptr<KavexOrvEEPluginIPCController> g_pluginIPCController;
