#pragma once
// The page boundary of the native-messaging host: the extension's messages run the participant control
// functions that the plug-in runs, with the same log lines, and the page's synchronous methods answer from
// the state (running, version) that the host pushes once the page's origin is accepted and whenever it
// changes. Whether the participant runs is kept by a NativeMessagingParticipantWatch, which looks only when
// there is a reason, and never before the page's origin is accepted.
//
// From the extension: {"type": "hello", "userAgent": ..., "extensionVersion": ..., "origin": the page's}
// once, and {"type": "call", "method": one of the five, "argumentCount": n, "text": the argument when it is a
// string}. Nothing is served before a greeting names an allowed origin; a greeting that names another ends
// the host's work. Or, from the background for no page, {"type": "origins"} as the only message: answered
// with {"type": "origins", "origins": the allowed match patterns}, which ends the host's work.
// To the extension: {"type": "state", "running": 0 or 1, "version": ...} and
// {"type": "message", "text": ...} (from the participant application, through the bridge).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BrowserExtension/host/NativeMessagingFrameReader.h"
#include "BrowserExtension/host/NativeMessagingFrameWriter.h"
#include "BrowserExtension/host/NativeMessagingParticipantWatch.h"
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
  bool refused() const { return refused_; }    // the page's origin is not allowed
  bool answered() const { return answered_; }  // the origins were asked and told, for no page

  // One frame from the browser. A refused frame, or a message of no known shape, logs one Error line.
  void receive(const NativeMessagingFrameReader::Frame& frame);

  // Whether `frame` is the background's question which origins are allowed.
  static bool asksForOrigins(const NativeMessagingFrameReader::Frame& frame);

  // Looks at the participant application without writing log lines, and pushes the state when it is not
  // what the page last got (the first call always pushes). Nothing while the page is not served.
  void refreshState();

  // Every NativeMessagingParticipantWatch::kSlowLookInterval: reads the installed version, and looks for a
  // participant started out of the host's sight when the watch allows; pushes a change. Nothing while the
  // page is not served.
  void lookSlowly();

  // A message from the participant application is about to be handed to the page: a participant that was
  // not known to run is looked for, so the page learns that it runs before it reads the message.
  void participantSpoke();

  struct State {
    bool running = false;
    std::string version;
    bool operator==(const State&) const = default;
  };

 private:
  void receiveHello(const NativeMessagingHello& hello);
  void receiveCall(const NativeMessagingCall& call);
  void receiveOriginsQuery();
  // The watch's answer with the installed version, pushed when it is not what the page last got.
  void publish();
  void push(const State& state);

  bool acceptOrigin(const std::optional<std::string>& origin);

  NativeMessagingFrameWriter& writer_;
  std::vector<std::string> allowedOrigins_;
  std::function<void()> servePage_;
  bool serving_ = false;
  bool refused_ = false;
  bool answered_ = false;
  std::optional<State> pushed_;
  std::optional<State> known_;  // the newest state, from a page call or the watch
  NativeMessagingParticipantWatch watch_{[this] { publish(); }};
};
