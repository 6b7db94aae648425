// Line breaks in outside text are written visibly and reversibly inside a log line; nothing else changes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Platform/LogText.h"

namespace {

using namespace std::string_view_literals;

TEST(LogTextTest, LineBreaksAndTheCaretAreEscapedAndNothingElse) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"empty", ""sv, ""sv},
      {"JSON with its own escapes", R"({"a":"x\ny\\z\u2028","url":"https://e.example/?q=a%20b"})"sv,
       R"({"a":"x\ny\\z\u2028","url":"https://e.example/?q=a%20b"})"sv},
      {"LF, and a forged entry after it", "x\n2026-03-03 14:05:09.317 ERROR +[...] # ..."sv,
       "x^0A2026-03-03 14:05:09.317 ERROR +[...] # ..."sv},
      {"CR LF", "a\r\nb"sv, "a^0D^0Ab"sv},
      {"VT and FF", "a\vb\fc"sv, "a^0Bb^0Cc"sv},
      {"FS, GS, RS; US and other controls stay", "\x1c\x1d\x1e\x1f\t\x01"sv, "^1C^1D^1E\x1f\t\x01"sv},
      {"NEL", "a\xC2\x85z"sv, "a^C2^85z"sv},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9"sv, "^E2^80^A8|^E2^80^A9"sv},
      {"the caret itself", "2^10 and ^0A"sv, "2^5E10 and ^5E0A"sv},
      {"neighbours of the breaks stay", "\xC2\x84\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9"sv,
       "\xC2\x84\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9"sv},
      {"invalid bytes stay, even break-like ones", "\x85|\xE2\x80|\xC2"sv, "\x85|\xE2\x80|\xC2"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::escapeLineBreaks(c.text), c.shown) << c.name;
    EXPECT_EQ(platform::needsEscaping(c.text), c.shown != c.text) << c.name;
  }
}

// Long text is looked at eight bytes at a time: each break at each place of a longer text, next to a tab that
// stays, as well as a multi-byte break that straddles two words.
TEST(LogTextTest, EveryBreakIsFoundWhereverItStandsInALongText) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } breaks[] = {{"\n"sv, "^0A"sv}, {"\r"sv, "^0D"sv},           {"\x1e"sv, "^1E"sv},
                {"^"sv, "^5E"sv},  {"\xC2\x85"sv, "^C2^85"sv},  {"\xE2\x80\xA9"sv, "^E2^80^A9"sv},
                {"\t"sv, "\t"sv},  {"\xC3\xA9"sv, "\xC3\xA9"sv}};
  for (const auto& b : breaks) {
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'x');
      const std::string after(24 - at, 'y');
      const std::string text = before + std::string(b.text) + after + "\t" + before;
      const std::string shown = before + std::string(b.shown) + after + "\t" + before;
      EXPECT_EQ(platform::escapeLineBreaks(text), shown) << "at " << at << ": " << b.shown;
      EXPECT_EQ(platform::needsEscaping(text), shown != text) << "at " << at << ": " << b.shown;
    }
  }
}

}  // namespace
