#pragma once
// One connection of this process's own to the session bus, for distributed notifications: it never ends the
// process when the bus goes away, never waits for the bus, and is driven by a source on the GLib default
// main context, so its callbacks run on the thread that iterates that context.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/Error.h"
#include "Platform/Notification.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;
typedef struct sd_bus_message sd_bus_message;
typedef struct _GSource GSource;  // NOLINT(bugprone-reserved-identifier): GLib's own tag

namespace platform {

class SessionBusConnection {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void connectionReceivedNotification(const Notification& notification) = 0;
    // The bus has answered the greeting: the connection works. Called once, from the main context; the
    // listener must not destroy the connection here.
    virtual void connectionReady(SessionBusConnection& connection) = 0;
    // The bus went away; called from the main context outside message dispatch. The listener may destroy
    // the connection here.
    virtual void connectionClosed(SessionBusConnection& connection) = 0;
  };

  // Connects to the bus at `address` (D-Bus address syntax) without waiting for it to answer.
  static std::unique_ptr<SessionBusConnection> open(const std::string& address, Listener& listener,
                                                    Error& error);
  ~SessionBusConnection();
  SessionBusConnection(const SessionBusConnection&) = delete;
  SessionBusConnection& operator=(const SessionBusConnection&) = delete;

  bool isOpen() const;
  // Whether the bus has answered the greeting (authentication and Hello done).
  bool isReady() const { return ready_; }
  // True while incoming messages are being handed to the listener.
  bool isDispatching() const { return dispatching_; }

  // Asks the bus for the notifications named `name` (once per name) without waiting for its answer;
  // answers false when the request could not be made.
  bool subscribe(const std::string& name);
  void unsubscribe(const std::string& name);
  bool isSubscribed(const std::string& name) const { return subscriptions_.contains(name); }

  // Makes sure that the bus has taken every subscription asked for so far, so that a notification another
  // program posts from now on reaches this process: one round trip to the bus (it handles a connection's
  // requests in order), waited for at most `timeoutMicroseconds` without dispatching anything. Answers at
  // once when nothing was asked since the last confirmation; false when the bus did not answer in time.
  bool confirmSubscriptions(std::uint64_t timeoutMicroseconds);

  // What may wait in this process for the bus to read it. A healthy bus stays far below both, even under a
  // burst posted before the connection has started; beyond them a post is refused, so a bus that stops
  // reading cannot make the process grow without end.
  static constexpr std::uint64_t maximumQueuedPostBytes = std::uint64_t{16} << 20;
  static constexpr std::uint64_t maximumQueuedMessages = 16384;

  // Queues the notification for the bus; a negative errno when it could not be queued, -ENOBUFS when the
  // bounds above leave no room for it.
  int post(const std::string& name, const std::optional<NotificationUserInfo>& userInfo);

  // Messages not yet handed to the bus.
  std::uint64_t queuedWrites() const;
  // Bytes of the posted notifications among them.
  std::uint64_t queuedPostBytes();

 private:
  struct BusUnref {
    void operator()(sd_bus* bus) const;
  };
  struct SlotUnref {
    void operator()(sd_bus_slot* slot) const;
  };
  struct SourceRelease {
    void operator()(GSource* source) const;
  };
  using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
  using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
  using SourcePtr = std::unique_ptr<GSource, SourceRelease>;

  SessionBusConnection(BusPtr bus, Listener& listener);
  friend struct SessionBusDriver;  // the GLib source and sd-bus callbacks

  // Handles what the bus has sent; answers false when the connection has closed (and the listener was told).
  bool dispatch();
  int prepareEvents(int& timeoutMilliseconds);
  void watch(int events);
  void forgetWrittenPosts();

  BusPtr bus_;
  SourcePtr source_;
  void* fdTag_ = nullptr;
  int watchedEvents_ = -1;  // the poll events last asked of GLib
  Listener& listener_;
  SlotPtr filter_;  // sees every incoming message: the bus already sends only the names asked for
  std::set<std::string> subscriptions_;
  std::uint64_t subscriptionRequests_ = 0;  // AddMatch requests made
  std::uint64_t confirmedRequests_ = 0;     // of them, known to have reached the bus
  // The wire length of each post sd-bus may still hold, oldest first, and their sum.
  std::deque<std::uint64_t> queuedPostLengths_;
  std::uint64_t queuedPostBytes_ = 0;
  bool dispatching_ = false;
  bool ready_ = false;
};

}  // namespace platform
