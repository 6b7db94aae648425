#pragma once
// The operating system's version: the kernel release that uname reports, read as major.minor.patch.

#include <optional>
#include <string_view>

namespace platform {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// "6.1.0-18-amd64" is 6.1.0 and "6.8-rc3" is 6.8.0; absent without a major and a minor number.
std::optional<SystemVersion> parseSystemVersion(std::string_view release);

// The running kernel's version, absent when uname fails or its release does not parse.
std::optional<SystemVersion> operatingSystemVersion();

}  // namespace platform
