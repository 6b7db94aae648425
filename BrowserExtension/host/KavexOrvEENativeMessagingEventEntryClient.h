#pragma once
// The page as the native-messaging host reaches it: a message from the participant application becomes one
// frame {"type": "message", "text": ...} on standard output, which the extension hands to the page's
// "handleMessageFromParticipant".

#include <string_view>

#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"

class KavexOrvEENativeMessagingEventEntryClient final : public KavexOrvEEEventEntryClient {
 public:
  // `writer` is not owned and must outlive the client.
  explicit KavexOrvEENativeMessagingEventEntryClient(NativeMessagingFrameWriter& writer) : writer_(writer) {}

  // False when the browser has gone; throws std::length_error when the message would be over the browser's
  // limit, so the bridge logs the refusal with its reason and the port stays open.
  bool handleMessageFromParticipant(std::string_view message) override;

 private:
  NativeMessagingFrameWriter& writer_;
};
