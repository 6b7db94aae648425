#pragma once
// What every fuzz target runs in: a throw-away HOME with the XDG folders and TMPDIR inside it, and a session
// bus address where no bus listens (a target may start a private bus instead), so no input reaches the
// user's files, bus or programs. Header only; each target calls enterSafeEnvironment() once, first. Also
// what the targets that plant files share: a file name made of the input's bytes.

#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TemporaryHome.h"

namespace kavex::fuzz {

inline void enterSafeEnvironment() {
  static const kavex::test::TemporaryHome home;
  const std::string temporary = kavex::test::TemporaryHome::path() + "/tmp";
  setenv("XDG_RUNTIME_DIR", temporary.c_str(), 1);
  unsetenv("XDG_CONFIG_DIRS");
  unsetenv("XDG_DATA_DIRS");
  kavex::test::PrivateSessionBus::useUnreachableBus();
}

// `name` as a folder can hold it: without slashes and NULs, and `fallback` where nothing usable is left.
inline std::string plainFileName(std::string name, const char* fallback) {
  std::erase(name, '/');
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") name = fallback;
  return name;
}

// Stops the run when an input breaks what the target checks, so libFuzzer keeps the input as a finding. The
// reason also goes where the sanitizers report, which stays open when the fuzz run closes standard error.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  __sanitizer_report_error_summary(what);
  std::abort();
}

}  // namespace kavex::fuzz
