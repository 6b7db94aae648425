/*
 * Turns the kernel release from uname into numbers by consuming the text from the front: major,
 * dot, minor, then a patch if one follows.
 */
#include "Platform/SystemVersion.h"

#include <sys/utsname.h>

#include <charconv>

namespace platform {
namespace {

// Reads a decimal number at the front of `text` and drops it; false when none is there or it overflows.
bool takeNumber(std::string_view& text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool takeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<SystemVersion> parseSystemVersion(std::string_view release) {
  SystemVersion version;
  // std::from_chars accepts a minus sign, so "-6.1" has to be turned away before the number is
  // read; the same check guards the minor number.
  if (release.empty() || release.front() == '-' || release.front() == '+') return std::nullopt;
  if (!takeNumber(release, version.major) || !takeDot(release)) return std::nullopt;
  if (release.empty() || release.front() == '-' || release.front() == '+') return std::nullopt;
  if (!takeNumber(release, version.minor)) return std::nullopt;
  std::string_view rest = release;
  // The patch may be missing: "6.8-rc3" and "6.1.x" leave it 0, but digits too large for an int
  // fail the whole release.
  if (takeDot(rest) && !rest.empty() && rest.front() >= '0' && rest.front() <= '9' &&
      !takeNumber(rest, version.patch)) {
    return std::nullopt;
  }
  return version;
}

std::optional<SystemVersion> operatingSystemVersion() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return parseSystemVersion(names.release);
}

}  // namespace platform
