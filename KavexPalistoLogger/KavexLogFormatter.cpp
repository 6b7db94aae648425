#include "KavexPalistoLogger/KavexLogFormatter.h"

#include <cstring>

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
  platform::LineBuffer line;
  appendLine(line, func, format, valist, level);
  return std::string(line.view());
}

[[gnu::hot]] bool KavexLogFormatter::appendLine(platform::LineBuffer& line,
                                                std::optional<std::string_view> func, std::string_view format,
                                                platform::FormatArguments valist, QelLogLevel level) {
  // The time stamp is taken before the message is built.
  const platform::Clock::time_point now = platform::now();
  const std::string_view tag = levelTag(level);
  const std::string_view function = func ? *func : std::string_view("(no func)");
  // Time stamp, tag and function with their blanks, written in one go where the line is. The time stamp and
  // the tag are ASCII; whether the function and the message are is found as they are copied.
  const bool asciiBefore = line.knownAscii();
  const std::size_t start = line.size();
  const std::size_t headLength =
      platform::LocalTimestampFormatter::kLength + tag.size() + function.size() + 3;
  char* head = line.reserveTail(headLength);
  _dateFormatter.write(head, now);
  head += platform::LocalTimestampFormatter::kLength;
  *head++ = ' ';
  std::memcpy(head, tag.data(), tag.size());
  head += tag.size();
  *head++ = ' ';
  bool ascii = platform::LineBuffer::copyTellingAscii(head, function.data(), function.size());
  head += function.size();
  *head = ' ';
  line.resize(start + headLength);
  // The base class's message, built in place: it appends nothing when the format does not apply. Nearly
  // every line's is one text as it stands.
  if (format == "%@" && !valist.empty() && valist[0].kind() == platform::FormatArgument::Kind::Text) {
    const std::string_view text = valist[0].text();
    ascii = platform::LineBuffer::copyTellingAscii(line.reserveTail(text.size()), text.data(), text.size()) &&
            ascii;
    line.resize(line.size() + text.size());
    if (ascii && asciiBefore) line.markAscii();
    return true;
  }
  if (!platform::appendFormat(line, format, valist)) line.append(std::string_view("(null)"));
  return true;
}
