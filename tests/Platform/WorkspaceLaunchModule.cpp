// A module of its own that launches programs, as the plug-in does inside a browser that may unload it.

#include "Platform/Workspace.h"

extern "C" [[gnu::visibility("default")]] int kavexTestLaunch(const char* bundle, const char* argument) {
  const platform::LaunchResult result = platform::launchApplication(bundle, {argument});
  return result.error ? -1 : result.processIdentifier;
}
