// Reading the top-level windows of a test's X server with Xlib.
#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

namespace testing_support {
namespace {

// The Motif hints that toolkits use to ask for no decorations.
constexpr unsigned long kDecorationsFlag = 1UL << 1;
constexpr int kDecorationsField = 2;

bool asks_for_decorations(Display* display, Window window, Atom hints_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, hints_atom, 0, 5, False, AnyPropertyType, &type, &format,
                         &count, &left, &data) != Success ||
      data == nullptr) {
    return true;
  }
  const auto* hints = reinterpret_cast<const unsigned long*>(data);
  const bool decorated = format != 32 || count <= kDecorationsField ||
                         (hints[0] & kDecorationsFlag) == 0 || hints[kDecorationsField] != 0;
  XFree(data);
  return decorated;
}

}  // namespace

common::Result<std::vector<TopLevel>> shown_top_levels(const std::vector<std::string>& environment,
                                                       bool with_popups) {
  std::string name;
  for (const auto& variable : environment) {
    if (variable.starts_with("DISPLAY=")) name = variable.substr(8);
  }
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return common::fail("cannot open display " + name);
  const Atom hints_atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<TopLevel> shown;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      if (attributes.map_state != IsViewable || attributes.c_class != InputOutput ||
          (attributes.override_redirect && !with_popups)) {
        continue;
      }
      shown.push_back({fmt::format("{}x{}", attributes.width, attributes.height),
                       asks_for_decorations(display, children[i], hints_atom),
                       attributes.override_redirect != 0});
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

}  // namespace testing_support
