#pragma once
// The run loop of the main thread: the GLib default main context, iterated here by programs that have no
// loop of their own (tests, the stand-in participant). Inside a browser the browser iterates it.

#include <chrono>
#include <functional>

namespace platform {

class RunLoop {
 public:
  RunLoop() = delete;

  // Handles events for `duration`, sleeping while there are none.
  static void runFor(std::chrono::milliseconds duration);

  // Handles events until `predicate` holds or `timeout` passes; answers whether the predicate held. It is
  // checked after every event and at least every 20 ms.
  static bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

  // One turn of the loop: sleeps until the first event or the end of `longestWait`, whichever comes first,
  // without waking up in between, and handles what is ready then. For a program that spends most of its
  // time waiting and must not pay for waking up while nothing happens.
  static void runOnce(std::chrono::milliseconds longestWait);

  // Handles the events that are ready now, without waiting.
  static void runPending();

  // Runs `task` once on the main thread's loop, at its next iteration, never inside this call. Callable
  // from any thread.
  static void post(std::function<void()> task);
};

}  // namespace platform
