/*
 * Keeps one end watch on a found participant process, and that watch's presence is the answer
 * running() gives. Each look sets, keeps or drops it; when the process ends, the watch is dropped,
 * a new look is made and then the owner is told.
 */
#include "BrowserExtension/host/NativeMessagingParticipantWatch.h"

#include <vector>

#include "BrowserPlugin/KavexOrvEEParticipantControl.h"
#include "Platform/RunningApplications.h"

void NativeMessagingParticipantWatch::look() {
  lookedOnMessage_ = false;
  slowLooksSkipped_ = 0;
  const std::clock_t start = std::clock();
  const std::vector<platform::RunningApplication> found =
      platform::runningApplicationsWithBundleIdentifier(KavexParticipantBundleIdentifier);
  lastLookCost_ = std::clock() - start;
  if (found.empty()) {
    end_.reset();
    return;
  }
  for (const platform::RunningApplication& application : found) {
    if (end_ && end_->processIdentifier() == application.processIdentifier) return;  // still awaited
  }
  awaitEndOf(found.front().processIdentifier);
}

void NativeMessagingParticipantWatch::lookSlowly() {
  if (running()) return;
  // The looks' CPU time over the time between them stays within the share.
  const auto between = static_cast<double>(lastLookCost_) / CLOCKS_PER_SEC * kLookCostShare;
  // A look that cost 10 ms asks for 20 s between looks: calls 5 s apart skip at 5, 10 and 15, and
  // the fourth looks.
  if (static_cast<double>(slowLooksSkipped_ + 1) * static_cast<double>(kSlowLookInterval.count()) < between) {
    ++slowLooksSkipped_;
    return;
  }
  look();
}

bool NativeMessagingParticipantWatch::lookOnMessage() {
  if (running() || lookedOnMessage_) return false;
  look();
  // Set after look(), which clears it.
  lookedOnMessage_ = true;
  return true;
}

void NativeMessagingParticipantWatch::awaitEndOf(int processIdentifier) {
  end_ = std::make_unique<platform::ProcessEndWatch>(processIdentifier, [this] {
    end_.reset();
    look();
    ended_();
  });
}
