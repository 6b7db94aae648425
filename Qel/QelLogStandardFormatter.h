#pragma once
// "time name[pid/thread] [lvl=N] function message": the library's default line for standard loggers.

#include <string>

#include "Platform/LocalTime.h"
#include "Qel/QelLogBasicFormatter.h"

class QelLogStandardFormatter : public QelLogBasicFormatter {
 public:
  QelLogStandardFormatter();

  std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                           platform::FormatArguments valist, QelLogLevel level) override;

 private:
  platform::LocalTimestampFormatter dateFormatter_;  // shared by the threads that log, without a lock
  std::string pname_;
  std::int32_t pid_;
};
