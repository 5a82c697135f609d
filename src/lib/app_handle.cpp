// What every implementation of the application handle shares: window labels and the
// escaping of notification bodies.
#include "lib/app_handle.h"

namespace lib {

std::string_view window_label(Window window) {
  switch (window) {
    case Window::kPopup:
      return "popup";
    case Window::kSettings:
      return "settings";
  }
  return "";
}

std::string escape_body_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace lib
