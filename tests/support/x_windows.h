// What the X server of a test's desktop shows: its top-level windows as the program
// left them. Without a window manager a window's decorations exist only as its hints.
#pragma once

#include <string>
#include <vector>

#include "common/common.h"

namespace testing_support {

struct TopLevel {
  std::string size;  // "WIDTHxHEIGHT"
  // False when the window asks to be drawn without a frame or title bar.
  bool decorated = true;
  // Placed by the program itself, past any window manager: a menu, a tooltip.
  bool popup = false;
};

// The mapped top-level windows of the display named by DISPLAY in `environment`, popups
// only when asked for.
[[nodiscard]] common::Result<std::vector<TopLevel>> shown_top_levels(
    const std::vector<std::string>& environment, bool with_popups = false);

}  // namespace testing_support
