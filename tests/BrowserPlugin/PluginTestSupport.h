#pragma once
// What the plug-in's tests, and the host's and real browsers' tests, share: the built library, the stand-in
// participant bundle installed in the temporary home, the product's log files as one text, checks that log
// lines appear in order, and the processes a test launched. Header only.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/UserDirectories.h"
#include "tests/support/FileContents.h"

namespace kavex::test {

// Browsers here keep a plug-in loaded for the life of the process (QtWebKit never unloads one), and so do
// these tests: what the library keeps for the process stays reachable until the end.
inline constexpr bool kUnloadPlugin = false;

inline std::string pluginLibraryPath() {
  return KAVEX_BUILD_DIR "/bundles/KavexPalistoEEPlugin.plugin/Contents/MacOS/KavexPalistoEEPlugin.so";
}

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

inline std::string logDirectory() {
  return platform::applicationSupportDirectory() + "/Kavex Palisto/Logs";
}

inline std::vector<std::string> logFileNames() {
  std::vector<std::string> names =
      platform::contentsOfDirectory(logDirectory()).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

// Every log file, oldest first, as one text.
inline std::string logText() {
  std::string text;
  for (const std::string& name : logFileNames()) text += readFile(logDirectory() + "/" + name);
  return text;
}

// A line as the facade writes it, without its time stamp.
inline std::string info(const std::string& message) {
  return " INFO  +[KavexOrvEEPluginLogger printLogInfo:] " + message + "\n";
}
inline std::string error(const std::string& message) {
  return " ERROR +[KavexOrvEEPluginLogger printLogError:] " + message + "\n";
}

// Each of `expected` appears in `text`, in this order; answers where the last one ended.
inline testing::AssertionResult appearInOrder(const std::string& text,
                                              const std::vector<std::string>& expected) {
  std::size_t position = 0;
  for (const std::string& piece : expected) {
    const std::size_t found = text.find(piece, position);
    if (found == std::string::npos) {
      return testing::AssertionFailure() << "missing, or out of order: [" << piece << "]\nin:\n" << text;
    }
    position = found + piece.size();
  }
  return testing::AssertionSuccess();
}

inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
    ++count;
  return count;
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
