#pragma once
// The page boundary of the native-messaging host: the extension's messages run the participant control
// functions that the plug-in runs, with the same log lines, and the page's synchronous methods answer from
// the state (running, version) that the host pushes at start and whenever it changes.
//
// From the extension: {"type": "hello", "userAgent": ..., "extensionVersion": ...} once, and
// {"type": "call", "method": one of the five, "argumentCount": n, "text": the argument when it is a string}.
// To the extension: {"type": "state", "running": 0 or 1, "version": ...} and
// {"type": "message", "text": ...} (from the participant application, through the bridge).

#include <optional>
#include <string>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserExtension/host/NativeMessagingRequest.h"

class KavexOrvEENativeMessagingHost {
 public:
  // `writer` is not owned. The bridge that the participant control functions send through is the
  // caller's, in g_pluginIPCController.
  explicit KavexOrvEENativeMessagingHost(NativeMessagingFrameWriter& writer) : writer_(writer) {}

  // One frame from the browser. A refused frame, or a message of no known shape, logs one Error line.
  void receive(const NativeMessagingFrameReader::Frame& frame);

  // Looks at the participant application without writing log lines, and pushes the state when it is not
  // what the page last got (the first call always pushes).
  void refreshState();

  struct State {
    bool running = false;
    std::string version;
    bool operator==(const State&) const = default;
  };

 private:
  void receiveHello(const NativeMessagingHello& hello);
  void receiveCall(const NativeMessagingCall& call);
  void push(const State& state);

  NativeMessagingFrameWriter& writer_;
  std::optional<State> pushed_;
  std::optional<State> known_;  // the newest state, from a page call or a silent look
};
