/*
 * Runs the hook before the write, and returns the writer's answer to the bridge.
 */
#include "BrowserExtension/host/KavexOrvEENativeMessagingEventEntryClient.h"

bool KavexOrvEENativeMessagingEventEntryClient::handleMessageFromParticipant(std::string_view message) {
  if (beforeMessage_) beforeMessage_();
  return writer_.write({{"type", "message"}, {"text", message}});
}
