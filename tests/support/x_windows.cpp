// Reading the top-level windows of a test's X server with Xlib.
#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
// Xlib names its result type with a macro, which would rename common::Status.
#undef Status

#include <fmt/format.h>

namespace testing_support {
namespace {

// The Motif hints that toolkits use to ask for no decorations.
constexpr unsigned long kDecorationsFlag = 1UL << 1;
// The hints are an array of longs and this is the index of the decorations entry, so the property
// must hold at least three items before it may be read.
constexpr int kDecorationsField = 2;

// Decorations are the default: the answer is false only when the property is readable, its flag
// bit is set and its decorations entry is zero. For example, {2, 0, 0, 0, 0} gives false, while
// {2, 0, 1, 0, 0} and {0, 0, 0, 0, 0} give true.
bool asks_for_decorations(Display* display, Window window, Atom hints_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // Xlib reports Success for a property the window does not have and leaves the data null, so both
  // checks are needed before the data is read.
  if (XGetWindowProperty(display, window, hints_atom, 0, 5, False, AnyPropertyType, &type, &format,
                         &count, &left, &data) != Success ||
      data == nullptr) {
    return true;
  }
  // Xlib hands out format 32 items as C longs, even where a long has 64 bits; reading them as
  // 32-bit integers would pick the wrong entries.
  const auto* hints = reinterpret_cast<const unsigned long*>(data);
  // The order matters: format and count are tested first, so that the two array reads happen only
  // when the entries exist.
  const bool decorated = format != 32 || count <= kDecorationsField ||
                         (hints[0] & kDecorationsFlag) == 0 || hints[kDecorationsField] != 0;
  XFree(data);
  return decorated;
}

// The display named by DISPLAY in `environment`; the caller closes it.
common::Result<Display*> open_display(const std::vector<std::string>& environment) {
  std::string name;
  for (const auto& variable : environment) {
    // The last DISPLAY entry wins when there are several; 8 is the length of the prefix.
    if (variable.starts_with("DISPLAY=")) name = variable.substr(8);
  }
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return common::fail("cannot open display " + name);
  return display;
}

// Format 32 obliges the caller to pass longs, and the length counts items, not bytes. An earlier
// value of the property is replaced.
void set_cardinals(Display* display, Window window, const char* name, Atom type,
                   const std::vector<long>& values) {
  XChangeProperty(display, window, XInternAtom(display, name, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

}  // namespace

// The windows come in the server's stacking order, bottom first. A failed query of the tree gives
// an empty list, not an error; only a display that cannot be opened fails.
common::Result<std::vector<TopLevel>> shown_top_levels(const std::vector<std::string>& environment,
                                                       bool with_popups) {
  TARNU_ASSIGN_OR_RETURN(Display* const display, open_display(environment));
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
      // IsViewable leaves out windows that are unmapped, and InputOutput leaves out input-only
      // windows, which never draw anything.
      if (attributes.map_state != IsViewable || attributes.c_class != InputOutput ||
          (attributes.override_redirect && !with_popups)) {
        continue;
      }
      // Without a window manager a top-level is a child of the root: its place is the
      // screen's.
      shown.push_back({fmt::format("{}x{}", attributes.width, attributes.height),
                       asks_for_decorations(display, children[i], hints_atom),
                       attributes.override_redirect != 0, attributes.x, attributes.y});
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

common::Result<std::unique_ptr<Panel>> Panel::show(const std::vector<std::string>& environment,
                                                   Edge edge, int thickness) {
  TARNU_ASSIGN_OR_RETURN(Display* const display, open_display(environment));
  std::unique_ptr<Panel> panel(new Panel());
  // From here on the panel owns the connection, which must stay open as long as the strip is to be
  // seen.
  panel->display_ = display;
  const Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  // On a screen 800 high, a bottom strip of 32 starts at y = 768.
  const int top = edge == Edge::kTop ? 0 : height - thickness;
  XSetWindowAttributes look{};
  // This also makes the strip count as a popup: shown_top_levels leaves it out by default, and
  // press_keys never picks it.
  look.override_redirect = True;
  look.background_pixel = 0x2b2b33;
  const Window strip = XCreateWindow(
      display, root, 0, top, static_cast<unsigned>(width), static_cast<unsigned>(thickness), 0,
      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &look);
  XMapWindow(display, strip);
  // The strip is also the window whose presence says that a window manager runs, which
  // GTK asks before it believes a work area.
  set_cardinals(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(strip)});
  // The check window has to name itself too: a reader follows the root's property to the strip and
  // compares, which tells a live manager from a stale property.
  set_cardinals(display, strip, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(strip)});
  set_cardinals(display, root, "_NET_SUPPORTED", XA_ATOM,
                {static_cast<long>(XInternAtom(display, "_NET_WORKAREA", False))});
  set_cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});
  // The order is x, y, width, height. With a thickness of 32 on a 1280x800 screen, a top panel
  // gives {0, 32, 1280, 768} and a bottom one {0, 0, 1280, 768}.
  set_cardinals(display, root, "_NET_WORKAREA", XA_CARDINAL,
                {0, edge == Edge::kTop ? thickness : 0, width, height - thickness});
  // Requests are buffered in the client; waiting here means the strip and the properties are in
  // place before the caller starts a program.
  XSync(display, False);
  return panel;
}

Panel::~Panel() {
  // The strip goes with the connection; the root's properties name it no more.
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Keys are sent one by one, so when a later name turns out to be unknown the earlier ones have
// already been pressed. Each return after the display is open closes it first.
common::Status press_keys(const std::vector<std::string>& environment, const std::string& size,
                          const std::vector<std::string>& keys) {
  TARNU_ASSIGN_OR_RETURN(Display* const display, open_display(environment));
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  Window target = None;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable && !attributes.override_redirect &&
          fmt::format("{}x{}", attributes.width, attributes.height) == size) {
        // The search goes on after a match, so among windows of equal size the topmost one is
        // taken.
        target = children[i];
      }
    }
    XFree(children);
  }
  if (target == None) {
    XCloseDisplay(display);
    return common::fail("no window of " + size + " is shown");
  }
  // Without a window manager nobody else hands out the focus.
  XSetInputFocus(display, target, RevertToParent, CurrentTime);
  for (const auto& key : keys) {
    // An unknown name becomes NoSymbol, for which no keycode exists, so the zero check covers both
    // a misspelt name and a key missing from the keyboard.
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
    if (code == 0) {
      XCloseDisplay(display);
      return common::fail("the keyboard has no key " + key);
    }
    // The last argument is a delay in milliseconds, and CurrentTime is zero: the event is sent at
    // once.
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return {};
}

common::Status move_pointer(const std::vector<std::string>& environment, int x, int y) {
  TARNU_ASSIGN_OR_RETURN(Display* const display, open_display(environment));
  // With no source window the source rectangle is ignored, and with the root as destination x and
  // y are absolute screen coordinates.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

common::Status save_screen(const std::vector<std::string>& environment,
                           const std::filesystem::path& png) {
  TARNU_ASSIGN_OR_RETURN(Display* const display, open_display(environment));
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return common::fail("the screen cannot be read");
  }
  // No alpha channel and eight bits a sample make three bytes a pixel, which the loop below relies
  // on.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  // Rows are padded, so the stride can exceed three times the width: 1366 pixels need 4098 bytes
  // but take 4100.
  const int stride = gdk_pixbuf_get_rowstride(picture);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The test's X server draws 24-bit true colour: eight bits per channel.
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* rgb = pixels + y * stride + x * 3;
      // The shifts match masks of 0xff0000, 0xff00 and 0xff: the panel's 0x2b2b33 becomes the
      // bytes 2b, 2b, 33.
      rgb[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
      rgb[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
      rgb[2] = static_cast<guchar>(pixel & image->blue_mask);
    }
  }
  // The masks and pixels live in the image, so it is released only after the copy; the picture no
  // longer needs the display.
  XDestroyImage(image);
  XCloseDisplay(display);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(picture);
  if (!saved) {
    // The text is copied out before the error that owns it is freed.
    std::string why = error->message;
    g_error_free(error);
    return common::fail(why);
  }
  return {};
}

}  // namespace testing_support
