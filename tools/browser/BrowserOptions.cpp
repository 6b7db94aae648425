/*
 * Reads the command line in one pass from left to right and returns either filled options or a
 * message with an exit status. It neither prints nor exits; main does both, and picks standard
 * output when the status is 0. The first error or --help met ends the reading, so whichever comes
 * first decides. The default time-out is settled after the loop, because --interactive may stand
 * anywhere.
 */
#include "BrowserOptions.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "BrowserExitStatus.h"

namespace {

constexpr double kDefaultTimeoutSeconds = 60;

const char* const kUsage =
    "usage: kavex-browser [options] PAGE\n"
    "Opens PAGE (a file, optionally with ?query or #fragment, or a URL) with JavaScript and plug-ins on,\n"
    "prints the page's console messages to standard output, one per line, and ends with the page's verdict:\n"
    "a document title that begins with the word PASS exits 0, FAIL exits 1.\n"
    "\n"
    "  --plugin-path DIR     search DIR for NPAPI plug-ins (repeatable; sets QTWEBKIT_PLUGIN_PATH; the "
    "engine\n"
    "                        also looks in ~/.mozilla/plugins and $MOZ_PLUGIN_PATH)\n"
    "  --screenshot FILE     save the whole page as a PNG when it gives its verdict or time runs out\n"
    "  --timeout SECONDS     give up after SECONDS (default 60; 0 waits for ever): exit status 2\n"
    "  --size WIDTHxHEIGHT   window size (default 1024x768)\n"
    "  --interactive         keep the window open after the verdict until it is closed; no time-out unless\n"
    "                        --timeout is given\n"
    "  --fine-clock          give the page window.kavexFineClock.now(): milliseconds in microsecond steps\n"
    "                        (the engine's performance.now() steps by whole milliseconds)\n"
    "\n"
    "Needs an X display ($DISPLAY): the user's, or Xvfb for headless runs.\n"
    "Exit status: 0 PASS, 1 FAIL, 2 time-out, 3 the page could not be loaded, 4 no display or one that\n"
    "cannot be opened, 64 usage error.\n";

// The whole text must be a number: "5s" stops at the "s" and is refused, as is empty text.
// from_chars also reads "inf" and "nan", which the isfinite test turns away.
std::optional<double> parseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// Accepts 16 to 16384. A number too large for an int comes back as an error and is refused, not
// clamped.
std::optional<int> parseDimension(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 16 || value > 16384)
    return std::nullopt;
  return value;
}

BrowserOptionsResult usageError(const std::string& what) {
  return {std::nullopt, "kavex-browser: " + what + "\n" + kUsage, kExitUsage};
}

}  // namespace

BrowserOptionsResult parseBrowserOptions(int argc, char** argv) {
  BrowserOptions options;
  bool timeoutGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") return {std::nullopt, kUsage, 0};
    if (argument == "--interactive") {
      options.interactive = true;
    } else if (argument == "--fine-clock") {
      options.fineClock = true;
    } else if (argument == "--plugin-path" || argument == "--screenshot" || argument == "--timeout" ||
               argument == "--size") {
      if (!hasValue) return usageError(std::string(argument) + " needs a value");
      // The next argument is taken as the value whatever it looks like, so "--screenshot --help"
      // names a file "--help".
      const std::string value = argv[++i];
      if (argument == "--plugin-path") {
        options.pluginPaths.push_back(value);
      } else if (argument == "--screenshot") {
        options.screenshot = value;
      } else if (argument == "--timeout") {
        const std::optional<double> seconds = parseSeconds(value);
        if (!seconds) return usageError("--timeout wants a number of seconds, not " + value);
        timeoutGiven = true;
        // Zero is not stored, since an absent time-out means waiting for ever; timeoutGiven then
        // keeps the default from filling it in.
        if (*seconds > 0) options.timeoutSeconds = *seconds;
      } else {
        // Without an "x" the width is read from the whole text and the height stays empty, so
        // "1024" is refused. "1024x768x2" fails too, as "768x2" is not a whole number.
        const std::size_t x = value.find('x');
        const std::optional<int> width = parseDimension(std::string_view(value).substr(0, x));
        const std::optional<int> height =
            x == std::string::npos ? std::nullopt : parseDimension(std::string_view(value).substr(x + 1));
        if (!width || !height) return usageError("--size wants WIDTHxHEIGHT, not " + value);
        options.width = *width;
        options.height = *height;
      }
    } else if (argument.starts_with("-") && argument.size() > 1) {
      // A lone "-" doesn't come here; it is taken as the page.
      return usageError("unknown option " + std::string(argument));
    } else if (options.page.empty()) {
      options.page = argument;
    } else {
      return usageError("only one page, please");
    }
  }
  if (options.page.empty()) return usageError("no page given");
  if (!timeoutGiven && !options.interactive) options.timeoutSeconds = kDefaultTimeoutSeconds;
  return {options, {}, 0};
}
