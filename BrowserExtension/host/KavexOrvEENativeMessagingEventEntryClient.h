#pragma once
// The page as the native-messaging host reaches it: a message from the participant application becomes one
// frame {"type": "message", "text": ...} on standard output, which the extension hands to the page's
// "handleMessageFromParticipant".

#include <functional>
#include <string_view>
#include <utility>

#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserPlugin/KavexOrvEEEventEntryClient.h"

class KavexOrvEENativeMessagingEventEntryClient final : public KavexOrvEEEventEntryClient {
 public:
  // `writer` is not owned and must outlive the client. `beforeMessage` runs before each message is handed
  // on (the host then tells the page of a participant it did not know to run, ahead of its message).
  KavexOrvEENativeMessagingEventEntryClient(NativeMessagingFrameWriter& writer,
                                            std::function<void()> beforeMessage)
      : writer_(writer), beforeMessage_(std::move(beforeMessage)) {}

  // False when the browser has gone; throws std::length_error when the message would be over the browser's
  // limit, so the bridge logs the refusal with its reason and the port stays open.
  bool handleMessageFromParticipant(std::string_view message) override;

 private:
  NativeMessagingFrameWriter& writer_;
  std::function<void()> beforeMessage_;
};
