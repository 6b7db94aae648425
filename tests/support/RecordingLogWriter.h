#pragma once
// Log pieces that remember what passed through them, for tests of code that logs (header only; link Qel).

#include <optional>
#include <string>
#include <vector>

#include "Qel/QelLogBasicFormatter.h"
#include "Qel/QelLogWriter.h"

namespace kavex::test {

struct RecordedLine {
  std::string text;
  QelLogLevel level;
  bool operator==(const RecordedLine&) const = default;
};

class RecordingLogWriter : public QelLogWriter {
 public:
  void logMessage(std::string_view message, QelLogLevel level) override {
    lines.push_back({std::string(message), level});
  }
  void flush() override { ++flushes; }

  std::vector<RecordedLine> lines;
  int flushes = 0;
};

// QelLogBasicFormatter that also records the function name and level of every call.
class RecordingFormatter : public QelLogBasicFormatter {
 public:
  struct Call {
    std::optional<std::string> func;
    QelLogLevel level;
  };
  std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                           platform::FormatArguments valist, QelLogLevel level) override {
    calls.push_back({func ? std::optional<std::string>(*func) : std::nullopt, level});
    return QelLogBasicFormatter::stringForFunc(func, format, valist, level);
  }

  std::vector<Call> calls;
};

}  // namespace kavex::test
