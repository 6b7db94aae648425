#pragma once
// Turns a log call into the text of one line.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Format.h"
#include "Qel/QelLogLevel.h"

class QelLogFormatter {
 public:
  virtual ~QelLogFormatter() = default;
  // Absent when the format cannot be applied to the arguments.
  virtual std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                                   platform::FormatArguments valist, QelLogLevel level) = 0;
};
