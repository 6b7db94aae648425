#include "BrowserExtension/host/KavexOrvEENativeMessagingEventEntryClient.h"

bool KavexOrvEENativeMessagingEventEntryClient::handleMessageFromParticipant(std::string_view message) {
  return writer_.write({{"type", "message"}, {"text", message}});
}
