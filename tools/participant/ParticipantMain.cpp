// The stand-in participant application. Launched as `Kavex Palisto -ee <launch file>`, as the plug-in
// launches the real one; runs until told "quit".

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/DistributedNotificationCenter.h"
#include "Platform/FileSystem.h"
#include "Platform/RunLoop.h"
#include "StandInParticipant.h"

namespace {

constexpr std::size_t kLargestLaunchFile = std::size_t{64} << 20;

int usage(const char* program) {
  (void)std::fprintf(stderr, "usage: %s -ee <launch file>\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-ee") != 0) return usage(argv[0]);
  const std::optional<std::string> launchText = platform::readFileBounded(argv[2], kLargestLaunchFile);
  if (!launchText) {
    (void)std::fprintf(stderr, "participant: could not read the launch file %s\n", argv[2]);
    return 2;
  }
  StandInParticipant participant;
  if (!participant.announce(*launchText)) return 1;
  while (!participant.quitRequested()) {
    platform::RunLoop::runUntil([&] { return participant.quitRequested(); }, std::chrono::hours(1));
  }
  // Answers still queued would be lost with the process.
  platform::DistributedNotificationCenter::defaultCenter().waitUntilSent(std::chrono::seconds(5));
  return 0;
}
