#pragma once
// Tells on the main thread's run loop (the GLib default main context) that a process has ended, any process
// of the user, a child or not. The kernel tells through the process's pidfd, which becomes readable at its
// end, so the wait costs no wake-up at all; where it gives no pidfd (an older kernel, a sandbox that refuses
// the call, no descriptor left), the process is looked at four times a second instead (one readlink of its
// executable, which a process that has ended, a zombie included, no longer has).

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class ProcessEndWatch {
 public:
  static constexpr std::chrono::milliseconds kLookWithoutPidfd{250};

  // `ended` runs once, on the run loop, never inside this call; at once when the process has already gone.
  // It may destroy the watch.
  ProcessEndWatch(int processIdentifier, std::function<void()> ended);
  ~ProcessEndWatch();  // `ended` never runs after this
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

  int processIdentifier() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
