#include "Platform/DistributedNotificationCenter.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "Platform/NotificationWireFormat.h"
#include "Platform/ProcessLifetime.h"
#include "Platform/RunLoop.h"
#include "Platform/SessionBusConnection.h"
#include "Platform/SystemLog.h"
#include "Platform/Utf8.h"

namespace platform {
namespace {

// While observers wait for a bus that is gone, it is looked for again after these delays (doubling).
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};

std::string escapedAddressValue(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (g_ascii_isalnum(c) || std::string_view("-_/.\\*").find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 0xF];
    }
  }
  return escaped;
}

// The session bus as every D-Bus client finds it, read afresh on each attempt.
std::optional<std::string> sessionBusAddress() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read only, as everywhere
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read only, as everywhere
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return "unix:path=" + escapedAddressValue(runtime) + "/bus";
  return std::nullopt;
}

// A name as a log line can show it: shortened, and without control characters or broken UTF-8.
std::string shortName(const std::string& name) {
  if (!isValidUtf8(name)) return "(a name that is not UTF-8 text)";
  std::string shown = name.size() <= 120 ? name : name.substr(0, 120) + "...";
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
  return shown;
}

}  // namespace

class DistributedNotificationCenter::Core final : public SessionBusConnection::Listener {
 public:
  Core() = default;
  ~Core() override { shutDown(); }

  // Releases the connection and every source on the main context; afterwards the center does nothing.
  void shutDown() {
    shutDown_ = true;
    cancelRetry();
    connection_.reset();
    registrations_.clear();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void addObserver(const void* observer, Callback callback, const std::string& name) {
    if (!callback || shutDown_) return;
    registrations_.push_back(
        std::make_shared<Registration>(Registration{observer, name, std::move(callback)}));
    if (ensureConnected()) connection_->subscribe(name);
  }

  void removeObserver(const void* observer) {
    std::vector<std::string> names;
    std::erase_if(registrations_, [&](const std::shared_ptr<Registration>& registration) {
      if (registration->observer != observer) return false;
      registration->removed = true;
      names.push_back(registration->name);
      return true;
    });
    for (const std::string& name : names) {
      if (connection_ && !isObserved(name)) connection_->unsubscribe(name);
    }
    if (registrations_.empty()) cancelRetry();
  }

  PostResult post(const std::string& name, const std::optional<NotificationUserInfo>& userInfo, Error* why) {
    if (auto problem = NotificationWireFormat::sendabilityProblem(name, userInfo)) {
      SystemLog::print("DistributedNotificationCenter: refused to post %@: %@", shortName(name),
                       problem->description);
      if (why) *why = std::move(*problem);
      return PostResult::Refused;
    }
    if (!ensureConnected()) return noBus(why);
    int r = connection_->post(name, userInfo);
    if (r < 0 && !connection_->isOpen()) {
      // The bus went away since the last dispatch; a bus that is back takes the notification.
      if (!ensureConnected()) return noBus(why);
      r = connection_->post(name, userInfo);
    }
    if (r >= 0) return PostResult::Sent;
    if (!connection_->isOpen()) return noBus(why);
    Error error{r, "the bus connection did not take it: " + std::generic_category().message(-r)};
    if (r == -ENOBUFS) {
      const QueuedOutput queued = queuedOutput();
      error.description = "the session bus has not read the " + std::to_string(queued.postedBytes) +
                          " bytes in " + std::to_string(queued.messages) + " messages sent before it";
    }
    SystemLog::print("DistributedNotificationCenter: could not post %@: %@", shortName(name),
                     error.description);
    if (why) *why = std::move(error);
    return PostResult::Refused;
  }

  bool waitUntilSent(std::chrono::milliseconds timeout) {
    return RunLoop::runUntil([this] { return !connection_ || connection_->queuedWrites() == 0; }, timeout);
  }

  bool isConnected() const { return connection_ && connection_->isOpen(); }

  bool confirmObservations(std::chrono::milliseconds timeout) {
    if (!connection_ || !connection_->isOpen()) return false;
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    return connection_->confirmSubscriptions(
        static_cast<std::uint64_t>(std::max<std::int64_t>(microseconds, 1)));
  }

  QueuedOutput queuedOutput() const {
    if (!connection_) return {};
    return {connection_->queuedWrites(), connection_->queuedPostBytes()};
  }

  void connectionReceivedNotification(const Notification& notification) override {
    // A snapshot, so callbacks may add and remove observers; a removed one is skipped.
    std::vector<std::shared_ptr<Registration>> targets;
    for (const auto& registration : registrations_) {
      if (registration->name == notification.name()) targets.push_back(registration);
    }
    for (const auto& target : targets) {
      if (target->removed) continue;
      try {
        target->callback(notification);
      } catch (const std::exception& e) {
        SystemLog::print("DistributedNotificationCenter: an observer of %@ failed: %s",
                         shortName(notification.name()), e.what());
      } catch (...) {
        SystemLog::print("DistributedNotificationCenter: an observer of %@ failed",
                         shortName(notification.name()));
      }
    }
  }

  // Only a connection that has proved itself ends an outage; one that a bus accepts and then refuses or
  // drops during authentication leaves the retry delay growing.
  void connectionReady(SessionBusConnection&) override {
    retryDelay_ = kFirstRetry;
    if (outageReported_) {
      SystemLog::write("DistributedNotificationCenter: connected to the session bus again");
      outageReported_ = false;
    }
  }

  void connectionClosed(SessionBusConnection& connection) override {
    const bool wasReady = connection.isReady();
    connection_.reset();
    reportOutage(wasReady ? "the session bus closed the connection"
                          : "the session bus closed the connection before it was ready");
    scheduleRetry();
  }

 private:
  struct Registration {
    const void* observer;
    std::string name;
    Callback callback;
    bool removed = false;
  };

  bool isObserved(const std::string& name) const {
    return std::any_of(registrations_.begin(), registrations_.end(),
                       [&](const auto& registration) { return registration->name == name; });
  }

  PostResult noBus(Error* why) {
    if (why) *why = Error{-ENOTCONN, "no session bus reachable"};
    return PostResult::NoBus;
  }

  // Connects (and subscribes every observed name) when there is no open connection; never waits.
  bool ensureConnected() {
    if (shutDown_) return false;
    if (connection_) {
      if (connection_->isOpen()) return true;
      if (connection_->isDispatching()) return false;  // its closure is handled when its dispatch ends
      connection_.reset();
      reportOutage("the session bus closed the connection");
    }
    const std::optional<std::string> address = sessionBusAddress();
    if (!address) {
      reportOutage("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
      scheduleRetry();
      return false;
    }
    Error error;
    connection_ = SessionBusConnection::open(*address, *this, error);
    if (!connection_) {
      reportOutage(error.description);
      scheduleRetry();
      return false;
    }
    for (const auto& registration : registrations_) connection_->subscribe(registration->name);
    cancelRetry();  // the delay stays until the bus answers (connectionReady)
    return true;
  }

  // Once per outage, however often it is met.
  void reportOutage(const std::string& reason) {
    if (outageReported_) return;
    outageReported_ = true;
    SystemLog::print(
        "DistributedNotificationCenter: no session bus reachable (%@); notifications are neither sent nor "
        "received until it returns",
        reason);
  }

  // Only observers need the bus back without being used; a poster reconnects when it posts.
  void scheduleRetry() {
    if (retrySource_ || registrations_.empty()) return;
    retrySource_ = g_timeout_source_new(static_cast<guint>(retryDelay_.count()));
    g_source_set_callback(retrySource_, retry, this, nullptr);
    g_source_attach(retrySource_, nullptr);
  }

  void cancelRetry() {
    if (!retrySource_) return;
    g_source_destroy(retrySource_);
    g_source_unref(retrySource_);
    retrySource_ = nullptr;
  }

  static gboolean retry(gpointer data) {
    auto* self = static_cast<Core*>(data);
    g_source_unref(self->retrySource_);
    self->retrySource_ = nullptr;
    self->retryDelay_ = std::min(self->retryDelay_ * 2, kLongestRetry);
    self->ensureConnected();
    return G_SOURCE_REMOVE;
  }

  std::vector<std::shared_ptr<Registration>> registrations_;
  std::unique_ptr<SessionBusConnection> connection_;
  bool outageReported_ = false;
  bool shutDown_ = false;
  GSource* retrySource_ = nullptr;
  std::chrono::milliseconds retryDelay_ = kFirstRetry;
};

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  // The center itself stays, so objects destroyed later at exit may still remove their observers; its
  // connection and sources go when the program ends or the module is unloaded, so none outlives our code.
  struct ShutDownAtExit {
    DistributedNotificationCenter* center;
    ~ShutDownAtExit() { center->core_->shutDown(); }
  };
  static DistributedNotificationCenter* const center = keepUntilExit(new DistributedNotificationCenter());
  static const ShutDownAtExit shutDownAtExit{center};
  return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter() : core_(std::make_unique<Core>()) {}
DistributedNotificationCenter::~DistributedNotificationCenter() = default;

void DistributedNotificationCenter::addObserver(const void* observer, Callback callback,
                                                const std::string& name) {
  core_->addObserver(observer, std::move(callback), name);
}

void DistributedNotificationCenter::removeObserver(const void* observer) {
  core_->removeObserver(observer);
}

DistributedNotificationCenter::PostResult DistributedNotificationCenter::postNotification(
    const std::string& name, const std::optional<NotificationUserInfo>& userInfo, bool /*deliverImmediately*/,
    Error* why) {
  return core_->post(name, userInfo, why);
}

bool DistributedNotificationCenter::waitUntilSent(std::chrono::milliseconds timeout) {
  return core_->waitUntilSent(timeout);
}

bool DistributedNotificationCenter::confirmObservations(std::chrono::milliseconds timeout) {
  return core_->confirmObservations(timeout);
}

bool DistributedNotificationCenter::isConnected() const {
  return core_->isConnected();
}

DistributedNotificationCenter::QueuedOutput DistributedNotificationCenter::queuedOutput() const {
  return core_->queuedOutput();
}

}  // namespace platform
