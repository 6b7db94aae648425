#pragma once
// What kavex-browser was asked to do, read from its command line.

#include <optional>
#include <string>
#include <vector>

struct BrowserOptions {
  std::string page;                       // a file path (with an optional ?query or #fragment) or a URL
  std::vector<std::string> pluginPaths;   // folders searched for NPAPI plug-ins, in order
  std::optional<std::string> screenshot;  // PNG written when the page gives its verdict or time runs out
  std::optional<double> timeoutSeconds;   // none: wait for ever
  int width = 1024;
  int height = 768;
  bool interactive = false;  // keep the window open after the verdict, until the person closes it
  bool fineClock = false;    // give the page window.kavexFineClock
};

// The result of reading the command line: options, or a message for standard error and an exit status.
struct BrowserOptionsResult {
  std::optional<BrowserOptions> options;
  std::string message;
  int exitStatus = 0;
};

BrowserOptionsResult parseBrowserOptions(int argc, char** argv);
