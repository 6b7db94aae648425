// The system log daemon's client: lines in the form the C library's syslog() sends, one connection kept
// for them, a daemon that comes later or comes back reached again.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Platform/SyslogSocket.h"
#include "tests/support/TemporaryHome.h"

namespace {

// 2014-03-03 14:05:09 UTC.
const std::chrono::system_clock::time_point kMoment = std::chrono::system_clock::from_time_t(1393855509);

// A log daemon's socket at `path`, of datagrams or of a stream.
class Daemon {
 public:
  Daemon(const std::string& path, int type) : path_(path), type_(type) {
    listening_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             (type == SOCK_DGRAM || ::listen(listening_, 4) == 0);
  }
  ~Daemon() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listening_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool bound() const { return bound_; }

  // What arrived within `wait`, or nothing.
  std::string receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    if (type_ == SOCK_STREAM && accepted_ < 0) {
      pollfd ready{listening_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
      accepted_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const int from = type_ == SOCK_STREAM ? accepted_ : listening_;
    pollfd ready{from, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
    char buffer[4096];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string path_;
  int type_;
  int listening_ = -1;
  int accepted_ = -1;
  bool bound_ = false;
};

class SyslogSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): the test's one thread
    ::tzset();
    path_ = kavex::test::makeScratchDirectory("syslog") + "/log";
  }
  std::string path_;
};

TEST_F(SyslogSocketTest, LinesHaveTheFormOfTheCLibrarysOnADatagramOrAStreamSocket) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type);
    Daemon daemon(path_, type);
    ASSERT_TRUE(daemon.bound());
    platform::SyslogSocket client(path_);
    client.send("SyslogSocketTest", "a line: 100% \"quoted\"", kMoment);
    const std::string expected = "<13>Mar  3 14:05:09 SyslogSocketTest: a line: 100% \"quoted\"";
    EXPECT_EQ(daemon.receive(), type == SOCK_STREAM ? expected + std::string(1, '\0') : expected);
  }
}

// Connected once: a line still reaches the daemon after its socket's name was removed, which a client that
// connects for every line could not do.
TEST_F(SyslogSocketTest, OneConnectionServesEveryLine) {
  Daemon daemon(path_, SOCK_DGRAM);
  ASSERT_TRUE(daemon.bound());
  platform::SyslogSocket client(path_);
  client.send("name", "first", kMoment);
  EXPECT_NE(daemon.receive().find("first"), std::string::npos);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  client.send("name", "second", kMoment);
  EXPECT_NE(daemon.receive().find("second"), std::string::npos);
}

// A restarted daemon gets the very next line; one that only comes later gets a line soon after it came.
TEST_F(SyslogSocketTest, ADaemonThatComesBackOrComesLaterIsReached) {
  platform::SyslogSocket client(path_);
  client.send("name", "nobody listens", kMoment);
  {
    Daemon first(path_, SOCK_DGRAM);
    ASSERT_TRUE(first.bound());
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      client.send("name", "soon", kMoment);
      reached = first.receive(std::chrono::milliseconds(50)).find("soon") != std::string::npos;
    }
    EXPECT_TRUE(reached);
  }
  Daemon restarted(path_, SOCK_DGRAM);
  ASSERT_TRUE(restarted.bound());
  client.send("name", "after the restart", kMoment);
  EXPECT_NE(restarted.receive().find("after the restart"), std::string::npos);
}

}  // namespace
