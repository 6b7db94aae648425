// The printf-style format language with %@: texts, numbers, and the absent result for a mismatch.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Format.h"

namespace {

using platform::format;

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
  EXPECT_EQ(format("%%@"), "%@");
  EXPECT_EQ(format("no directives"), "no directives");
  EXPECT_EQ(format(""), "");
}

TEST(FormatTest, NumbersPointersAndOptions) {
  const std::int64_t big = -9000000000;
  const std::uint64_t huge = 18446744073709551615ULL;
  EXPECT_EQ(format("%d %i %u", -42, 7, 42U), "-42 7 42");
  EXPECT_EQ(format("%ld %lld %lu %zu", big, big, huge, std::size_t{3}),
            "-9000000000 -9000000000 18446744073709551615 3");
  EXPECT_EQ(format("%x %X %o", 255U, 255U, 8U), "ff FF 10");
  EXPECT_EQ(format("[%5d] [%-5d] [%05d] [%+d]", 42, 42, 42, 42), "[   42] [42   ] [00042] [+42]");
  EXPECT_EQ(format("[%6@] [%-6@] [%.2@]", std::string("ab"), std::string("ab"), std::string("abcdef")),
            "[    ab] [ab    ] [ab]");
  EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(format("%.3f %g", 3.14159, 0.5), "3.142 0.5");
  EXPECT_EQ(format("%p", reinterpret_cast<const void*>(0xabc0)), "0xabc0");
  EXPECT_EQ(format("%p", nullptr), "0x0");
  EXPECT_EQ(format("%d %d", true, false), "1 0");
  EXPECT_EQ(format("%hd", static_cast<short>(-3)), "-3");
}

TEST(FormatTest, ArgumentsBeyondTheFormatAreIgnored) {
  EXPECT_EQ(format("%d", 1, 2, std::string("x")), "1");
}

TEST(FormatTest, RepeatedFlagsAndWideFieldsAreNotCutShort) {
  EXPECT_EQ(format("%-------------------------------------------5d|", 7), "7    |");
  EXPECT_EQ(format("%0000000000000000000000000000000000000000000008.3f", 1.0), "0001.000");
  const std::optional<std::string> wide = format("%300d", 1);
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
  return platform::format(platform::runtimeFormat(formatText), args...);
}

TEST(FormatTest, RuntimeDirectiveThatDoesNotMatchItsArgumentGivesAbsent) {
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
  EXPECT_FALSE(platform::appendFormat(out, "-%@-%d", arguments));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(platform::appendFormat(out, "-%@", arguments));
  EXPECT_EQ(out, "kept-x");
}

}  // namespace
