#pragma once
// Local time stamps in the process's time zone (TZ), with milliseconds added by hand.

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using Clock = std::chrono::system_clock;

// Clock::now() read straight from the C library (and through it the kernel's vDSO), without the C++
// library's call in between: a log line's time stamp is read on every line.
inline Clock::time_point now() {
  timespec moment{};
  ::clock_gettime(CLOCK_REALTIME, &moment);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(moment.tv_sec) + std::chrono::nanoseconds(moment.tv_nsec)));
}

// Writes "yyyy-MM-dd HH:mm:ss.SSS". It keeps the text of the current second, so a line within the same second
// costs no time-zone conversion. Threads share it without a lock: the kept second is read under a sequence
// count (loads only), and a thread that finds it being rewritten, or of another second, makes the text
// itself; it then keeps that text unless another thread is keeping one at that moment.
class LocalTimestampFormatter {
 public:
  static constexpr std::size_t kLength = 23;
  // Writes the kLength characters at `out`.
  void write(char* out, Clock::time_point moment);
  void append(std::string& out, Clock::time_point moment);
  std::string format(Clock::time_point moment);

 private:
  static constexpr std::size_t kSecondLength = 19;  // "yyyy-MM-dd HH:mm:ss"
  static constexpr std::size_t kWords = 3;  // the text in whole words, so that each is read atomically

  // The text of `second` made afresh, and kept for the lines that follow.
  [[gnu::noinline, gnu::cold]] std::array<std::uint64_t, kWords> keepSecond(std::int64_t second);

  // Odd while a thread rewrites the kept second; it then becomes even again, one step further.
  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::int64_t> keptSecondStart_{INT64_MIN};  // in the clock's units since the epoch
  std::array<std::atomic<std::uint64_t>, kWords> cachedText_{};
};

// "yyyy-MM-dd HH.mm.ss": the form used in log file names.
std::string formatLocalFileTimestamp(Clock::time_point moment);
void appendLocalFileTimestamp(std::string& out, Clock::time_point moment);

}  // namespace platform
