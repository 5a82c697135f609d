#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/common.h"

namespace common {
namespace {

using namespace std::chrono;

UtcTime utc(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(UtcTime{});
}

std::string shown(const LocalDateTime& local) {
  const hh_mm_ss clock{local.time_of_day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+{}ns",
                     static_cast<int>(local.date.year()), static_cast<unsigned>(local.date.month()),
                     static_cast<unsigned>(local.date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Local time in Berlin, whose clocks in 2026 go forward on 29 March (02:00 CET becomes
// 03:00 CEST at 01:00Z) and back on 25 October (03:00 CEST becomes 02:00 CET at 01:00Z).
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr year_month_day kSpringForward = 2026y / March / 29;
constexpr year_month_day kFallBack = 2026y / October / 25;

TEST_F(BerlinTime, LocalReadingOfInstants) {
  struct Case {
    std::string_view instant;
    year_month_day date;
    nanoseconds time_of_day;
  };
  const Case cases[] = {
      {"2026-01-15T07:00:00Z", 2026y / January / 15, 8h},
      {"2026-07-01T10:00:00Z", 2026y / July / 1, 12h},
      {"2026-03-29T00:59:59Z", kSpringForward, 1h + 59min + 59s},
      {"2026-03-29T01:00:00Z", kSpringForward, 3h},
      // Both instants of the repeated hour read the same.
      {"2026-10-25T00:30:00Z", kFallBack, 2h + 30min},
      {"2026-10-25T01:30:00Z", kFallBack, 2h + 30min},
      // The local date runs ahead of the UTC date in the evening.
      {"2026-10-24T22:00:00.250Z", kFallBack, 250ms},
      // Before 1970 the whole seconds must be rounded down, not towards zero.
      {"1969-12-31T23:59:59.5Z", 1970y / January / 1, 59min + 59s + 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(to_local(utc(c.instant))), shown({c.date, c.time_of_day})) << c.instant;
  }
}

TEST_F(BerlinTime, InstantsOfLocalReadingsAroundTheChanges) {
  struct Case {
    year_month_day date;
    nanoseconds time_of_day;
    std::vector<std::string_view> instants;
  };
  const Case cases[] = {
      {2026y / January / 15, 8h, {"2026-01-15T07:00:00Z"}},
      {2026y / July / 1, 12h, {"2026-07-01T10:00:00Z"}},
      {kSpringForward, 1h + 59min + 59s, {"2026-03-29T00:59:59Z"}},
      {kSpringForward, 2h, {}},
      {kSpringForward, 2h + 30min, {}},
      {kSpringForward, 3h, {"2026-03-29T01:00:00Z"}},
      {kFallBack, 1h + 59min + 59s, {"2026-10-24T23:59:59Z"}},
      {kFallBack, 2h, {"2026-10-25T00:00:00Z", "2026-10-25T01:00:00Z"}},
      {kFallBack, 2h + 59min + 59s + 500ms, {"2026-10-25T00:59:59.5Z", "2026-10-25T01:59:59.5Z"}},
      {kFallBack, 3h, {"2026-10-25T02:00:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<UtcTime> expected;
    for (const auto text : c.instants) expected.push_back(utc(text));
    EXPECT_EQ(local_instants(c.date, c.time_of_day), expected) << shown({c.date, c.time_of_day});
  }
}

// Every minute of both change days: the instants found read back as the minute asked
// for, and only the skipped or repeated hour has other than exactly one.
TEST_F(BerlinTime, EveryMinuteOfTheChangeDaysRoundTrips) {
  for (const auto date : {kSpringForward, kFallBack}) {
    for (minutes minute{0}; minute < 24h; ++minute) {
      const auto instants = local_instants(date, minute);
      const bool odd_hour = minute >= 2h && minute < 3h;
      const size_t expected = !odd_hour ? 1 : date == kSpringForward ? 0 : 2;
      ASSERT_EQ(instants.size(), expected) << shown({date, minute});
      for (const auto instant : instants) {
        EXPECT_EQ(to_local(instant), (LocalDateTime{date, minute})) << shown({date, minute});
      }
    }
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(utc("2026-05-01T08:00:00Z"));
  const auto start = clock.monotonic_now();
  EXPECT_EQ(clock.monotonic_now(), start);
  EXPECT_GT(start - seconds{1800}, MonotonicTime{});

  clock.advance(300s);
  EXPECT_EQ(clock.monotonic_now() - start, 300s);
  EXPECT_EQ(clock.utc_now(), utc("2026-05-01T08:05:00Z"));

  // Setting the calendar time (as a user changing the system time) leaves periods alone.
  clock.set_utc(utc("2026-04-30T23:00:00Z"));
  EXPECT_EQ(clock.monotonic_now() - start, 300s);
  EXPECT_EQ(clock.utc_now(), utc("2026-04-30T23:00:00Z"));
}

TEST(ManualClock, AdvancesFromManyThreadsWithoutLosingSteps) {
  ManualClock clock;
  const auto start = clock.monotonic_now();
  const auto utc_start = clock.utc_now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.monotonic_now() - start, 4s);
  EXPECT_EQ(clock.utc_now() - utc_start, 4s);
}

TEST(SystemClock, ReadsTheCalendarTime) {
  const auto before = std::chrono::system_clock::now();
  const auto reading = system_clock().utc_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, after);
}

}  // namespace
}  // namespace common
