#pragma once
// The page boundary of the native-messaging host: the extension's messages run the participant control
// functions that the plug-in runs, with the same log lines, and the page's synchronous methods answer from
// the state (running, version) that the host pushes at start and whenever it changes.
//
// From the extension: {"type": "hello", "userAgent": ..., "extensionVersion": ..., "origin": the page's}
// once, and {"type": "call", "method": one of the five, "argumentCount": n, "text": the argument when it is a
// string}. Nothing is served before a greeting names an allowed origin; a greeting that names another ends
// the host's work.
// To the extension: {"type": "state", "running": 0 or 1, "version": ...} and
// {"type": "message", "text": ...} (from the participant application, through the bridge).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserExtension/host/NativeMessagingRequest.h"

class KavexOrvEENativeMessagingHost {
 public:
  // `writer` is not owned. `servePage` runs once, when the page's origin is found among `allowedOrigins`
  // (match patterns): the caller makes there the bridge that the participant control functions send
  // through, in g_pluginIPCController.
  KavexOrvEENativeMessagingHost(NativeMessagingFrameWriter& writer, std::vector<std::string> allowedOrigins,
                                std::function<void()> servePage)
      : writer_(writer), allowedOrigins_(std::move(allowedOrigins)), servePage_(std::move(servePage)) {}

  bool serving() const { return serving_; }
  bool refused() const { return refused_; }  // the page's origin is not allowed

  // One frame from the browser. A refused frame, or a message of no known shape, logs one Error line.
  void receive(const NativeMessagingFrameReader::Frame& frame);

  // Looks at the participant application without writing log lines, and pushes the state when it is not
  // what the page last got (the first call always pushes). Nothing while the page is not served.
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

  bool acceptOrigin(const std::optional<std::string>& origin);

  NativeMessagingFrameWriter& writer_;
  std::vector<std::string> allowedOrigins_;
  std::function<void()> servePage_;
  bool serving_ = false;
  bool refused_ = false;
  std::optional<State> pushed_;
  std::optional<State> known_;  // the newest state, from a page call or a silent look
};
