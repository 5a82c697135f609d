/*
 * Feeds a table of texts to parse_slot_time and compares each outcome, a duration counted from
 * midnight or an error text, with the expected one. HH:MM and HH:MM:SS are both read, and the
 * error describes the first part that does not fit.
 */
#include <string>

#include <gtest/gtest.h>

#include "scheduler/scheduler.h"

namespace scheduler {
namespace {

using namespace std::chrono;

TEST(SlotTimes, ReadsBothFormsAndDescribesTheFirstProblem) {
  struct Case {
    std::string text;
    common::Result<seconds> expected;
  };
  const Case cases[] = {
      {"08:00", hours{8}},
      {" 08:00 ", hours{8}},
      {"\u00a008:00\n", hours{8}},  // Unicode white space, not only ASCII
      {"08:00:30", hours{8} + seconds{30}},
      {"8:00", hours{8}},
      {"00:00", seconds{0}},
      {"23:59:59", hours{23} + minutes{59} + seconds{59}},
      {"", common::fail("the hour is missing")},
      {"abc", common::fail("the hour is not a number")},
      {"25:00", common::fail("the hour is out of range (0 to 23)")},
      {"8.00", common::fail("a ':' is missing after the hour")},
      {"123:00", common::fail("a ':' is missing after the hour")},
      {"08:5", common::fail("the minute is not two digits")},
      {"08:60", common::fail("the minute is out of range (00 to 59)")},
      // The longer form's description: it names what the short form lacked.
      {"08:00 pm", common::fail("a ':' is missing after the minute")},
      {"08:00:60", common::fail("the second is out of range (00 to 59)")},
      {"08:00:00:00", common::fail("there is more text after the time")},
  };
  for (const Case& c : cases) {
    // Value and error text are compared alike, so a reworded message fails here too. The quotes in
    // the failure output make white space around the text visible.
    EXPECT_EQ(parse_slot_time(c.text), c.expected) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace scheduler
