/*
 * Checks shell::place_next_to against literal screens. The expected origins centre the 300 by 420
 * window on the point, hang it below a point in the upper half of the monitor or stand it above
 * one in the lower half, and then keep it inside the work area.
 */
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

using lib::ScreenPoint;
using shell::ScreenRect;

TEST(PlaceNextTo, OpensBesideThePointInsideTheWorkArea) {
  constexpr ScreenRect kScreen = {0, 0, 1280, 800};
  const struct {
    const char* what;
    ScreenPoint point;
    ScreenRect monitor;
    ScreenRect work_area;
    // For the top panel, centring on x 1270 gives 1120, held back to 1280 - 300 = 980, and y 10
    // moves down to 32.
    ScreenPoint expected;
  } cases[] = {
      {"an icon at the right end of a top panel",
       {1270, 10},
       kScreen,
       {0, 32, 1280, 768},
       {980, 32}},
      {"an icon at the left end of a bottom panel",
       {20, 790},
       kScreen,
       {0, 0, 1280, 768},
       {0, 348}},
      {"a point in the upper half, no panel", {640, 300}, kScreen, kScreen, {490, 300}},
      {"a point in the lower half, no panel", {640, 600}, kScreen, kScreen, {490, 180}},
      {"a panel on the left", {10, 700}, kScreen, {48, 0, 1232, 800}, {48, 280}},
      {"the bottom right corner of a second monitor",
       {3190, 1075},
       {1280, 0, 1920, 1080},
       {1280, 0, 1920, 1040},
       {2900, 620}},
  };
  for (const auto& c : cases) {
    const ScreenPoint origin = shell::place_next_to(c.point, 300, 420, c.monitor, c.work_area);
    EXPECT_EQ(origin, c.expected) << c.what << ": " << origin.x << "," << origin.y;
  }
}

TEST(PlaceNextTo, AWindowLargerThanTheWorkAreaStartsAtItsCorner) {
  EXPECT_EQ(shell::place_next_to({1270, 10}, 2000, 900, {0, 0, 1280, 800}, {0, 32, 1280, 768}),
            (ScreenPoint{0, 32}));
}

}  // namespace
