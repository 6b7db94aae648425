#pragma once
// The running applications of the user: processes of the calling user whose executable lies in the
// Contents/MacOS folder of a bundle. What a process calls itself or its command line never counts; only
// where its executable is.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RunningApplication {
  int processIdentifier = 0;
  std::string bundlePath;     // the folder that holds Contents/MacOS, as the kernel names it
  std::string localizedName;  // see Bundle::localizedName
};

// In the order of the process table.
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier);

// True when a running application's bundle is the object at `bundlePath` (same device and inode), however
// the path is spelled, links included; false when nothing is there.
bool isApplicationRunningFromBundle(const std::string& bundlePath);

}  // namespace platform
