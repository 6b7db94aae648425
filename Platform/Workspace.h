#pragma once
// Finding installed applications by bundle identifier and launching them. A launched application runs in a
// session of its own and lives on independently of the process that launched it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace platform {

// The `*.app` bundle whose "CFBundleIdentifier" is `bundleIdentifier`, looked for in ~/Applications, then in
// /Applications, each in name order; absent when there is none.
std::optional<std::string> locateApplicationWithBundleIdentifier(std::string_view bundleIdentifier);

// Where a launched program's standard output and error go.
enum class LaunchOutput {
  Inherited,  // the launcher's own
  Discarded,  // /dev/null: for a launcher whose own are a pipe that someone reads, a frame stream say
};

struct LaunchResult {
  int processIdentifier = -1;  // the new process, when `error` is absent
  std::optional<Error> error;
};

// Starts the bundle's executable with `arguments` as they stand (no shell reads them), in a new session,
// stdin from /dev/null, stdout and stderr as `output` says, the working directory "/", no other descriptors
// inherited and every signal at its default. Answers once the program runs (the process's executable is
// the bundle's, so a running check that follows sees it), without waiting for it. When it ends, the run
// loop (the GLib default main context) reaps it through its pidfd, or by its pid within a second where the
// kernel gives no pidfd, so no zombie stays; no SIGCHLD handler is installed and no other child of the
// process is ever waited for. A module that launched it stays loaded until it is reaped.
LaunchResult launchApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                               LaunchOutput output = LaunchOutput::Inherited);

}  // namespace platform
