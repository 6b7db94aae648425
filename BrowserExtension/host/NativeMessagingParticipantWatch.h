#pragma once
// Whether the participant application runs, as the native-messaging host keeps it for its page without
// looking through every process of the machine while nothing happens. A look (the running check without
// its log lines: every process's executable) is made when the host has a reason: at its start, after its
// own launch, at the participant's first message, when a page's own check disagrees, and when the process
// that a look found has ended, which the kernel tells (platform::ProcessEndWatch). For a participant started
// out of the host's sight that says nothing there is a slow look, which never looks while a process that a
// look found runs, and is spaced by what a look costs, so looks take at most a 2000th of a core however
// many processes the machine has.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "Platform/ProcessEndWatch.h"

class NativeMessagingParticipantWatch {
 public:
  // How often the host calls lookSlowly(), and at most what share of one core the looks take.
  static constexpr std::chrono::seconds kSlowLookInterval{5};
  static constexpr int kLookCostShare = 2000;

  // `ended` runs on the run loop when the participant process that a look found has ended and the watch
  // has looked again (another copy may run).
  explicit NativeMessagingParticipantWatch(std::function<void()> ended) : ended_(std::move(ended)) {}

  bool running() const { return end_ != nullptr; }

  void look();

  // Every kSlowLookInterval: a look, unless a process that a look found runs, or the last look was too
  // recent for what it cost.
  void lookSlowly();

  // A message from the participant came. Answers whether that made a look: unless it is known to run, and
  // at most once after each other look, so a participant that is never seen running (a script, whose
  // executable is its interpreter) does not make every message a look.
  bool lookOnMessage();

 private:
  void awaitEndOf(int processIdentifier);

  std::function<void()> ended_;
  std::unique_ptr<platform::ProcessEndWatch> end_;
  std::clock_t lastLookCost_ = 0;  // CPU time
  int slowLooksSkipped_ = 0;
  bool lookedOnMessage_ = false;
};
