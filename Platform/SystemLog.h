#pragma once
// The system log: one line on standard error, "yyyy-MM-dd HH:mm:ss.SSS name[pid:tid] message", and syslog.

#include <string_view>

#include "Platform/Format.h"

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
};

}  // namespace platform
