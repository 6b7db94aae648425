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

}  // namespace

void LocalTimestampFormatter::write(char* out, Clock::time_point moment) {
  // floor, not duration_cast: before 1970 a truncated fraction would name the following millisecond.
  const auto millisecondsSinceEpoch =
      std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  const std::int64_t second = floorDiv(millisecondsSinceEpoch, 1000);
  const auto millisecond = static_cast<int>(millisecondsSinceEpoch - second * 1000);
  if (second != cachedSecond_) {
    const std::tm calendar = localCalendarTime(static_cast<std::time_t>(second));
    if (std::strftime(cachedText_, sizeof cachedText_, "%Y-%m-%d %H:%M:%S", &calendar) == 0) {
      std::fill(std::begin(cachedText_), std::end(cachedText_) - 1, '?');  // a year beyond four digits
    }
    cachedSecond_ = second;
  }
  std::memcpy(out, cachedText_, sizeof cachedText_ - 1);
  out += sizeof cachedText_ - 1;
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
