#pragma once
// The distributed notification center: named notifications with user information, broadcast to every
// observer of that name in any process of the user, over the user's session bus. Used from the main thread;
// callbacks run from the GLib default main context (the run loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Notification.h"

namespace platform {

class SessionBusConnection;

class DistributedNotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  enum class PostResult {
    Sent,     // handed to the bus (delivered to whoever observes the name)
    NoBus,    // no session bus reachable: nothing sent, said once in the system log
    Refused,  // the notification cannot travel whole (too large, not text, ...): logged, nothing sent
  };

  // The one center of the process.
  static DistributedNotificationCenter& defaultCenter();

  // `callback` receives every notification named `name`, from any poster, until `observer` is removed.
  // The observer is an identity only: never dereferenced, never retained.
  void addObserver(const void* observer, Callback callback, const std::string& name);
  // Removes every registration of `observer`. Safe from inside a callback: a removed registration receives
  // nothing more, not even the notification being delivered.
  void removeObserver(const void* observer);

  // Broadcasts at once; the bus knows no suspended delivery, so `deliverImmediately` changes nothing. Never
  // waits for the bus. An absent or empty user information arrives as absent.
  PostResult postNotification(const std::string& name, const std::optional<NotificationUserInfo>& userInfo,
                              bool deliverImmediately, Error* why = nullptr);

  // Iterates the run loop until everything posted has left the process, or `timeout` passes (before a
  // process ends, so queued notifications are not lost).
  bool waitUntilSent(std::chrono::milliseconds timeout);

  // Makes sure that the bus has taken this process's observations so far, so that what another program
  // posts from now on reaches them: waits at most `timeout` for one round trip to the bus, without running
  // the run loop (no callback runs meanwhile). Before starting a program that will post at once, for example.
  // False without a bus, or when it did not answer in time.
  bool confirmObservations(std::chrono::milliseconds timeout);

  // Whether a connection to the bus is open (it may still be authenticating).
  bool isConnected() const;

  // What waits in this process for the bus to read it.
  struct QueuedOutput {
    std::uint64_t messages = 0;
    std::uint64_t postedBytes = 0;  // of the posted notifications among them
  };
  QueuedOutput queuedOutput() const;

  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

 private:
  class Core;
  DistributedNotificationCenter();
  std::unique_ptr<Core> core_;
};

}  // namespace platform
