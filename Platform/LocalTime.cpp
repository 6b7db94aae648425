#include "Platform/LocalTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace platform {
namespace {

std::tm localCalendarTime(std::time_t seconds) {
  std::tm calendar{};
  localtime_r(&seconds, &calendar);
  return calendar;
}

std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The local "yyyy-MM-dd HH:mm:ss" of `second`, in `words` (the rest of the last word left zero).
template <std::size_t N>
void formatLocalSecond(std::array<std::uint64_t, N>& words, std::int64_t second) {
  char text[N * sizeof(std::uint64_t)] = {};
  const std::tm calendar = localCalendarTime(static_cast<std::time_t>(second));
  constexpr std::size_t kTextLength = 19;
  static_assert(sizeof text > kTextLength);
  if (std::strftime(text, kTextLength + 1, "%Y-%m-%d %H:%M:%S", &calendar) == 0) {
    std::fill(text, text + kTextLength, '?');  // a year beyond four digits
  }
  std::memcpy(words.data(), text, sizeof text);
}

}  // namespace

void LocalTimestampFormatter::write(char* out, Clock::time_point moment) {
  // floor, not duration_cast: before 1970 a truncated fraction would name the following millisecond.
  const auto millisecondsSinceEpoch =
      std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  const std::int64_t second = floorDiv(millisecondsSinceEpoch, 1000);
  const auto millisecond = static_cast<int>(millisecondsSinceEpoch - second * 1000);
  std::array<std::uint64_t, kWords> text{};
  // The kept words are stored with release and loaded with acquire (plain moves on x86-64), not ordered by
  // fences, which ThreadSanitizer cannot follow: a word of a rewrite that has begun brings the odd count
  // along with it, so the second look at the count sees that the words may be torn.
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  bool kept = false;
  if ((before & 1U) == 0 && cachedSecond_.load(std::memory_order_acquire) == second) {
    for (std::size_t i = 0; i < kWords; ++i) text[i] = cachedText_[i].load(std::memory_order_acquire);
    kept = sequence_.load(std::memory_order_relaxed) == before;
  }
  if (!kept) [[unlikely]] {
    formatLocalSecond(text, second);
    // Kept for the lines that follow, unless another thread is keeping its own text at this moment.
    std::uint32_t even = sequence_.load(std::memory_order_relaxed);
    if ((even & 1U) == 0 && sequence_.compare_exchange_strong(even, even + 1, std::memory_order_acquire,
                                                              std::memory_order_relaxed)) {
      cachedSecond_.store(second, std::memory_order_release);
      for (std::size_t i = 0; i < kWords; ++i) cachedText_[i].store(text[i], std::memory_order_release);
      sequence_.store(even + 2, std::memory_order_release);
    }
  }
  // Word by word, as the words were read: one copy through a buffer on the stack would wait for the
  // three stores to it.
  std::memcpy(out, &text[0], sizeof text[0]);
  std::memcpy(out + 8, &text[1], sizeof text[1]);
  std::memcpy(out + 16, &text[2], kSecondLength - 16);
  out += kSecondLength;
  out[0] = '.';
  out[1] = static_cast<char>('0' + millisecond / 100);
  out[2] = static_cast<char>('0' + millisecond / 10 % 10);
  out[3] = static_cast<char>('0' + millisecond % 10);
}

void LocalTimestampFormatter::append(std::string& out, Clock::time_point moment) {
  char text[kLength];
  write(text, moment);
  out.append(text, kLength);
}

std::string LocalTimestampFormatter::format(Clock::time_point moment) {
  std::string out;
  out.reserve(24);
  append(out, moment);
  return out;
}

std::string formatLocalFileTimestamp(Clock::time_point moment) {
  const std::tm calendar = localCalendarTime(
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count()));
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &calendar);
  return std::string(text, length);
}

}  // namespace platform
