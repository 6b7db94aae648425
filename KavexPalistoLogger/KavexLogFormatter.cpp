#include "KavexPalistoLogger/KavexLogFormatter.h"

namespace {

std::string_view levelTag(QelLogLevel level) {
  switch (level) {
    case QelLogLevelTrace:
      return "TRACE";
    case QelLogLevelDebug:
      return "DEBUG";
    case QelLogLevelInfo:
      return "INFO ";
    case QelLogLevelError:
      return "ERROR";
    case QelLogLevelAssert:
      return "ASSRT";
    default:
      return "UNKWN";
  }
}

}  // namespace

std::optional<std::string> KavexLogFormatter::stringForFunc(std::optional<std::string_view> func,
                                                            std::string_view format,
                                                            platform::FormatArguments valist,
                                                            QelLogLevel level) {
  // Sized for the whole line up front, so it is allocated once.
  std::size_t textSize = 0;
  for (const platform::FormatArgument& argument : valist) textSize += argument.text().size();
  std::string line;
  line.reserve(40 + (func ? func->size() : 9) + format.size() + textSize);
  {
    // The time stamp is taken before the message is built.
    const std::lock_guard lock(dateFormatterMutex_);
    _dateFormatter.append(line, platform::Clock::now());
  }
  line += ' ';
  line += levelTag(level);
  line += ' ';
  line += func ? *func : std::string_view("(no func)");
  line += ' ';
  // The base class's message, built in place: it appends nothing when the format does not apply.
  if (!platform::appendFormat(line, format, valist)) line += "(null)";
  return line;
}
