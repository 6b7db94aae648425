#pragma once
// A socket that poses as the session bus at a given path but never behaves as one: it either accepts
// connections and never reads from them, or accepts them and refuses the client's authentication. It serves
// from a thread of its own, so it answers while the test iterates the run loop.

#include <atomic>
#include <string>
#include <thread>

namespace kavex::test {

class FakeSessionBus {
 public:
  enum class Behaviour {
    NeverReads,             // accepts, keeps the connection open, and reads nothing
    RefusesAuthentication,  // answers the client's first authentication line with REJECTED and hangs up
  };

  // Listens at `socketPath` (which must not exist); throws std::runtime_error when it cannot.
  FakeSessionBus(const std::string& socketPath, Behaviour behaviour);
  ~FakeSessionBus();  // closes every connection and removes the socket
  FakeSessionBus(const FakeSessionBus&) = delete;
  FakeSessionBus& operator=(const FakeSessionBus&) = delete;

  std::string address() const { return "unix:path=" + path_; }
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void serve();

  std::string path_;
  Behaviour behaviour_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace kavex::test
