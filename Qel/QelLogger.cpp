#include "Qel/QelLogger.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "Platform/UserDefaults.h"
#include "Platform/Utf8.h"
#include "Qel/QelFileHandleLogWriter.h"
#include "Qel/QelLogBasicFormatter.h"
#include "Qel/QelLogLevelFilter.h"
#include "Qel/QelLogNoFilter.h"
#include "Qel/QelLogStandardFormatter.h"

const char* const PimLogLevelKey = "PimLogLevel";

namespace {
QelLogger* gSharedLogger = nullptr;
}  // namespace

QelLogger* QelLogger::sharedLogger() {
  return gSharedLogger;
}

QelLogger::QelLogger() : QelLogger(nullptr, nullptr, nullptr) {}

QelLogger::QelLogger(std::shared_ptr<QelLogWriter> writer, std::shared_ptr<QelLogFormatter> formatter,
                     std::shared_ptr<QelLogFilter> filter) {
  setWriter(std::move(writer));
  setFormatter(std::move(formatter));
  setFilter(std::move(filter));
  // Set once the three parts are installed; an earlier logger loses the shared place but still
  // works for its holders.
  gSharedLogger = this;
}

QelLogger::~QelLogger() {
  // Any logger's end clears the shared reference, even when a newer logger holds it.
  gSharedLogger = nullptr;
}

void QelLogger::setWriter(std::shared_ptr<QelLogWriter> writer) {
  writer_ = writer ? std::move(writer) : standardOutputWriter();
}

void QelLogger::setFormatter(std::shared_ptr<QelLogFormatter> formatter) {
  formatter_ = formatter ? std::move(formatter) : std::make_shared<QelLogBasicFormatter>();
}

void QelLogger::setFilter(std::shared_ptr<QelLogFilter> filter) {
  filter_ = filter ? std::move(filter) : std::make_shared<QelLogNoFilter>();
}

namespace {

// The standard store is made once for the process (and is absent for good without a home), and keeps the
// threshold's value where one load reads it, whether the key is set or not: it is asked for that place once,
// and the value is read afresh on every call.
struct Threshold {
  platform::UserDefaults* defaults = platform::UserDefaults::standard();
  const std::atomic<std::int64_t>* value =
      defaults != nullptr ? defaults->integerValueForKey(PimLogLevelKey) : nullptr;

  std::int64_t read() const {
    if (value != nullptr) [[likely]]
      return value->load(std::memory_order_relaxed);
    static std::atomic<std::size_t> slot{SIZE_MAX};
    return defaults != nullptr ? defaults->integerForKey(PimLogLevelKey, slot) : 0;
  }
};

}  // namespace

[[gnu::hot]] bool QelLogger::isLogLevelAllowed(std::int64_t value) const {
  static const Threshold threshold;
  return threshold.read() <= value;
}

void QelLogger::logFunc(const char* func, std::string_view format, platform::FormatArguments valist,
                        QelLogLevel level) {
  logInternalFunc(func, format, valist, level);
}

void QelLogger::logInternalFunc(const char* func, std::string_view format, platform::FormatArguments valist,
                                QelLogLevel level) {
  std::optional<std::string_view> function;
  if (func != nullptr) {
    const std::string_view name(func, std::strlen(func));
    // A name that is not valid UTF-8 is dropped like a null one; the line is still logged.
    if (platform::isValidUtf8(name)) function = name;
  }
  formatAndWrite(function, format, valist, level);
}

[[gnu::hot]] void QelLogger::formatAndWrite(std::optional<std::string_view> function, std::string_view format,
                                            platform::FormatArguments valist, QelLogLevel level) {
  // Built once, in a buffer on the stack that the writer writes from.
  platform::LineBuffer line;
  if (!formatter_->appendLine(line, function, format, valist, level)) return;
  if (!filter_->filterAllowsMessage(line.view(), level)) return;
  writer_->logLine(line, level);
}

void QelLogger::logMessage(std::string_view message, QelLogLevel level) {
  switch (level) {
    case QelLogLevelDebug:
      // Passed as an argument, not as the format, so a percent sign in the text stays text. This
      // logger's own formatter and filter then apply to it.
      logDebug("%@", message);
      break;
    case QelLogLevelInfo:
      logInfo("%@", message);
      break;
    case QelLogLevelError:
      logError("%@", message);
      break;
    case QelLogLevelAssert:
      logAssert("%@", message);
      break;
    default:
      break;  // Trace and unknown levels have no operation of their own here.
  }
}

void QelLogger::flush() {
  writer_->flush();
}

std::shared_ptr<QelLogWriter> QelLogger::standardOutputWriter() {
  return QelFileHandleLogWriter::standardOutput();
}

std::shared_ptr<QelLogWriter> QelLogger::standardErrorWriter() {
  return QelFileHandleLogWriter::standardError();
}

// Callers must test for null before setWriter, which would turn it into standard output.
std::shared_ptr<QelLogWriter> QelLogger::fileWriter(const std::string& path) {
  return QelFileHandleLogWriter::fileHandleForLoggingAtPath(path, 0644);
}

std::shared_ptr<QelLogFormatter> QelLogger::standardFormatter() {
  return std::make_shared<QelLogStandardFormatter>();
}

std::shared_ptr<QelLogFilter> QelLogger::standardFilter() {
  return std::make_shared<QelLogLevelFilter>();
}
