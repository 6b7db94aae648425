// The printf-style format language with %@: texts, numbers, and the absent result for a mismatch.

#include <gtest/gtest.h>
#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Format.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryHome.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using platform::format;

// Compares formatted text with fixed expectations or with what the C library prints for the same
// directive. The result is optional: a directive that does not fit its argument makes the whole
// result absent, with no partial text. Formats taken from tables go through runtimeFormat, since
// their text is not a literal at the call. The locale test switches the thread's locale for a
// moment and puts it back before checking anything.
TEST(FormatTest, TextsGoInThroughAtSignAndAbsentTextReadsNull) {
  const std::optional<std::string> absent;
  const std::optional<std::string> present = "here";
  EXPECT_EQ(format("[%@] [%@] [%@]", std::string("a"), present, absent), "[a] [here] [(null)]");
  EXPECT_EQ(format("%@", std::nullopt), "(null)");
  EXPECT_EQ(format("%s|%@", "c-text", static_cast<const char*>(nullptr)), "c-text|(null)");
}

TEST(FormatTest, PercentSignsInArgumentsAreWrittenAsTheyStand) {
  // Outside text is an argument, never a format: its directives are inert.
  const std::string page = "100% done %d %@ %n %s %%";
  EXPECT_EQ(format("%@", page), page);
  EXPECT_EQ(format("# startParticipant : launchFile : [%@] ", page),
            "# startParticipant : launchFile : [" + page + "] ");
}

TEST(FormatTest, DoublePercentIsOnePercentSign) {
  EXPECT_EQ(format("100%% of %d%%", 7), "100% of 7%");
  // The pair of percent signs is consumed first, so the at sign after it is plain text and needs
  // no argument.
  EXPECT_EQ(format("%%@"), "%@");
  EXPECT_EQ(format("no directives"), "no directives");
  EXPECT_EQ(format(""), "");
}

TEST(FormatTest, NumbersPointersAndOptions) {
  // Both values need 64 bits. Cut to 32 bits the first would print another number, and the second
  // read as signed would print -1.
  const std::int64_t big = -9000000000;
  const std::uint64_t huge = 18446744073709551615ULL;
  EXPECT_EQ(format("%d %i %u", -42, 7, 42U), "-42 7 42");
  EXPECT_EQ(format("%ld %lld %lu %zu", big, big, huge, std::size_t{3}),
            "-9000000000 -9000000000 18446744073709551615 3");
  EXPECT_EQ(format("%x %X %o", 255U, 255U, 8U), "ff FF 10");
  EXPECT_EQ(format("[%5d] [%-5d] [%05d] [%+d]", 42, 42, 42, 42), "[   42] [42   ] [00042] [+42]");
  // Width and precision work on %@ as they do on %s: a precision of 2 cuts "abcdef" to "ab", and a
  // width of 6 pads "ab" with four spaces.
  EXPECT_EQ(format("[%6@] [%-6@] [%.2@]", std::string("ab"), std::string("ab"), std::string("abcdef")),
            "[    ab] [ab    ] [ab]");
  EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(format("%.3f %g", 3.14159, 0.5), "3.142 0.5");
  EXPECT_EQ(format("%p", reinterpret_cast<const void*>(0xabc0)), "0xabc0");
  // A null pointer prints as 0x0, where glibc's own printf writes (nil).
  EXPECT_EQ(format("%p", nullptr), "0x0");
  EXPECT_EQ(format("%d %d", true, false), "1 0");
  EXPECT_EQ(format("%hd", static_cast<short>(-3)), "-3");
}

struct TextCase {
  const char* directive;
  const char* text;
  const char* expected;
};

// Precision and width count characters, so a cut never splits a UTF-8 sequence; an invalid byte counts as
// one character.
TEST(FormatTest, TextPrecisionAndWidthCountWholeCharacters) {
  // With "[%5.2@]" the text is first cut to two characters and then padded with three spaces to
  // five, although its first character takes two bytes. In the row with an unfinished sequence,
  // "a" and the lone byte E2 count as two characters, so the byte 82 is cut off.
  const TextCase cases[] = {
      {"[%.1@]", "\u00E9t\u00E9", "[\u00E9]"},
      {"[%.2@]", "a\U0001F600b", "[a\U0001F600]"},
      {"[%.3@]", "a\U0001F600b", "[a\U0001F600b]"},
      {"[%.2s]", "\u65E5\u672C\u8A9E", "[\u65E5\u672C]"},
      {"[%.0@]", "\u00E9", "[]"},
      {"[%.9@]", "\u00E9", "[\u00E9]"},
      {"[%4@]", "\u00E9t", "[  \u00E9t]"},
      {"[%-4s]", "\u65E5\u672C", "[\u65E5\u672C  ]"},
      {"[%5.2@]", "\u00E9t\u00E9", "[   \u00E9t]"},
      {"[%.2@]", "\xFF\xFEz", "[\xFF\xFE]"},
      {"[%.2@]", "a\xE2\x82", "[a\xE2]"},
      {"[%3.1@]", "ab", "[  a]"},
  };
  // Each row runs twice, as a std::string and as a C string, because both kinds of argument must
  // be measured alike.
  for (const TextCase& c : cases) {
    const std::string expected = c.expected;
    EXPECT_EQ(format(platform::runtimeFormat(c.directive), std::string(c.text)), expected) << c.directive << " " << c.text;
    EXPECT_EQ(format(platform::runtimeFormat(c.directive), c.text), expected) << c.directive << " C text " << c.text;
  }
}

// Every floating-point directive agrees with the C library in the C locale, flags and all.
TEST(FormatTest, FloatingPointMatchesTheCLocale) {
  // Negative zero, the infinities and NaN with either sign are included because sign flags and
  // zero padding treat them differently from ordinary numbers.
  const double values[] = {0.0,
                           -0.0,
                           1.5,
                           -2.25,
                           3.14159,
                           0.000012345,
                           123456789.0,
                           1e300,
                           9.9999,
                           0.5,
                           1e-300,
                           100000.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0)};
  const char* directives[] = {"%f",    "%.0f",   "%#.0f", "%+.2f",     "% .3f", "%010.2f", "%-10.2f|",
                              "%F",    "%lf",    "%e",    "%.0e",      "%#.0e", "%E",      "%12.4e",
                              "%g",    "%.0g",   "%#g",   "%#.3g",     "%#.0g", "%G",      "%+08.3g",
                              "%.10g", "%-+9g|", "% 09f", "%#-12.1e|", "%.15g", "%08.3f"};
  for (const char* directive : directives) {
    for (const double value : values) {
      // The longest outputs come from 1e300 under %f: 301 digits, the point and six decimals make
      // 308 characters, or 309 with a leading space.
      char expected[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      (void)std::snprintf(expected, sizeof expected, directive, value);  // the test keeps the C locale
#pragma GCC diagnostic pop
      EXPECT_EQ(format(platform::runtimeFormat(directive), value), expected) << directive << " " << value;
    }
  }
  // This takes 301 digits, the point and 300 decimals, 602 characters in all, so a formatter with
  // a small fixed buffer would cut it. The expected text needs the larger array for the same
  // reason.
  const std::optional<std::string> wide = format("%.300f", 1e300);
  char expected[1024];
  (void)std::snprintf(expected, sizeof expected, "%.300f", 1e300);
  EXPECT_EQ(wide, expected);
}

// A locale of the test's own whose decimal separator is a comma, as a German one has; built here because
// none may be installed.
locale_t makeCommaLocale() {
  const std::string folder = kavex::test::makeScratchDirectory("locales");
  std::ofstream(folder + "/comma.src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                          "grouping 3\nEND LC_NUMERIC\n";
  // The source defines only the numeric category, and -c makes localedef write its output in spite
  // of warnings about such gaps.
  kavex::test::ChildProcess localedef(
      {"localedef", "-c", "-i", folder + "/comma.src", "-f", "UTF-8", folder + "/comma"});
  localedef.waitForExit(std::chrono::seconds(60));
  ::setenv("LOCPATH", folder.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread reads it
#ifdef __SANITIZE_ADDRESS__
  __lsan_disable();  // glibc's newlocale leaks its parsed copy of LOCPATH
#endif
  // newlocale finds the compiled "comma" folder through LOCPATH, so the variable must be set
  // before this call and can go right after it. Only the numeric category is taken from there. A
  // null result means the locale could not be loaded, and the caller then skips its test.
  locale_t comma = ::newlocale(LC_NUMERIC_MASK, "comma", static_cast<locale_t>(nullptr));
#ifdef __SANITIZE_ADDRESS__
  __lsan_enable();
#endif
  ::unsetenv("LOCPATH");  // NOLINT(concurrency-mt-unsafe)
  // The caller owns the locale and has to free it.
  return comma;
}

TEST(FormatTest, NumbersIgnoreTheLocaleOfTheThread) {
  const locale_t comma = makeCommaLocale();
  if (comma == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "localedef could not make a test locale";
  // uselocale affects only this thread. The previous locale is put back before the new one is
  // freed, because a locale still in use must not be freed.
  const locale_t previous = ::uselocale(comma);
  char libc[32];
  (void)std::snprintf(libc, sizeof libc, "%.3f", 3.14159);
  // Under this locale a C library call would write commas for the points. In the result, 2.0 is
  // padded to five characters and 1234567 has no grouping.
  const std::optional<std::string> line = format("%.3f %e %g %5.1f %d", 3.14159, 1.5, 0.25, 2.0, 1234567);
  ::uselocale(previous);
  ::freelocale(comma);
  EXPECT_STREQ(libc, "3,142");  // the locale is in force
  EXPECT_EQ(line, "3.142 1.500000e+00 0.25   2.0 1234567");
}

// Surplus arguments are no mismatch: %d takes the 1 and the rest go unread. Too few arguments do
// give an absent result, as the run-time table below shows.
TEST(FormatTest, ArgumentsBeyondTheFormatAreIgnored) {
  EXPECT_EQ(format("%d", 1, 2, std::string("x")), "1");
}

TEST(FormatTest, RepeatedFlagsAndWideFieldsAreNotCutShort) {
  EXPECT_EQ(format("%-------------------------------------------5d|", 7), "7    |");
  // All the leading zeros are the one zero flag repeated, and the width is the 8 after them, hence
  // the eight characters of "0001.000".
  EXPECT_EQ(format("%0000000000000000000000000000000000000000000008.3f", 1.0), "0001.000");
  const std::optional<std::string> wide = format("%300d", 1);
  // The result is 299 spaces and the digit; a cut at some inner buffer would lose the end, which
  // is why the last character is checked.
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 300U);
  EXPECT_EQ(wide->back(), '1');
}

struct MismatchCase {
  const char* name;
  std::optional<std::string> result;
};

// Formats known only at run time; literal ones with these slips do not compile (FormatStringCompileTest).
template <class... Args>
std::optional<std::string> runtime(std::string_view formatText, const Args&... args) {
  // Going through runtimeFormat leaves the check to the call itself, so a mismatch comes back as
  // an absent value.
  return platform::format(platform::runtimeFormat(formatText), args...);
}

TEST(FormatTest, RuntimeDirectiveThatDoesNotMatchItsArgumentGivesAbsent) {
  // The value 1 would fit an int, so the refusal under %d rests on the argument's type and not on
  // its size.
  const std::int64_t sixtyFour = 1;
  const std::string text = "t";
  const std::vector<MismatchCase> cases = {
      {"%@ with a number", runtime("%@", 3)},
      {"%s with a number", runtime("%s", 3)},
      {"%d with a text", runtime("%d", text)},
      {"%d with a C text", runtime("%d", "3")},
      {"%d with a 64-bit value", runtime("%d", sixtyFour)},
      {"%d with an unsigned value", runtime("%d", 3U)},
      {"%u with a signed value", runtime("%u", 3)},
      {"%x with a text", runtime("%x", text)},
      {"%f with an integer", runtime("%f", 3)},
      {"%hf", runtime("%hf", 1.0)},
      {"%p with a number", runtime("%p", 3)},
      {"%p with a C text", runtime("%p", "x")},
      {"%c with a text", runtime("%c", text)},
      {"%ls with a text", runtime("%ls", text)},
      {"missing argument", runtime("%@ and %@", text)},
      {"no arguments at all", runtime("%d")},
      {"trailing percent sign", runtime("50%")},
      {"unfinished directive", runtime("%5")},
      {"unknown conversion", runtime("%y", 3)},
      {"%n never writes", runtime("%n", 3)},
      {"star width", runtime("%*d", 3, 4)},
      {"long double length", runtime("%Lf", 1.0)},
      {"mismatch after good text", runtime("ok %@ then %d", text, text)},
  };
  for (const MismatchCase& c : cases) EXPECT_EQ(c.result, std::nullopt) << c.name;
}

TEST(FormatTest, AppendFormatLeavesTheTextAsItWasOnMismatch) {
  std::string out = "kept";
  const std::string text = "x";
  const platform::FormatArgument arguments[] = {platform::FormatArgument(text)};
  // The %@ matches and only %d lacks an argument, so the mismatch shows up after some text could
  // already have been added. None of "-x-" may stay in the output.
  EXPECT_FALSE(platform::appendFormat(out, "-%@-%d", arguments));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(platform::appendFormat(out, "-%@", arguments));
  EXPECT_EQ(out, "kept-x");
}

}  // namespace
