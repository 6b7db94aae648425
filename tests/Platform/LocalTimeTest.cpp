// Local time stamps: three-digit milliseconds, the process's time zone, and the per-second cache.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Platform/LocalTime.h"
#include "tests/support/TextShape.h"

namespace {

using namespace std::chrono;
using platform::Clock;

// The cast lets the call compile whatever tick Clock has. Several cases depend on single
// microseconds, such as at(-1), which a coarser tick would cut to zero.
Clock::time_point at(std::int64_t microsecondsSinceEpoch) {
  return Clock::time_point(duration_cast<Clock::duration>(microseconds(microsecondsSinceEpoch)));
}

// POSIX zone rules need no time zone database.
void useTimeZone(const char* zone) {
  setenv("TZ", zone, 1);  // NOLINT(concurrency-mt-unsafe): set while no other thread runs
  // POSIX does not require localtime_r to read TZ again, so the new zone is loaded here at once.
  tzset();
}

class LocalTimeTest : public testing::Test {
 protected:
  void SetUp() override { useTimeZone("UTC0"); }
  // Runs after a failed assertion too, so a zone set in the middle of a test does not reach the
  // next one.
  void TearDown() override {
    unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe): set while no other thread runs
    tzset();
  }
};

TEST_F(LocalTimeTest, MillisecondsAlwaysHaveThreeDigits) {
  platform::LocalTimestampFormatter formatter;
  EXPECT_EQ(formatter.format(at(0)), "1970-01-01 00:00:00.000");
  EXPECT_EQ(formatter.format(at(7'000)), "1970-01-01 00:00:00.007");
  // 42.999 ms is cut to 042, not rounded to 043. Rounding would also turn the next case, 999.999
  // ms, into a fourth digit or a carry into the next second.
  EXPECT_EQ(formatter.format(at(42'999)), "1970-01-01 00:00:00.042");
  EXPECT_EQ(formatter.format(at(999'999)), "1970-01-01 00:00:00.999");
  EXPECT_EQ(formatter.format(at(1'700'000'000'120'000)), "2023-11-14 22:13:20.120");
}

TEST_F(LocalTimeTest, TimeZoneOfTheProcessIsHonoured) {
  // POSIX offsets count what is added to local time to get UTC, so the minus sign means east:
  // midnight UTC is 05:30 here, and PST8 below is eight hours behind.
  useTimeZone("IST-5:30");
  platform::LocalTimestampFormatter formatter;
  EXPECT_EQ(formatter.format(at(0)), "1970-01-01 05:30:00.000");
  useTimeZone("PST8");
  // A new formatter, because the first has already formatted second 0, in which at(5'000) also
  // lies, and its kept text belongs to the other zone.
  platform::LocalTimestampFormatter western;
  EXPECT_EQ(western.format(at(5'000)), "1969-12-31 16:00:00.005");
  EXPECT_EQ(platform::formatLocalFileTimestamp(at(1'000'000)), "1969-12-31 16.00.01");
}

TEST_F(LocalTimeTest, CacheFollowsSecondBoundariesBothWays) {
  platform::LocalTimestampFormatter formatter;
  const std::int64_t base = 1'700'000'000'000'000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(formatter.format(at(base + 999'999)), "2023-11-14 22:13:20.999");
  EXPECT_EQ(formatter.format(at(base + 1'000'000)), "2023-11-14 22:13:21.000");
  EXPECT_EQ(formatter.format(at(base + 1'000'001)), "2023-11-14 22:13:21.000");
  // The kept second is now 21, so a cache that only looked for later seconds would show 21.500
  // here.
  EXPECT_EQ(formatter.format(at(base + 500'000)), "2023-11-14 22:13:20.500");  // clock stepped back
  // Exactly 3600 seconds after base: minutes and seconds are equal again, so a cache that compared
  // just those would miss the new hour.
  EXPECT_EQ(formatter.format(at(base + 3'600'000'000)), "2023-11-14 23:13:20.000");
}

TEST_F(LocalTimeTest, DaylightSavingChangeBetweenTwoSeconds) {
  // Daylight time runs from the second Sunday of March to the first Sunday of November, by default
  // at 02:00 local time.
  useTimeZone("EST5EDT,M3.2.0,M11.1.0");
  platform::LocalTimestampFormatter formatter;
  // 2024-03-10 07:00:00 UTC: clocks go from 01:59:59 EST to 03:00:00 EDT.
  const std::int64_t change = 1'710'054'000'000'000;
  EXPECT_EQ(formatter.format(at(change - 1'000)), "2024-03-10 01:59:59.999");
  // One millisecond after the line above, the offset goes from -5 to -4 hours, so an offset kept
  // from the previous second would give 02:00:00.
  EXPECT_EQ(formatter.format(at(change)), "2024-03-10 03:00:00.000");
}

TEST_F(LocalTimeTest, MomentsBeforeTheEpochRoundDown) {
  platform::LocalTimestampFormatter formatter;
  EXPECT_EQ(formatter.format(at(-1'000)), "1969-12-31 23:59:59.999");
  // -1.5 ms rounds down to -2 ms, which is second -1 plus 998 ms. Cutting toward zero would give
  // 999.
  EXPECT_EQ(formatter.format(at(-1'500)), "1969-12-31 23:59:59.998");
  EXPECT_EQ(formatter.format(at(-1)), "1969-12-31 23:59:59.999");
  EXPECT_EQ(formatter.format(at(-1'000'000)), "1969-12-31 23:59:59.000");
  EXPECT_EQ(formatter.format(at(-1'000'001)), "1969-12-31 23:59:58.999");
  EXPECT_EQ(platform::formatLocalFileTimestamp(at(-1)), "1969-12-31 23.59.59");
}

// The file names' time stamp is written by hand for the years of four digits: it reads as strftime writes
// it, those years and the others alike.
TEST_F(LocalTimeTest, FileTimestampReadsAsStrftimeWritesIt) {
  useTimeZone("NPT-05:45");
  // The clock counts nanoseconds: the years it can hold are those from 1678 to 2262.
  for (const std::int64_t seconds : {0LL, 59LL, 86'399LL, 951'782'400LL /* 2000-02-29 */, 1'700'000'000LL,
                                     -1LL, -2'208'988'800LL /* 1900 */, 7'258'118'399LL /* 2199-12-31 */}) {
    const time_t moment = static_cast<time_t>(seconds);
    std::tm calendar{};
    ASSERT_NE(localtime_r(&moment, &calendar), nullptr);
    char expected[64];
    const std::size_t length = std::strftime(expected, sizeof expected, "%Y-%m-%d %H.%M.%S", &calendar);
    EXPECT_EQ(platform::formatLocalFileTimestamp(Clock::from_time_t(moment)), std::string(expected, length))
        << seconds;
  }
}

// Threads share one formatter without a lock: each text is whole and of its own moment, while the kept
// second is rewritten under them all the time (three seconds in turn).
TEST_F(LocalTimeTest, SharedBetweenThreadsEachTextIsItsOwnMoment) {
  platform::LocalTimestampFormatter shared;
  const std::int64_t base = 1'700'000'000'000'000;
  const std::vector<std::pair<std::int64_t, std::string>> moments = {
      {base + 1'000, "2023-11-14 22:13:20.001"},
      {base + 1'002'000, "2023-11-14 22:13:21.002"},
      {-1'000, "1969-12-31 23:59:59.999"},
  };
  // One counter for each thread: they write to separate elements, so the count needs no lock and
  // is read after the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  threads.reserve(wrong.size());
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        // A thread stays on one moment for eight calls and then moves on, which mixes kept and
        // rewritten seconds. Thread 1 takes moment 1 for i = 0 to 7, moment 2 for 8 to 15, then
        // moment 0.
        const auto& [moment, expected] = moments[(t + static_cast<std::size_t>(i) / 8) % moments.size()];
        if (shared.format(at(moment)) != expected) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

TEST_F(LocalTimeTest, AppendAddsToWhatIsThere) {
  platform::LocalTimestampFormatter formatter;
  std::string line = "> ";
  // The present time cannot be known beforehand, so the shape is checked instead of the text.
  formatter.append(line, Clock::now());
  EXPECT_TRUE(kavex::test::matchesShape(line, "> ####-##-## ##:##:##.###")) << line;
}

}  // namespace
