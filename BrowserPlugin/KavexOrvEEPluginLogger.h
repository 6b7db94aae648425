#pragma once
// The one door through which the plug-in's own code logs. Until the first instance switches it on, lines go
// to the system log; from then on to the shared logger, at the print operation's level.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "PimServices/PimAllowedOrigins.h"

class KavexOrvEEPluginLogger {
 public:
  KavexOrvEEPluginLogger() = delete;

  static void initWithUsageType(bool usageType);

  // The text is never a format: percent signs in it are written as they stand.
  static void printLogTrace(const std::optional<std::string>& text);
  static void printLogInfo(const std::optional<std::string>& text);
  static void printLogError(const std::optional<std::string>& text);

  // The list a page is judged against, as the log shows it: an Error line for an administrator's file that
  // cannot be taken, then the patterns and where they came from; `caller` begins each line.
  static void printAllowedOrigins(const char* caller, const PimAllowedOrigins::Allowed& allowed);

  // The client profile: the host application's name and version, the product's plug-ins installed in the
  // user's plug-in folder with their versions, and the participant application's version. Nothing when
  // the host has no name.
  static void printDefaultUserAgentString();

  // Outside text (a page's message, a method name, a user agent, a value from a property list) as a line
  // shows it: its line breaks escaped (platform::escapeLineBreaks), so it cannot start a line that reads as
  // an entry, and whole up to kMostShownBytes, else cut there at a character boundary and followed by
  // "... (N bytes)". A log file holds 1 MiB, and one line larger than that would raise the file size limit
  // for the rest of the process. An absent text stays absent, and reads "(null)".
  static constexpr std::size_t kMostShownBytes = 65536;
  static std::string shownText(std::string_view text);
  static std::string shownText(const std::string& text) { return shownText(std::string_view(text)); }
  static std::optional<std::string> shownText(const std::optional<std::string>& text);
  // The same as a view, of `text` itself where it shows as it stands (most texts), else of `shown`, which
  // then holds it.
  static std::string_view shownText(std::string_view text, std::string& shown);
};
