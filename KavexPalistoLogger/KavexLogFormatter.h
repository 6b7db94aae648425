#pragma once
// The product's log line: "yyyy-MM-dd HH:mm:ss.SSS TAG function message", in local time.

#include "Platform/LocalTime.h"
#include "Qel/QelLogBasicFormatter.h"

class KavexLogFormatter : public QelLogBasicFormatter {
 public:
  // Always a line: "(null)" stands in for a message that the format could not make.
  std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                           platform::FormatArguments valist, QelLogLevel level) override;
  // The same line built in place; always true.
  bool appendLine(platform::LineBuffer& line, std::optional<std::string_view> func, std::string_view format,
                  platform::FormatArguments valist, QelLogLevel level) override;

 private:
  platform::LocalTimestampFormatter _dateFormatter;  // the only state shared between lines; takes no lock
};
