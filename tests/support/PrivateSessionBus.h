#pragma once
// A session bus of the test's own: a dbus-daemon listening on a socket in the temporary home, announced to
// this process and its children through DBUS_SESSION_BUS_ADDRESS. The machine's own bus is never touched.

#include <sys/types.h>

#include <string>

namespace kavex::test {

class PrivateSessionBus {
 public:
  // Starts the bus and points DBUS_SESSION_BUS_ADDRESS at it; throws std::runtime_error when it cannot.
  PrivateSessionBus();
  ~PrivateSessionBus();  // stops the bus; DBUS_SESSION_BUS_ADDRESS keeps naming the dead socket
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The bus goes away (every connection is closed) and comes back at the same address.
  void stop();
  void start();
  bool isRunning() const { return pid_ > 0; }
  // The bus stops reading anything (its process is stopped) and later carries on where it was.
  void pause();
  void resume();

  const std::string& address() const { return address_; }
  std::string socketPath() const { return directory_ + "/socket"; }

  // Points DBUS_SESSION_BUS_ADDRESS at a socket where no bus listens.
  static void useUnreachableBus();

 private:
  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
  bool paused_ = false;
};

}  // namespace kavex::test
