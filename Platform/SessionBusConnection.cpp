#include "Platform/SessionBusConnection.h"

#include <glib.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "Platform/LogText.h"
#include "Platform/NotificationWireFormat.h"
#include "Platform/SystemLog.h"

namespace platform {

namespace {

// Messages handled per dispatch, so a flood cannot starve the other sources of the main context.
constexpr int kMessagesPerDispatch = 256;

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// The GLib source that watches the connection's descriptor, and the callbacks that sd-bus runs.
struct SessionBusDriver {
  struct Source {
    GSource base;
    SessionBusConnection* connection;
  };

  static SessionBusConnection& connectionOf(GSource* source) {
    return *reinterpret_cast<Source*>(source)->connection;
  }
  static gboolean prepare(GSource* source, gint* timeout) {
    return connectionOf(source).prepareEvents(*timeout) > 0;
  }
  static gboolean check(GSource* source) {
    SessionBusConnection& connection = connectionOf(source);
    if (connection.isDispatching()) return FALSE;
    if (g_source_query_unix_fd(source, connection.fdTag_) != 0) return TRUE;
    int timeout = -1;
    return connection.prepareEvents(timeout) > 0;
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    return connectionOf(source).dispatch() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static inline GSourceFuncs functions = {prepare, check, dispatch, nullptr, nullptr, nullptr};

  static int handleMessage(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    try {
      if (!sd_bus_message_is_signal(message, NotificationWireFormat::interfaceName,
                                    NotificationWireFormat::memberName) ||
          std::strcmp(sd_bus_message_get_path(message), NotificationWireFormat::objectPath) != 0)
        return 0;
      if (auto notification = NotificationWireFormat::readBody(message))
        static_cast<SessionBusConnection*>(userdata)->listener_.connectionReceivedNotification(*notification);
    } catch (const std::exception& e) {
      SystemLog::print("DistributedNotificationCenter: could not deliver a notification: %s", e.what());
    } catch (...) {
      SystemLog::write("DistributedNotificationCenter: could not deliver a notification");
    }
    return 0;
  }

  // Answering here keeps the connection open when the bus refuses a subscription.
  static int handleMatchInstalled(sd_bus_message* reply, void*, sd_bus_error*) noexcept {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
      SystemLog::print("DistributedNotificationCenter: the session bus refused a subscription: %s",
                       error->message ? error->message : error->name);
    return 0;
  }
};

void SessionBusConnection::BusUnref::operator()(sd_bus* bus) const {
  // Closing without flushing: flushing could wait for a bus that no longer reads.
  sd_bus_close_unref(bus);
}

void SessionBusConnection::SlotUnref::operator()(sd_bus_slot* slot) const {
  sd_bus_slot_unref(slot);
}

void SessionBusConnection::SourceRelease::operator()(GSource* source) const {
  g_source_destroy(source);
  g_source_unref(source);
}

std::unique_ptr<SessionBusConnection> SessionBusConnection::open(const std::string& address,
                                                                 Listener& listener, Error& error) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusPtr bus(raw);
  const auto fail = [&](int code, const char* what) {
    error = Error{code, std::string(what) + " " + escapeLineBreaks(address) + ": " +
                            std::generic_category().message(-code)};
    return nullptr;
  };
  if (r < 0) return fail(r, "Could not create a connection to");
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0)
    return fail(r, "Could not use the bus address");
  sd_bus_set_bus_client(bus.get(), 1);
  // The bus going away must never end the hosting process.
  sd_bus_set_exit_on_disconnect(bus.get(), 0);
  sd_bus_set_description(bus.get(), "distributed-notifications");
  if ((r = sd_bus_start(bus.get())) < 0) return fail(r, "Could not connect to the session bus at");
  const int fd = sd_bus_get_fd(bus.get());
  if (fd < 0) return fail(fd, "Could not watch the connection to");

  std::unique_ptr<SessionBusConnection> connection(new SessionBusConnection(std::move(bus), listener));
  sd_bus_slot* filter = nullptr;
  if ((r = sd_bus_add_filter(connection->bus_.get(), &filter, SessionBusDriver::handleMessage,
                             connection.get())) < 0)
    return fail(r, "Could not listen on the connection to");
  connection->filter_.reset(filter);
  GSource* source = g_source_new(&SessionBusDriver::functions, sizeof(SessionBusDriver::Source));
  reinterpret_cast<SessionBusDriver::Source*>(source)->connection = connection.get();
  connection->source_.reset(source);
  connection->fdTag_ = g_source_add_unix_fd(source, fd, G_IO_IN);
  g_source_set_name(source, "distributed notifications");
  // GLib takes a blocked source's descriptor out of the poll set and puts it back around every dispatch,
  // waking the loop twice each time; this source keeps out of nested dispatch by itself (prepareEvents).
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  return connection;
}

SessionBusConnection::SessionBusConnection(BusPtr bus, Listener& listener)
    : bus_(std::move(bus)), listener_(listener) {}

SessionBusConnection::~SessionBusConnection() {
  // The source and the filter first: nothing may call back into a half-destroyed connection.
  source_.reset();
  filter_.reset();
  bus_.reset();
}

bool SessionBusConnection::isOpen() const {
  return sd_bus_is_open(bus_.get()) > 0;
}

void SessionBusConnection::watch(int events) {
  // Only on a change: GLib wakes the context up whenever the events are set.
  if (events == watchedEvents_) return;
  g_source_modify_unix_fd(source_.get(), fdTag_, static_cast<GIOCondition>(events));
  watchedEvents_ = events;
}

int SessionBusConnection::prepareEvents(int& timeoutMilliseconds) {
  if (dispatching_) {
    // A callback that runs the loop itself gets nothing from this connection until it returns: sd-bus cannot
    // be entered twice, and a descriptor left watched would spin the inner loop.
    watch(0);
    timeoutMilliseconds = -1;
    return 0;
  }
  watch(std::max(sd_bus_get_events(bus_.get()), 0));
  std::uint64_t until = 0;
  const int r = sd_bus_get_timeout(bus_.get(), &until);
  if (r < 0) {  // closed: dispatch once more, so the closure is noticed
    timeoutMilliseconds = 0;
    return 1;
  }
  if (until == UINT64_MAX) {
    timeoutMilliseconds = -1;
    return 0;
  }
  const std::uint64_t now = monotonicMicroseconds();
  if (until <= now) {
    timeoutMilliseconds = 0;
    return 1;
  }
  const std::uint64_t milliseconds = (until - now + 999) / 1000;
  timeoutMilliseconds = milliseconds > G_MAXINT ? G_MAXINT : static_cast<int>(milliseconds);
  return 0;
}

bool SessionBusConnection::dispatch() {
  if (dispatching_) return true;
  dispatching_ = true;
  // Stops at a closure: what sd-bus does on a closing connection (failing the pending requests) is of no use.
  for (int handled = 0; handled < kMessagesPerDispatch && isOpen(); ++handled) {
    if (sd_bus_process(bus_.get(), nullptr) <= 0) break;
  }
  dispatching_ = false;
  if (isOpen()) {
    if (!ready_ && sd_bus_is_ready(bus_.get()) > 0) {
      ready_ = true;
      listener_.connectionReady(*this);
    }
    return true;
  }
  // The listener may destroy this connection: touch nothing after telling it.
  listener_.connectionClosed(*this);
  return false;
}

// The match rules go to the bus as they are written (sd-bus's own rule parser reads quotes differently),
// and the filter hands on what the bus sends.
bool SessionBusConnection::subscribe(const std::string& name) {
  if (subscriptions_.contains(name)) return true;
  const std::string rule = NotificationWireFormat::matchRuleForName(name);
  const int r = sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "AddMatch",
                                         SessionBusDriver::handleMatchInstalled, this, "s", rule.c_str());
  if (r < 0) {
    SystemLog::print("DistributedNotificationCenter: could not observe %@: %s", name,
                     std::generic_category().message(-r));
    return false;
  }
  subscriptions_.insert(name);
  ++subscriptionRequests_;
  return true;
}

bool SessionBusConnection::confirmSubscriptions(std::uint64_t timeoutMicroseconds) {
  if (confirmedRequests_ == subscriptionRequests_) return true;
  // Inside a dispatch sd-bus is already busy with this connection; what arrives shows it works anyway.
  if (dispatching_ || !isOpen()) return false;
  const std::uint64_t requests = subscriptionRequests_;
  sd_bus_message* reply = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.Peer", "Ping");
  // Other messages that arrive meanwhile wait in sd-bus's queue for the next dispatch.
  if (r >= 0) r = sd_bus_call(bus_.get(), call, timeoutMicroseconds, &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) return false;
  confirmedRequests_ = requests;
  return true;
}

void SessionBusConnection::unsubscribe(const std::string& name) {
  if (subscriptions_.erase(name) == 0) return;
  const std::string rule = NotificationWireFormat::matchRuleForName(name);
  // No answer is awaited: without a reply handler the call expects none.
  sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RemoveMatch", nullptr, nullptr, "s", rule.c_str());
}

int SessionBusConnection::post(const std::string& name, const std::optional<NotificationUserInfo>& userInfo) {
  // Refused before the message is built; a message larger than the bound goes alone.
  const std::uint64_t length = NotificationWireFormat::signalLength(name, userInfo);
  forgetWrittenPosts();
  if (queuedWrites() >= maximumQueuedMessages ||
      (queuedPostBytes_ > 0 && queuedPostBytes_ + length > maximumQueuedPostBytes))
    return -ENOBUFS;
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_signal(bus_.get(), &raw, NotificationWireFormat::objectPath,
                                NotificationWireFormat::interfaceName, NotificationWireFormat::memberName);
  if (r < 0) return r;
  const std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(raw, sd_bus_message_unref);
  if ((r = NotificationWireFormat::appendBody(message.get(), name, userInfo)) < 0) return r;
  // Writes what the socket takes now; the rest goes out from the main context.
  if ((r = sd_bus_send(bus_.get(), message.get(), nullptr)) < 0) return r;
  queuedPostLengths_.push_back(length);
  queuedPostBytes_ += length;
  forgetWrittenPosts();
  return r;
}

std::uint64_t SessionBusConnection::queuedWrites() const {
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_.get(), &queued) < 0) return 0;
  return queued;
}

std::uint64_t SessionBusConnection::queuedPostBytes() {
  forgetWrittenPosts();
  return queuedPostBytes_;
}

// sd-bus writes its queue in order, so the posts still queued are the newest ones. The other messages in the
// queue (the greeting, subscriptions, sd-bus's own replies) can only make the sum too high, never too low,
// and only until the queue empties.
void SessionBusConnection::forgetWrittenPosts() {
  const std::uint64_t queued = queuedWrites();
  while (queuedPostLengths_.size() > queued) {
    queuedPostBytes_ -= queuedPostLengths_.front();
    queuedPostLengths_.pop_front();
  }
}

}  // namespace platform
