#pragma once
// Where finished log lines go.

#include <string_view>

#include "Qel/QelLogLevel.h"

class QelLogWriter {
 public:
  virtual ~QelLogWriter() = default;
  virtual void logMessage(std::string_view message, QelLogLevel level) = 0;
  virtual void flush() = 0;
};
