#pragma once
// What the plug-in's tests with a participant share: the stand-in participant bundle installed in the
// temporary home, a participant end spoken from the test's own bus connection, and the processes a test
// launched. Header only.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "PimServices/PimDistributedNotificaionIPCController.h"
#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "tests/BrowserPlugin/PluginTestSupport.h"
#include "tests/host/TestBrowser.h"

namespace kavex::test {

inline constexpr const char* kBuiltParticipant = KAVEX_BUILD_DIR "/bundles/Kavex Palisto.app";

inline std::string participantBundle() {
  return platform::applicationsDirectory() + "/Kavex Palisto.app";
}

inline void installParticipant() {
  platform::removeItem(participantBundle());
  ASSERT_FALSE(platform::createDirectory(participantBundle() + "/Contents/MacOS", true));
  ASSERT_FALSE(platform::copyItem(std::string(kBuiltParticipant) + "/Contents/Info.plist",
                                  participantBundle() + "/Contents/Info.plist"));
  ASSERT_FALSE(platform::copyItem(std::string(kBuiltParticipant) + "/Contents/MacOS/Kavex Palisto",
                                  participantBundle() + "/Contents/MacOS/Kavex Palisto"));
}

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

// The processes the plug-in launched, as its log names them.
inline std::vector<int> launchedProcesses() {
  std::vector<int> pids;
  const std::string text = logText();
  const std::string marker = "launched Process ID : [";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const int pid = std::atoi(text.c_str() + at + marker.size());
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

inline void killLaunchedProcesses() {
  for (const int pid : launchedProcesses()) ::kill(pid, SIGKILL);
}

}  // namespace kavex::test
