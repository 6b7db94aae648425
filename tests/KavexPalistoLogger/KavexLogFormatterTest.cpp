#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KavexPalistoLogger/KavexLogFormatter.h"

namespace {

using testing::MatchesRegex;

std::string lineFor(std::optional<std::string_view> func, QelLogLevel level, std::string_view format = "%@",
                    const std::optional<std::string>& argument = std::string("message")) {
  KavexLogFormatter formatter;
  const platform::FormatArgument arguments[] = {argument};
  return formatter.stringForFunc(func, format, arguments, level).value();
}

TEST(KavexLogFormatterTest, LevelTagsHaveFiveCharacters) {
  const std::pair<QelLogLevel, const char*> cases[] = {{1, "TRACE"}, {2, "DEBUG"}, {3, "INFO "},
                                                       {4, "ERROR"}, {5, "ASSRT"}, {0, "UNKWN"},
                                                       {6, "UNKWN"}, {-1, "UNKWN"}};
  for (const auto& [level, tag] : cases) {
    // Seven characters are the tag, one blank and the name "f", so a tag of another length would
    // shift the name and fail.
    EXPECT_EQ(lineFor("f", level).substr(24, 7), std::string(tag) + " f") << level;
  }
}

TEST(KavexLogFormatterTest, LineHasTimeStampTagFunctionAndMessage) {
  EXPECT_THAT(
      lineFor("+[KavexOrvEEPluginLogger printLogInfo:]", 3),
      MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} INFO  \+\[KavexOrvEEPluginLogger printLogInfo:\] message)"));
}

TEST(KavexLogFormatterTest, MissingAndEmptyFunctionNames) {
  EXPECT_EQ(lineFor(std::nullopt, 4).substr(24), "ERROR (no func) message");
  EXPECT_EQ(lineFor("", 3).substr(24), "INFO   message");  // the tag's own blank and two separators
}

TEST(KavexLogFormatterTest, MessageThatCannotBeMadeReadsNull) {
  EXPECT_EQ(lineFor("f", 3, "%d", std::string("not a number")).substr(24), "INFO  f (null)");
  EXPECT_EQ(lineFor("f", 3, "%@", std::nullopt).substr(24), "INFO  f (null)");
}

// Whether a line is ASCII is found while it is copied, and spares the writer a pass over it for its length in
// UTF-16 code units: one byte beyond ASCII anywhere in the function name or the message must leave the line
// unmarked, at every length on either side of the copy's blocks of sixteen bytes.
TEST(KavexLogFormatterTest, ALineIsMarkedAsciiOnlyWhenItIs) {
  KavexLogFormatter formatter;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const bool inFunction : {true, false}) {
      for (std::size_t at = 0; at <= length; ++at) {  // at `length`: none beyond ASCII
        std::string text(length, 'a');
        if (at < length) text[at] = '\xE9';
        const std::string function = inFunction ? text : "f";
        const std::string message = inFunction ? "m" : text;
        const platform::FormatArgument arguments[] = {message};
        platform::LineBuffer line;
        ASSERT_TRUE(formatter.appendLine(line, function, "%@", arguments, 3));
        ASSERT_EQ(line.knownAscii(), at == length) << length << " " << inFunction << " " << at;
        EXPECT_EQ(line.view().substr(24), std::string("INFO  ").append(function).append(" ").append(message));
      }
    }
  }
}

TEST(KavexLogFormatterTest, UsesTheLocalTimeZone) {
  const char* saved = getenv("TZ");
  // Copied because the text getenv returned may not survive the setenv calls below.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string utc = lineFor("f", 3);
  // The POSIX sign counts westwards, so minus means 5:45 ahead of UTC.
  setenv("TZ", "NPT-05:45", 1);  // hours and minutes both differ from UTC, no zone database needed
  tzset();
  const std::string kathmandu = lineFor("f", 3);
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Characters 11 to 15 are hours and minutes, which differ even if a minute passes between the
  // two lines.
  EXPECT_NE(utc.substr(11, 5), kathmandu.substr(11, 5));
}

}  // namespace
