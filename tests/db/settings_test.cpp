/*
 * Checks how the single row of settings is read and written. Columns fall into two groups: some
 * give a fallback when their value cannot be read, while others make the whole read fail with an
 * error that names the column position. Bad values are put in by direct SQL, since SQLite accepts
 * a text or blob in a column meant for numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace db {
namespace {

using Settings = testing_support::StoreTest;

TEST_F(Settings, LaterColumnsFallBackWhenTheirValueCannotBeRead) {
  exec_sql(
      "UPDATE settings SET autostart='x', lock_check_enabled='x', auto_update_enabled='x', "
      "schedule_enabled='x', grace_period_seconds='x', schedule_times_per_day='x', "
      "schedule_time_1=x'00', schedule_time_2=NULL, schedule_time_3=x'01', "
      "schedule_time_4='21:00'");
  // Cut to 32 bits, this value would be 0 and read as false, so the true expected below can only
  // be the fallback.
  exec_sql("UPDATE settings SET autostart=4294967296");
  auto s = get_settings();
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->autostart);  // out of 32-bit range: its fallback
  EXPECT_TRUE(s->lock_check_enabled);
  EXPECT_TRUE(s->auto_update_enabled);
  EXPECT_FALSE(s->schedule_enabled);
  EXPECT_EQ(s->grace_period_seconds, 300);
  EXPECT_EQ(s->schedule_times_per_day, 1);
  EXPECT_FALSE(s->schedule_time_1.has_value());
  EXPECT_FALSE(s->schedule_time_2.has_value());
  EXPECT_FALSE(s->schedule_time_3.has_value());
  // A readable time is kept even though its neighbours fell back.
  EXPECT_EQ(s->schedule_time_4, "21:00");
}

TEST_F(Settings, StrictColumnsFailTheRead) {
  struct Case {
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"first_run='x'", "Invalid column type Text at index: 4, name: first_run"},
      {"language=x'00'", "Invalid column type Blob at index: 1, name: language"},
      {"first_run=4294967296", "Integer 4294967296 out of range at index 4"},
      {"telemetry_enabled='no'", "Invalid column type Text at index: 3, name: telemetry_enabled"},
  };
  for (const auto& c : cases) {
    // Puts the strict columns back to good values, so that each case has just one fault.
    exec_sql(std::string("UPDATE settings SET language='en', first_run=1, telemetry_enabled=0"));
    exec_sql(std::string("UPDATE settings SET ") + c.update);
    auto s = get_settings();
    ASSERT_FALSE(s.has_value()) << c.update;
    EXPECT_EQ(s.error(), c.error);
  }
  // A number other than 0 or 1 is no error: 5 reads as true.
  exec_sql("UPDATE settings SET language='en', first_run=5, telemetry_enabled=0");
  EXPECT_TRUE(get_settings()->first_run);
}

TEST_F(Settings, NoRowMeansNoSettings) {
  exec_sql("DELETE FROM settings");
  EXPECT_EQ(get_settings().error(), "Query returned no rows");
}

TEST_F(Settings, UpdateWritesEveryFieldOfTheNamedRowAsGiven) {
  AppSettings s = *get_settings();
  s.language = "ja";
  // Neither this nor the impossible time below is refused: the store writes values as given and
  // leaves their range to its callers.
  s.grace_period_seconds = -1;
  s.schedule_times_per_day = 7;
  s.schedule_time_2 = "25:99";
  s.first_run = false;
  ASSERT_TRUE(update_settings(s).has_value());
  EXPECT_EQ(*get_settings(), s);

  AppSettings unnamed = s;
  // Without an id no row is named, so the update succeeds but the language stays "ja".
  unnamed.id.reset();
  unnamed.language = "fr";
  ASSERT_TRUE(update_settings(unnamed).has_value());
  EXPECT_EQ(get_settings()->language, "ja");

  ScheduleSettings schedule = schedule_of(s);
  schedule.schedule_enabled = true;
  // Copies the schedule back into the settings; the time taken out by schedule_of must survive the
  // round trip.
  set_schedule(s, schedule);
  EXPECT_TRUE(s.schedule_enabled);
  EXPECT_EQ(s.schedule_time_2, "25:99");
}

}  // namespace
}  // namespace db
