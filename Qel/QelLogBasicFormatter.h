#pragma once
// The message alone: the format filled with its arguments.

#include "Qel/QelLogFormatter.h"

class QelLogBasicFormatter : public QelLogFormatter {
 public:
  std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                           platform::FormatArguments valist, QelLogLevel level) override;
};
