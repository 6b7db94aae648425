/*
 * Sets the basic formatter's message behind a time, the process name and id, the thread, the level
 * and the function name. Process name and id are read once, at construction; time and thread are
 * taken afresh for each line.
 */
#include "Qel/QelLogStandardFormatter.h"

#include "Platform/ProcessInfo.h"

QelLogStandardFormatter::QelLogStandardFormatter()
    : pname_(platform::processName()), pid_(platform::processId()) {}

std::optional<std::string> QelLogStandardFormatter::stringForFunc(std::optional<std::string_view> func,
                                                                  std::string_view format,
                                                                  platform::FormatArguments valist,
                                                                  QelLogLevel level) {
  const std::string time = dateFormatter_.format(platform::Clock::now());
  const std::optional<std::string> message = QelLogBasicFormatter::stringForFunc(func, format, valist, level);
  // A missing name still fills its place, so the line keeps its shape.
  const std::optional<std::string> function = func ? std::optional<std::string>(*func) : "(no func)";
  return platform::format("%@ %@[%d/%p] [lvl=%d] %@ %@", time, pname_, pid_, platform::threadIdentity(),
                          level, function, message);
}
