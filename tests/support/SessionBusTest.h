#pragma once
// The base of tests that speak over the session bus: one private bus per test program, started before the
// first of them; a test that stops it starts it again before it ends. A watchdog ends a test that hangs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "tests/support/PrivateSessionBus.h"

namespace kavex::test {

class SessionBusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sharedBus()) sharedBus() = std::make_unique<PrivateSessionBus>();
  }
  void SetUp() override {
    alarm(kWatchdogSeconds);  // the default action of SIGALRM ends the process: a hang fails the test
  }
  void TearDown() override {
    alarm(0);
    bus().resume();
    if (!bus().isRunning()) bus().start();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's one thread
    setenv("DBUS_SESSION_BUS_ADDRESS", bus().address().c_str(), 1);
  }

  static PrivateSessionBus& bus() { return *sharedBus(); }

 private:
  static constexpr unsigned kWatchdogSeconds = 60;
  static std::unique_ptr<PrivateSessionBus>& sharedBus() {
    static std::unique_ptr<PrivateSessionBus> instance;
    return instance;
  }
};

}  // namespace kavex::test
