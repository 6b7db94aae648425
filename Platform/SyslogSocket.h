#pragma once
// A client of the system's log daemon that keeps its socket: connected once, not for every line. Where no
// daemon listens (no /dev/log, as in many containers), it looks again at most once a second instead of on
// every line; a daemon that went away (restarted) is connected to again at once, and the line sent again.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class SyslogSocket {
 public:
  static constexpr std::chrono::seconds kRetryInterval{1};

  explicit SyslogSocket(std::string path = "/dev/log");
  ~SyslogSocket();
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;

  // Sends "<13>Mmm dd HH:MM:SS name: message" (user facility, notice level, the local time of `moment`), as
  // the C library's syslog() writes it. Not thread-safe: its owner serialises the calls.
  void send(std::string_view name, std::string_view message, std::chrono::system_clock::time_point moment);

 private:
  bool connect();
  void disconnect();
  bool sendDatagram(std::string_view packet);

  std::string path_;
  int fd_ = -1;
  int type_;  // a datagram socket, or a stream where the daemon listens on one
  std::chrono::steady_clock::time_point nextAttempt_{};
  std::int64_t cachedSecond_ = INT64_MIN;
  char cachedStamp_[17] = {};  // "Mmm dd HH:MM:SS "
};

}  // namespace platform
