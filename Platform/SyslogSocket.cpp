#include "Platform/SyslogSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/LineBuffer.h"

namespace platform {
namespace {

constexpr std::string_view kNoticeOfUser = "<13>";  // LOG_USER | LOG_NOTICE
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void twoDigits(char* out, int value, char padding) {
  out[0] = value >= 10 ? static_cast<char>('0' + value / 10) : padding;
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

SyslogSocket::SyslogSocket(std::string path) : path_(std::move(path)), type_(SOCK_DGRAM) {}

SyslogSocket::~SyslogSocket() {
  disconnect();
}

void SyslogSocket::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SyslogSocket::connect() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  for (bool otherType = false;; otherType = true) {
    fd_ = ::socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    const int error = errno;
    disconnect();
    // The daemon listens on a stream socket (the C library's syslog() takes that too), or no longer does.
    if (error != EPROTOTYPE || otherType) return false;
    type_ = type_ == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
  }
}

bool SyslogSocket::sendDatagram(std::string_view packet) {
  // No SIGPIPE from a daemon that went away: the host decides about that signal, not a log line.
  while (fd_ >= 0) {
    const ssize_t sent = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      if (type_ == SOCK_DGRAM || static_cast<std::size_t>(sent) == packet.size()) return true;
      packet.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno != EINTR) return false;
  }
  return false;
}

void SyslogSocket::send(std::string_view name, std::string_view message,
                        std::chrono::system_clock::time_point moment) {
  const auto steadyNow = std::chrono::steady_clock::now();
  if (fd_ < 0) {
    if (steadyNow < nextAttempt_) return;
    if (!connect()) {
      nextAttempt_ = steadyNow + kRetryInterval;
      return;
    }
  }
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
  if (second != cachedSecond_) {
    const auto seconds = static_cast<std::time_t>(second);
    std::tm calendar{};
    localtime_r(&seconds, &calendar);
    // "%h %e %T " in the C locale, as the C library writes it.
    std::memcpy(cachedStamp_, kMonths[calendar.tm_mon], 3);
    cachedStamp_[3] = ' ';
    twoDigits(cachedStamp_ + 4, calendar.tm_mday, ' ');
    cachedStamp_[6] = ' ';
    twoDigits(cachedStamp_ + 7, calendar.tm_hour, '0');
    cachedStamp_[9] = ':';
    twoDigits(cachedStamp_ + 10, calendar.tm_min, '0');
    cachedStamp_[12] = ':';
    twoDigits(cachedStamp_ + 13, calendar.tm_sec, '0');
    cachedStamp_[15] = ' ';
    cachedSecond_ = second;
  }
  LineBuffer packet;
  packet.append(kNoticeOfUser);
  packet.append(cachedStamp_, 16);
  packet.append(name);
  packet.append(std::string_view(": "));
  packet.append(message);
  // On a stream, the C library ends each message with its terminating zero byte.
  if (type_ == SOCK_STREAM) packet.push_back('\0');
  if (sendDatagram(packet.view())) return;
  // The daemon went away (restarted, or its socket was replaced): once more on a new connection.
  disconnect();
  if (!connect() || !sendDatagram(packet.view())) {
    disconnect();
    nextAttempt_ = steadyNow + kRetryInterval;
  }
}

}  // namespace platform
