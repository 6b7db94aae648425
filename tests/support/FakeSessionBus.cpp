/*
 * Serves a Unix stream socket from one background thread. The constructor binds, listens and opens
 * the wake pipe before it starts serve(), which polls the pipe, the listener and, when refusing,
 * the clients. The destructor writes to the pipe, joins the thread and only then closes the
 * descriptors, so the loop never polls a closed one.
 */
#include "tests/support/FakeSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kavex::test {

FakeSessionBus::FakeSessionBus(const std::string& socketPath, Behaviour behaviour)
    : path_(socketPath), behaviour_(behaviour) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the closing null, so a path of exactly its size is refused too.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path_);
  (void)std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("could not listen at " + path_);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeSessionBus::~FakeSessionBus() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(listener_);
  unlink(path_.c_str());
}

void FakeSessionBus::serve() {
  std::vector<int> clients;
  std::vector<std::string> received;  // what each client has sent, until its first line is complete
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // When nothing is to be read, clients stay out of the poll: their unread bytes would make it
    // return at once, again and again.
    if (behaviour_ == Behaviour::RefusesAuthentication)
      for (const int client : clients) watched.push_back({client, POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++accepted_;
        clients.push_back(client);
        received.emplace_back();
      }
    }
    // Entry i belongs to clients[i - 2]. A client accepted just above is not in `watched` yet and
    // gets its turn in the next round.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const std::size_t index = i - 2;
      char buffer[512];
      const ssize_t got = read(clients[index], buffer, sizeof buffer);
      if (got > 0) received[index].append(buffer, static_cast<std::size_t>(got));
      const bool lineComplete = received[index].find("\r\n") != std::string::npos;
      if (lineComplete) {
        constexpr std::string_view refusal = "REJECTED EXTERNAL\r\n";
        (void)::write(clients[index], refusal.data(), refusal.size());
      }
      if (got <= 0 || lineComplete) {
        close(clients[index]);
        // Only marked here, since erasing now would shift the indexes the loop still uses.
        clients[index] = -1;
      }
    }
    // Backwards, so an erase moves only entries already checked; both vectors lose the same index
    // and stay parallel.
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (clients[i] >= 0) continue;
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      received.erase(received.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const int client : clients) close(client);
}

}  // namespace kavex::test
