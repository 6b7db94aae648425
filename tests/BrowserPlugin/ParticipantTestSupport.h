#pragma once
// What the plug-in's tests with a participant share: a participant end spoken from the test's own bus
// connection, a settled bus, and the plug-in loaded in our test browser over the private bus. Header only.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"
#include "tests/support/SessionBusTest.h"

namespace kavex::test {

// The participant end as another process of the user would speak it, from this test's own bus connection.
class FakeParticipant : public PimIPCControllerDelegate {
 public:
  FakeParticipant() : controller_(PimDistributedNotificaionIPCController::initWithLocalID("PA", "EEC")) {
    controller_->setDelegate(this);
  }
  ~FakeParticipant() override { controller_->setDelegate(nullptr); }
  FakeParticipant(const FakeParticipant&) = delete;
  FakeParticipant& operator=(const FakeParticipant&) = delete;

  void didReceiveIPCMessage(PimIPCController&, const PimIPCMessage& message) override {
    received.push_back(message && std::holds_alternative<std::string>(*message)
                           ? std::get<std::string>(*message)
                           : "<not text>");
  }
  bool send(const std::string& text) { return controller_->sendMessage(text, nullptr); }
  std::vector<std::string> received;

 private:
  std::shared_ptr<PimDistributedNotificaionIPCController> controller_;
};

// Makes sure that both of this process's bus connections listen before a test relies on it.
inline void settleBus() {
  using namespace std::chrono_literals;
  platform::DistributedNotificationCenter::defaultCenter().waitUntilSent(5s);
  TestBrowser::runFor(100ms);
}

// The plug-in in our test browser over the private bus, with an empty log folder. A participant that a test
// launched ends with the test; a browser loaded through loadPlugin() is shut down then, its references
// balanced unless the fixture says otherwise.
class PluginBrowserTest : public SessionBusTest {
 protected:
  void SetUp() override {
    SessionBusTest::SetUp();
    platform::removeItem(logDirectory());
  }
  void TearDown() override {
    killLaunchedProcesses();
    if (browser_) {
      browser_->shutdown();
      if (checkBalance_) {
        EXPECT_TRUE(browser_->balance().balanced()) << browser_->balance();
      }
    }
    SessionBusTest::TearDown();
  }

  // Loads the plug-in as the browsers here do, kept for the life of the process.
  TestBrowser& loadPlugin() {
    BrowserOptions options;
    options.unloadAtTeardown = kUnloadPlugin;
    browser_ = TestBrowser::load(pluginLibraryPath(), options);
    return *browser_;
  }

  std::unique_ptr<TestBrowser> browser_;
  bool checkBalance_ = true;
};

}  // namespace kavex::test
