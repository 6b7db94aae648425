#pragma once
// A logger: a format and its arguments become one line through the formatter, pass the filter and reach the
// writer. The most recently constructed logger is the shared one; the function-named operations obey the
// level threshold "PimLogLevel" of the user defaults, read on every call.

#include <sys/types.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Format.h"
#include "Qel/QelLogFilter.h"
#include "Qel/QelLogFormatter.h"
#include "Qel/QelLogLevel.h"
#include "Qel/QelLogWriter.h"

extern const char* const PimLogLevelKey;

// A function name written in the source (a literal of ours), found to be ASCII, and so valid UTF-8, while
// compiling: a line that names it needs neither its length nor a check of it at run time.
class QelFunctionName {
 public:
  template <std::size_t N>
  consteval QelFunctionName(const char (&name)[N]) : name_(name, N - 1) {
    for (const char c : name_) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') throw "a function name literal is plain ASCII";
    }
  }
  std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

class QelLogger : public QelLogWriter {
 public:
  // The shared logger, not owned; absent until a logger is constructed and after any logger is destroyed.
  static QelLogger* sharedLogger();

  template <std::derived_from<QelLogger> Self = QelLogger>
  static std::shared_ptr<Self> logger() {
    return std::make_shared<Self>();
  }
  template <std::derived_from<QelLogger> Self = QelLogger>
  static std::shared_ptr<Self> loggerWithWriter(std::shared_ptr<QelLogWriter> writer,
                                                std::shared_ptr<QelLogFormatter> formatter,
                                                std::shared_ptr<QelLogFilter> filter) {
    return std::make_shared<Self>(std::move(writer), std::move(formatter), std::move(filter));
  }
  // Standard output, QelLogStandardFormatter, QelLogLevelFilter.
  template <std::derived_from<QelLogger> Self = QelLogger>
  static std::shared_ptr<Self> standardLogger() {
    return std::make_shared<Self>(standardOutputWriter(), standardFormatter(), standardFilter());
  }
  template <std::derived_from<QelLogger> Self = QelLogger>
  static std::shared_ptr<Self> standardLoggerWithStderr() {
    auto made = standardLogger<Self>();
    made->setWriter(standardErrorWriter());
    return made;
  }
  // Absent, and the shared logger unchanged, when the file cannot be opened (mode 0644).
  template <std::derived_from<QelLogger> Self = QelLogger>
  static std::shared_ptr<Self> standardLoggerWithPath(const std::string& path) {
    auto file = fileWriter(path);
    if (!file) return nullptr;
    auto made = standardLogger<Self>();
    made->setWriter(std::move(file));
    return made;
  }

  QelLogger();
  QelLogger(std::shared_ptr<QelLogWriter> writer, std::shared_ptr<QelLogFormatter> formatter,
            std::shared_ptr<QelLogFilter> filter);
  ~QelLogger() override;
  QelLogger(const QelLogger&) = delete;
  QelLogger& operator=(const QelLogger&) = delete;

  const std::shared_ptr<QelLogWriter>& writer() const { return writer_; }
  const std::shared_ptr<QelLogFormatter>& formatter() const { return formatter_; }
  const std::shared_ptr<QelLogFilter>& filter() const { return filter_; }
  // Absent installs the default: standard output, QelLogBasicFormatter, QelLogNoFilter.
  void setWriter(std::shared_ptr<QelLogWriter> writer);
  void setFormatter(std::shared_ptr<QelLogFormatter> formatter);
  void setFilter(std::shared_ptr<QelLogFilter> filter);

  // No function name, no threshold.
  template <class... Args>
  void logDebug(platform::FormatString<Args...> format, const Args&... args) {
    log(nullptr, QelLogLevelDebug, format.get(), args...);
  }
  template <class... Args>
  void logInfo(platform::FormatString<Args...> format, const Args&... args) {
    log(nullptr, QelLogLevelInfo, format.get(), args...);
  }
  template <class... Args>
  void logError(platform::FormatString<Args...> format, const Args&... args) {
    log(nullptr, QelLogLevelError, format.get(), args...);
  }
  template <class... Args>
  void logAssert(platform::FormatString<Args...> format, const Args&... args) {
    log(nullptr, QelLogLevelAssert, format.get(), args...);
  }

  // With the caller's function name (zero-terminated UTF-8, may be null); gated by the threshold except
  // Assert.
  template <class... Args>
  void logFuncTrace(const char* func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelTrace - 1)) log(func, QelLogLevelTrace, format.get(), args...);
  }
  template <class... Args>
  void logFuncTrace(QelFunctionName func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelTrace - 1)) log(func, QelLogLevelTrace, format.get(), args...);
  }
  template <class... Args>
  void logFuncDebug(const char* func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelDebug - 1)) log(func, QelLogLevelDebug, format.get(), args...);
  }
  template <class... Args>
  void logFuncDebug(QelFunctionName func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelDebug - 1)) log(func, QelLogLevelDebug, format.get(), args...);
  }
  template <class... Args>
  void logFuncInfo(const char* func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelInfo - 1)) log(func, QelLogLevelInfo, format.get(), args...);
  }
  template <class... Args>
  void logFuncInfo(QelFunctionName func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelInfo - 1)) log(func, QelLogLevelInfo, format.get(), args...);
  }
  template <class... Args>
  void logFuncError(const char* func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelError - 1)) log(func, QelLogLevelError, format.get(), args...);
  }
  template <class... Args>
  void logFuncError(QelFunctionName func, platform::FormatString<Args...> format, const Args&... args) {
    if (isLogLevelAllowed(QelLogLevelError - 1)) log(func, QelLogLevelError, format.get(), args...);
  }
  template <class... Args>
  void logFuncAssert(const char* func, platform::FormatString<Args...> format, const Args&... args) {
    log(func, QelLogLevelAssert, format.get(), args...);
  }

  // True when the threshold is at most `value`.
  bool isLogLevelAllowed(std::int64_t value) const;

  // The pipeline at any level, without the threshold.
  void logFunc(const char* func, std::string_view format, platform::FormatArguments valist,
               QelLogLevel level);

  // The logger as another logger's writer: levels 2 to 5 go through logDebug: to logAssert:, others are
  // dropped.
  void logMessage(std::string_view message, QelLogLevel level) override;
  void flush() override;

 private:
  template <class... Args>
  void log(const char* func, QelLogLevel level, std::string_view format, const Args&... args) {
    const std::array<platform::FormatArgument, sizeof...(Args)> arguments{platform::FormatArgument(args)...};
    logInternalFunc(func, format, arguments, level);
  }
  template <class... Args>
  void log(QelFunctionName func, QelLogLevel level, std::string_view format, const Args&... args) {
    const std::array<platform::FormatArgument, sizeof...(Args)> arguments{platform::FormatArgument(args)...};
    formatAndWrite(func.view(), format, arguments, level);
  }
  void logInternalFunc(const char* func, std::string_view format, platform::FormatArguments valist,
                       QelLogLevel level);
  // The pipeline from the function name on, as a text that is valid UTF-8 (or absent).
  void formatAndWrite(std::optional<std::string_view> function, std::string_view format,
                      platform::FormatArguments valist, QelLogLevel level);

  static std::shared_ptr<QelLogWriter> standardOutputWriter();
  static std::shared_ptr<QelLogWriter> standardErrorWriter();
  static std::shared_ptr<QelLogWriter> fileWriter(const std::string& path);
  static std::shared_ptr<QelLogFormatter> standardFormatter();
  static std::shared_ptr<QelLogFilter> standardFilter();

  std::shared_ptr<QelLogWriter> writer_;
  std::shared_ptr<QelLogFormatter> formatter_;
  std::shared_ptr<QelLogFilter> filter_;
};
