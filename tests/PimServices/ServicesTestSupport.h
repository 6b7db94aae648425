#pragma once
// What the services tests share: a shared logger that records each line with its level and function name,
// and the messages of the captured system log. Header only.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Qel/QelLogBasicFormatter.h"
#include "Qel/QelLogger.h"
#include "tests/support/RecordingLogWriter.h"

namespace kavex::test {

// Lines read "<Info|Error|...> <function> <message>".
class ServicesLogRecorder {
 public:
  ServicesLogRecorder()
      : writer_(std::make_shared<RecordingLogWriter>()),
        logger_(QelLogger::loggerWithWriter(writer_, std::make_shared<Formatter>(), nullptr)) {}

  std::vector<std::string> lines() const {
    static constexpr const char* names[] = {"?", "Trace", "Debug", "Info", "Error", "Assert"};
    std::vector<std::string> lines;
    for (const RecordedLine& line : writer_->lines) {
      lines.push_back(std::string(line.level >= 1 && line.level <= 5 ? names[line.level] : "?") + " " +
                      line.text);
    }
    return lines;
  }
  void clear() { writer_->lines.clear(); }

 private:
  // The message led by the function name that logged it.
  struct Formatter : QelLogBasicFormatter {
    std::optional<std::string> stringForFunc(std::optional<std::string_view> func, std::string_view format,
                                             platform::FormatArguments valist, QelLogLevel level) override {
      const std::optional<std::string> message =
          QelLogBasicFormatter::stringForFunc(func, format, valist, level);
      if (!message) return std::nullopt;
      return std::string(func.value_or("-")) + " " + *message;
    }
  };

  std::shared_ptr<RecordingLogWriter> writer_;
  std::shared_ptr<QelLogger> logger_;  // the shared logger while the recorder lives
};

// The messages of system-log lines "yyyy-MM-dd HH:mm:ss.SSS name[pid:tid] message".
inline std::vector<std::string> systemLogMessages(const std::string& captured) {
  std::vector<std::string> messages;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find("] ");
    if (start != std::string::npos) messages.push_back(line.substr(start + 2));
  }
  return messages;
}

}  // namespace kavex::test
