// Where the popup opens next to a point of the screen: the arithmetic alone, without GTK.
#include <algorithm>

#include "shell/shell.h"

namespace shell {

lib::ScreenPoint place_next_to(lib::ScreenPoint point, int width, int height, ScreenRect monitor,
                               ScreenRect work_area) {
  // A panel at the top of the monitor puts the click in the upper half: the window opens
  // below it; a panel at the bottom, above it.
  const bool upper_half = point.y < monitor.y + monitor.height / 2;
  const int work_right = work_area.x + work_area.width;
  const int work_bottom = work_area.y + work_area.height;
  const int y =
      upper_half ? std::max(point.y, work_area.y) : std::min(point.y, work_bottom) - height;
  const int x = point.x - width / 2;
  // Not std::clamp: a window larger than the work area gives a lower bound above the upper
  // one, and then belongs at the work area's corner.
  const auto inside = [](int value, int low, int high) {
    return std::max(low, std::min(value, high));
  };
  return {inside(x, work_area.x, work_right - width), inside(y, work_area.y, work_bottom - height)};
}

}  // namespace shell
