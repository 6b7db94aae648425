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

static_assert(Clock::period::num == 1 && Clock::period::den % 1000 == 0);
constexpr std::int64_t kPerSecond = Clock::period::den;

// "00" to "99", for the last two digits of the milliseconds.
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> digits{};
  for (std::size_t i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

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

[[gnu::hot]] void LocalTimestampFormatter::write(char* out, Clock::time_point moment) {
  const std::int64_t sinceEpoch = moment.time_since_epoch().count();
  // The kept words are stored with release and loaded with acquire (plain moves on x86-64), not ordered by
  // fences, which ThreadSanitizer cannot follow: a word of a rewrite that has begun brings the odd count
  // along with it, so the second look at the count sees that the words may be torn. They are held in
  // registers and stored straight into the line: a copy through the stack would wait for the three stores.
  // Whether the moment lies in the kept second is one subtraction from where that second starts.
  std::uint64_t first = 0;
  std::uint64_t middle = 0;
  std::uint64_t last = 0;
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  std::uint64_t intoSecond = static_cast<std::uint64_t>(sinceEpoch) -
                             static_cast<std::uint64_t>(keptSecondStart_.load(std::memory_order_acquire));
  bool kept = false;
  if ((before & 1U) == 0 && intoSecond < kPerSecond) [[likely]] {
    first = cachedText_[0].load(std::memory_order_acquire);
    middle = cachedText_[1].load(std::memory_order_acquire);
    last = cachedText_[2].load(std::memory_order_acquire);
    kept = sequence_.load(std::memory_order_relaxed) == before;
  }
  if (!kept) [[unlikely]] {
    // floor, not truncation: before 1970 a truncated fraction would name the following millisecond.
    const std::int64_t second = floorDiv(sinceEpoch, kPerSecond);
    const std::array<std::uint64_t, kWords> words = keepSecond(second);
    first = words[0];
    middle = words[1];
    last = words[2];
    intoSecond = static_cast<std::uint64_t>(sinceEpoch - second * kPerSecond);
  }
  const auto millisecond = static_cast<std::size_t>(intoSecond / (kPerSecond / 1000));
  std::memcpy(out, &first, sizeof first);
  std::memcpy(out + 8, &middle, sizeof middle);
  std::memcpy(out + 16, &last, kSecondLength - 16);
  out += kSecondLength;
  out[0] = '.';
  out[1] = static_cast<char>('0' + millisecond / 100);
  std::memcpy(out + 2, &kTwoDigits[2 * (millisecond % 100)], 2);
}

std::array<std::uint64_t, LocalTimestampFormatter::kWords> LocalTimestampFormatter::keepSecond(
    std::int64_t second) {
  std::array<std::uint64_t, kWords> words{};
  formatLocalSecond(words, second);
  // Kept for the lines that follow, unless another thread is keeping its own text at this moment.
  std::uint32_t even = sequence_.load(std::memory_order_relaxed);
  if ((even & 1U) == 0 && sequence_.compare_exchange_strong(even, even + 1, std::memory_order_acquire,
                                                            std::memory_order_relaxed)) {
    keptSecondStart_.store(second * kPerSecond, std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) cachedText_[i].store(words[i], std::memory_order_release);
    sequence_.store(even + 2, std::memory_order_release);
  }
  return words;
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
  std::string text;
  appendLocalFileTimestamp(text, moment);
  return text;
}

void appendLocalFileTimestamp(std::string& out, Clock::time_point moment) {
  const std::tm calendar = localCalendarTime(
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count()));
  // Written by hand, as strftime's "%Y-%m-%d %H.%M.%S" writes it, for the years of four digits (a new file
  // comes with every MiB of lines); strftime for the others, whose "%Y" has as many digits as the year.
  const long year = 1900L + calendar.tm_year;
  if (year < 1000 || year > 9999) {
    char text[64];
    out.append(text, std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &calendar));
    return;
  }
  char text[19];
  const auto twoDigits = [&](std::size_t at, int value) {
    std::memcpy(text + at, &kTwoDigits[2 * static_cast<std::size_t>(value)], 2);
  };
  twoDigits(0, static_cast<int>(year / 100));
  twoDigits(2, static_cast<int>(year % 100));
  text[4] = '-';
  twoDigits(5, calendar.tm_mon + 1);
  text[7] = '-';
  twoDigits(8, calendar.tm_mday);
  text[10] = ' ';
  twoDigits(11, calendar.tm_hour);
  text[13] = '.';
  twoDigits(14, calendar.tm_min);
  text[16] = '.';
  twoDigits(17, calendar.tm_sec);
  out.append(text, sizeof text);
}

}  // namespace platform
