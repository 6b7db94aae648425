// UTF-8 validity and the UTF-16 length that the log size limit counts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Platform/Utf8.h"

namespace {

using namespace std::string_view_literals;

// Runs the UTF-8 helpers over tables of well-formed and damaged byte strings. The first test
// checks validity and counted length for the same bytes; the second repairs text and feeds the
// result back into the validity check. Both name the failing row in their output.
struct Utf8Case {
  const char* name;
  // The sv literals carry their own length, so "a\0b"sv holds three bytes where a plain C string
  // would end after the first.
  std::string_view bytes;
  bool valid;
  // Ill-formed bytes count one unit apiece: "ok\xE2\x82" gives 2 + 2 = 4, though validUtf8 turns
  // the same two bytes into a single replacement character.
  std::size_t utf16Units;
};

TEST(Utf8Test, ValidityAndUtf16LengthTable) {
  const Utf8Case cases[] = {
      {"empty", ""sv, true, 0},
      {"ASCII", "plain text"sv, true, 10},
      {"two-byte", "\xC3\xA9t\xC3\xA9"sv, true, 3},          // été
      {"three-byte", "\xE2\x82\xAC"sv, true, 1},             // €
      {"outside the BMP", "a\xF0\x9F\x98\x80z"sv, true, 4},  // a😀z: a surrogate pair
      {"highest scalar", "\xF4\x8F\xBF\xBF"sv, true, 2},     // U+10FFFF
      {"embedded NUL", "a\0b"sv, true, 3},
      {"lone continuation", "\x80"sv, false, 1},
      {"overlong two-byte", "\xC0\x80"sv, false, 2},
      {"overlong three-byte", "\xE0\x80\xAF"sv, false, 3},
      {"overlong four-byte", "\xF0\x80\x80\xAF"sv, false, 4},
      {"surrogate", "\xED\xA0\x80"sv, false, 3},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, false, 4},
      {"lead byte F5", "\xF5\x80\x80\x80"sv, false, 4},
      {"truncated at the end", "ok\xE2\x82"sv, false, 4},
      {"lead byte then ASCII", "\xC3("sv, false, 2},
      {"byte FF", "\xFF"sv, false, 1},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(platform::isValidUtf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(platform::utf16Length(c.bytes), c.utf16Units) << c.name;
  }
}

// ASCII text is counted in blocks of bytes: a character beyond ASCII counts wherever it stands, at every
// length on either side of the blocks' edges.
TEST(Utf8Test, ACharacterBeyondAsciiCountsWhereverItStands) {
  for (std::size_t length = 2; length <= 70; ++length) {
    for (std::size_t at = 0; at + 2 <= length; ++at) {
      std::string text(length, 'a');
      text.replace(at, 2, "\xC3\xA9");  // é: two bytes, one unit
      ASSERT_EQ(platform::utf16Length(text), length - 1) << length << " " << at;
    }
    EXPECT_EQ(platform::utf16Length(std::string(length, 'a')), length);
  }
}

// A page's text is taken as it stands when it is ASCII without a zero byte: either anywhere takes that away.
TEST(Utf8Test, AZeroByteOrOneBeyondAsciiIsFoundWhereverItStands) {
  for (std::size_t length = 1; length <= 40; ++length) {
    EXPECT_TRUE(platform::isAsciiWithoutZero(std::string(length, '~'))) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const char odd : {'\0', '\x80', '\xFF'}) {
        std::string text(length, '~');
        text[at] = odd;
        ASSERT_FALSE(platform::isAsciiWithoutZero(text)) << length << " " << at << " " << int(odd);
      }
    }
  }
  EXPECT_TRUE(platform::isAsciiWithoutZero(""));
}

// ED cannot be followed by A0 in well-formed text, so the surrogate's three bytes are replaced
// separately, while E2 82 is a proper beginning cut short and yields one U+FFFD.
TEST(Utf8Test, ValidUtf8ReplacesEachIllFormedSubpart) {
  const struct {
    const char* name;
    std::string_view bytes;
    std::string_view expected;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80"sv, "a\xC3\xA9\xF0\x9F\x98\x80"sv},
      {"lone continuation", "a\x80z"sv, "a\xEF\xBF\xBDz"sv},
      {"two bad bytes, two replacements", "\xFF\xFE"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"truncated sequence is one", "ok\xE2\x82"sv, "ok\xEF\xBF\xBD"sv},
      {"truncated then ASCII", "\xE2\x82("sv, "\xEF\xBF\xBD("sv},
      {"overlong: each byte", "\xC0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"surrogate: lead, then two", "\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"embedded NUL kept", "a\0b"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    const std::string repaired = platform::validUtf8(c.bytes);
    EXPECT_EQ(repaired, c.expected) << c.name;
    EXPECT_TRUE(platform::isValidUtf8(repaired)) << c.name;
  }
}

}  // namespace
