#pragma once
// Turns a log call into the text of one line.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Format.h"
#include "Platform/LineBuffer.h"
#include "Qel/QelLogLevel.h"

class QelLogFormatter {
 public:
  virtual ~QelLogFormatter() = default;
  // Absent when the format cannot be applied to the arguments.
  virtual std::optional<std::string> stringForFunc(std::optional<std::string_view> func,
                                                   std::string_view format, platform::FormatArguments valist,
                                                   QelLogLevel level) = 0;
  // The same line appended to `line`, the buffer that the logger hands on to its writer; false, with `line`
  // as it was, where stringForFunc gives absent. A formatter that builds its line in place overrides both.
  virtual bool appendLine(platform::LineBuffer& line, std::optional<std::string_view> func,
                          std::string_view format, platform::FormatArguments valist, QelLogLevel level) {
    const std::optional<std::string> text = stringForFunc(func, format, valist, level);
    if (!text) return false;
    line.append(*text);
    return true;
  }
};
