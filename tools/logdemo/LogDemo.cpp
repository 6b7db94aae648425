// Builds the plug-in's file logger the way the first plug-in instance does and writes through the facade,
// with a small size limit so that the rotation shows. Files are named to the second, so a pause between lines
// spreads them over several files: kavex-log-demo <log directory> [lines] [size limit] [pause in ms]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BrowserPlugin/KavexOrvEEPluginLogger.h"
#include "KavexPalistoLogger/KavexWCNativeLogManager.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s <log directory> [lines] [size limit] [pause in ms]\n", argv[0]);
    return 2;
  }
  const int lines = argc > 2 ? std::atoi(argv[2]) : 100;
  const int sizeLimit = argc > 3 ? std::atoi(argv[3]) : 1048576;
  const int pauseMs = argc > 4 ? std::atoi(argv[4]) : 0;

  KavexOrvEEPluginLogger::printLogInfo("# demo : before the file logger exists, lines go to the system log");
  KavexWCNativeLogManager::createLogger(std::string(argv[1]), sizeLimit, 30, "EventEntryApp_%@_.log");
  KavexOrvEEPluginLogger::initWithUsageType(true);
  for (int line = 1; line <= lines; ++line) {
    KavexOrvEEPluginLogger::printLogInfo("# demo : line " + std::to_string(line) + " of " +
                                         std::to_string(lines) + ", 100% written as text");
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  KavexOrvEEPluginLogger::printLogError(std::nullopt);
  return 0;
}
