#pragma once
// Local time stamps in the process's time zone (TZ), with milliseconds added by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using Clock = std::chrono::system_clock;

// Writes "yyyy-MM-dd HH:mm:ss.SSS". It keeps the text of the current second, so a line within the same second
// costs no time-zone conversion. Not thread-safe: its owner guards it.
class LocalTimestampFormatter {
 public:
  static constexpr std::size_t kLength = 23;
  // Writes the kLength characters at `out`.
  void write(char* out, Clock::time_point moment);
  void append(std::string& out, Clock::time_point moment);
  std::string format(Clock::time_point moment);

 private:
  std::int64_t cachedSecond_ = INT64_MIN;
  char cachedText_[20] = {};  // "yyyy-MM-dd HH:mm:ss"
};

// "yyyy-MM-dd HH.mm.ss": the form used in log file names.
std::string formatLocalFileTimestamp(Clock::time_point moment);

}  // namespace platform
