// What the X server of a test's desktop shows: its top-level windows as the program
// left them. Without a window manager a window's decorations exist only as its hints.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"

struct _XDisplay;  // Xlib's Display

namespace testing_support {

struct TopLevel {
  std::string size;  // "WIDTHxHEIGHT"
  // False when the window asks to be drawn without a frame or title bar.
  bool decorated = true;
  // Placed by the program itself, past any window manager: a menu, a tooltip.
  bool popup = false;
  // Where its top-left corner is on the screen.
  int x = 0;
  int y = 0;
};

// The mapped top-level windows of the display named by DISPLAY in `environment`, popups
// only when asked for.
[[nodiscard]] common::Result<std::vector<TopLevel>> shown_top_levels(
    const std::vector<std::string>& environment, bool with_popups = false);

// A panel of the desktop's: a dark strip along the top or bottom edge of the screen that
// the desktop's work area leaves out, announced on the root window as a window manager
// announces it (_NET_WORKAREA, with the check window that says a manager runs). GTK reads
// the work area once, when a program first asks: it must exist before the program starts.
// The panel goes when this is dropped.
class Panel {
 public:
  enum class Edge { kTop, kBottom };
  [[nodiscard]] static common::Result<std::unique_ptr<Panel>> show(
      const std::vector<std::string>& environment, Edge edge, int thickness);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

 private:
  Panel() = default;
  ::_XDisplay* display_ = nullptr;
};

// Moves the pointer of the display to a point of the screen.
[[nodiscard]] common::Status move_pointer(const std::vector<std::string>& environment, int x,
                                          int y);

// Gives the input focus to the shown top-level window of `size` ("WIDTHxHEIGHT") and
// presses and lets go of each key in turn on the display's own keyboard (XTEST), as a
// person would: the keys are X key names ("Tab", "0", "ISO_Left_Tab").
[[nodiscard]] common::Status press_keys(const std::vector<std::string>& environment,
                                        const std::string& size,
                                        const std::vector<std::string>& keys);

// Saves what the screen shows as a PNG file.
[[nodiscard]] common::Status save_screen(const std::vector<std::string>& environment,
                                         const std::filesystem::path& png);

}  // namespace testing_support
