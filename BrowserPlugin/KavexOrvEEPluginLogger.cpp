/*
 * Sends the plug-in's log lines to one of two places, chosen by a single process-wide flag: the
 * system log, or the shared QelLogger at the line's level. The public print functions differ only
 * in the level they hand to the common print function. The other functions compose texts for it:
 * text from outside is escaped, and cut when too long, before it is put into a line. The flag
 * starts out false, so initWithUsageType(true) has to run before the shared logger receives
 * anything.
 */
#include "BrowserPlugin/KavexOrvEEPluginLogger.h"

#include <vector>

#include "PimServices/PimCommonServices.h"
#include "Platform/Bundle.h"
#include "Platform/Format.h"
#include "Platform/LogText.h"
#include "Platform/SystemLog.h"
#include "Qel/QelLogger.h"

namespace {

bool useKavexLog = false;

enum class PrintLevel { Trace, Info, Error };

// The level counts only with the shared logger; the system log gets trace, info and error lines
// alike. The text goes in as the argument of "%@" and must stay there, since as the format its
// percent signs would be read as directives.
[[gnu::hot]] void print(PrintLevel level, const std::optional<std::string>& text) {
  if (!useKavexLog) {
    platform::SystemLog::print("%@", text);
    return;
  }
  QelLogger* logger = QelLogger::sharedLogger();
  // Without a shared logger the line is dropped; it does not fall back to the system log.
  if (logger == nullptr) return;
  switch (level) {
    case PrintLevel::Trace:
      logger->logFuncTrace(QelFunctionName("+[KavexOrvEEPluginLogger printLogTrace:]"), "%@", text);
      break;
    case PrintLevel::Info:
      logger->logFuncInfo(QelFunctionName("+[KavexOrvEEPluginLogger printLogInfo:]"), "%@", text);
      break;
    case PrintLevel::Error:
      logger->logFuncError(QelFunctionName("+[KavexOrvEEPluginLogger printLogError:]"), "%@", text);
      break;
  }
}

// A list as the platform describes it: "(", one element a line in double quotes, indented by four blanks,
// all but the last followed by a comma, then ")". A quote or backslash inside an element is escaped, and its
// line breaks as in any outside text, so one element cannot pass for two, nor for an entry.
std::string listDescription(const std::vector<std::string>& elements) {
  std::string text = "(\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    text += "    \"";
    // Line breaks are escaped first, so any backslash which that step writes is escaped again
    // below. Going byte by byte is enough: in UTF-8 no byte of a longer character equals a quote
    // or a backslash.
    for (const char c : platform::escapeLineBreaks(elements[i])) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += i + 1 < elements.size() ? "\",\n" : "\"\n";
  }
  text += ")";
  return text;
}

std::optional<std::string> hostVersion(const platform::Bundle& host) {
  const std::optional<std::string> shortVersion =
      host.objectForInfoDictionaryKey("CFBundleShortVersionString");
  const std::optional<std::string> build = host.objectForInfoDictionaryKey("CFBundleVersion");
  // Both are shown only when they differ: "16.1" and "8614" give "16.1 rv:8614", while "16.1"
  // twice gives "16.1". With one of them missing the other stands alone, and with neither the
  // result is absent.
  if (shortVersion && build && *shortVersion != *build)
    return platform::format("%@ rv:%@", shortVersion, build);
  return shortVersion ? shortVersion : build;
}

}  // namespace

void KavexOrvEEPluginLogger::printAllowedOrigins(const char* caller,
                                                 const PimAllowedOrigins::Allowed& allowed) {
  if (allowed.unusableFile) {
    printLogError(
        platform::format("%s : an administrator's file cannot be taken, so no page origin is allowed : %@",
                         caller, allowed.unusableFile));
  }
  std::string shown;
  // The patterns become one text, separated by blanks, so that the size limit applies to the whole
  // list and not to each pattern.
  for (const std::string& pattern : allowed.patterns) shown += (shown.empty() ? "" : " ") + pattern;
  printLogInfo(
      platform::format("%s : allowed page origins (%s) : # %@ #", caller, allowed.source, shownText(shown)));
}

std::string KavexOrvEEPluginLogger::shownText(std::string_view text) {
  if (text.size() <= kMostShownBytes) return platform::escapeLineBreaks(text);
  // Here text[cut] is the first byte left out, and it exists because the text is longer than the
  // limit. If a three-byte character starts at byte 65535, text[65536] is a continuation byte, so
  // cut steps back to 65535 and the character is left out whole.
  std::size_t cut = kMostShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  // Cut first, so no escape is cut in two; the escapes at most triple what is kept, well inside a file.
  return platform::escapeLineBreaks(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string_view KavexOrvEEPluginLogger::shownText(std::string_view text, std::string& shown) {
  if (text.size() <= kMostShownBytes) return platform::escapedView(text, shown);
  // The view returned next points into `shown`, so the caller must keep that string alive and
  // unchanged while using the view.
  shown = shownText(text);
  return shown;
}

std::optional<std::string> KavexOrvEEPluginLogger::shownText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return shownText(std::string_view(*text));
}

void KavexOrvEEPluginLogger::printDefaultUserAgentString() {
  const platform::Bundle host = platform::Bundle::mainBundle();
  std::optional<std::string> name = host.objectForInfoDictionaryKey("CFBundleDisplayName");
  if (!name) name = host.objectForInfoDictionaryKey("CFBundleName");
  // A host with neither name ends it here, before the plug-in folder is searched. A missing
  // version does not: it stays absent in the last line.
  if (!name) return;
  const std::optional<std::string> version = hostVersion(host);

  const std::vector<std::string> plugins = PimCommonServices::applicationsFullPathByFolderAndPartialName(
      PimCommonServices::pathToKavexPalistoInternetPlugin(), "KavexPalisto", ".plugin");
  printLogInfo(platform::format("Exist Web Plugins : %@", listDescription(plugins)));
  for (const std::string& plugin : plugins) {
    // This line names no path: the versions follow the order of the list above, so the second
    // version line belongs to the second path.
    printLogInfo(platform::format("# Web Plugin version : %@",
                                  shownText(PimCommonServices::applicationVersion(plugin))));
  }
  printLogInfo(platform::format(" Application Name : %@, Version : %@, Participant Version : %@ ",
                                shownText(name), shownText(version),
                                shownText(PimCommonServices::participantVersion())));
}

void KavexOrvEEPluginLogger::initWithUsageType(bool usageType) {
  useKavexLog = usageType;
}

void KavexOrvEEPluginLogger::printLogTrace(const std::optional<std::string>& text) {
  print(PrintLevel::Trace, text);
}

[[gnu::hot]] void KavexOrvEEPluginLogger::printLogInfo(const std::optional<std::string>& text) {
  print(PrintLevel::Info, text);
}

[[gnu::hot]] void KavexOrvEEPluginLogger::printLogError(const std::optional<std::string>& text) {
  print(PrintLevel::Error, text);
}
