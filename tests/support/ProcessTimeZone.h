#pragma once
// The process's time zone for as long as one lives, changed as a flight, the end of summer time or a clock
// correction changes the local time; the zone the process had comes back at its end. Only for a process with
// one thread that reads the local time.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kavex::test {

class ProcessTimeZone {
 public:
  explicit ProcessTimeZone(const std::string& zone) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the one thread
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    set(zone);
  }
  // NOLINTBEGIN(concurrency-mt-unsafe): the one thread
  ~ProcessTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ProcessTimeZone(const ProcessTimeZone&) = delete;
  ProcessTimeZone& operator=(const ProcessTimeZone&) = delete;
  void set(const std::string& zone) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  // NOLINTEND(concurrency-mt-unsafe)
  // Local time `seconds` (less than a day) ahead of UTC: each new file gets a name of its own without
  // waiting.
  void setSecondsAhead(int seconds) {
    char zone[32];
    std::snprintf(zone, sizeof zone, "UTC-%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    set(zone);
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace kavex::test
