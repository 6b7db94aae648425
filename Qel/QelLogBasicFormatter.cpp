/*
 * Formats the message without using function name or level; the inherited appendLine calls
 * stringForFunc too, so both ways give the same text.
 */
#include "Qel/QelLogBasicFormatter.h"

std::optional<std::string> QelLogBasicFormatter::stringForFunc(std::optional<std::string_view> /*func*/,
                                                               std::string_view format,
                                                               platform::FormatArguments valist,
                                                               QelLogLevel /*level*/) {
  return platform::formatWithArguments(format, valist);
}
