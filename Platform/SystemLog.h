#pragma once
// The system log: one line on standard error, "yyyy-MM-dd HH:mm:ss.SSS name[pid:tid] message", and syslog.

#include <string_view>

#include "Platform/Format.h"
#include "Platform/LineBuffer.h"

namespace platform {

class SystemLog {
 public:
  SystemLog() = delete;

  static void write(std::string_view message) noexcept;

  // Formats first; a format that does not match its arguments writes nothing.
  template <class... Args>
  static void print(FormatString<Args...> formatText, const Args&... args) noexcept {
    const std::array<FormatArgument, sizeof...(Args)> arguments{FormatArgument(args)...};
    printWithArguments(formatText.get(), arguments);
  }
  static void printWithArguments(std::string_view formatText, FormatArguments arguments) noexcept;

  class Lines;
};

// Lines reported together, as the log writer reports a new file: each made as it comes, with its own time,
// and all of them written to standard error at once when this ends (one write instead of one a line). Each
// still goes to syslog as a message of its own.
class SystemLog::Lines {
 public:
  Lines() = default;
  ~Lines() { flush(); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  void write(std::string_view message) noexcept;
  template <class... Args>
  void print(FormatString<Args...> formatText, const Args&... args) noexcept {
    const std::array<FormatArgument, sizeof...(Args)> arguments{FormatArgument(args)...};
    printWithArguments(formatText.get(), arguments);
  }
  void printWithArguments(std::string_view formatText, FormatArguments arguments) noexcept;
  // Writes what has come so far.
  void flush() noexcept;

 private:
  LineBuffer text_;  // the lines as standard error gets them
};

}  // namespace platform
