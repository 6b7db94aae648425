#pragma once
// Where finished log lines go.

#include <string_view>

#include "Platform/LineBuffer.h"
#include "Qel/QelLogLevel.h"

class QelLogWriter {
 public:
  virtual ~QelLogWriter() = default;
  virtual void logMessage(std::string_view message, QelLogLevel level) = 0;
  virtual void flush() = 0;
  // The same line in the buffer the formatter built it in, which the writer may use as it stands (its free
  // bytes around the line take the line feeds), so a line reaches the file without being copied again.
  virtual void logLine(platform::LineBuffer& line, QelLogLevel level) { logMessage(line.view(), level); }
};
