// The application handle: the one road from every module to the user interface (events
// to the page, desktop notifications, the tray tooltip, the windows, the desktop opener,
// the login item and the end of the program). Modules that only reach the user
// interface include this header alone.
//
// Threads and locks of the application handle: every method may be called from any
// thread. From a background thread (the watcher's worker and event threads, the
// scheduler, the single-instance hand-over) each call must be a non-blocking hand-off:
// the desktop implementation posts the request to the main loop and returns at once, and
// the queries answer from state kept outside the main loop. Nothing may wait for the main
// loop while it holds a program lock (operations::OPERATION_LOCK, the application
// state's watcher, the store connection): the main thread may itself be waiting for that
// lock inside a command.
//
// A handle is shared as std::shared_ptr<AppHandle>; whoever keeps one (a watch, a
// thread) holds a copy of the pointer, and functions that only use it take AppHandle&.
// The desktop implementation lives with the shell (shell/shell.h); HeadlessApp
// (lib/headless_app.h) serves the tests and the headless command tool.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace lib {

// The two windows that show the page. At most one of each exists.
enum class Window { kPopup, kSettings };

// "popup" or "settings": the window's label, as the page and the records name it.
[[nodiscard]] std::string_view window_label(Window window);

struct Notification {
  std::string title;
  // Plain text, unless the server reads markup (see AppHandle::notifications_use_markup).
  std::string body;
  // Named values that go with the notification, such as {"destFolder":
  // "/home/u/Documents"}: a click on a notification with a "destFolder" opens that
  // folder with the desktop opener. An empty object when there are none.
  common::Json extra = common::Json::object();

  bool operator==(const Notification&) const = default;
};

// One entry of the tray menu: an item with its id and text, or a separator.
struct TrayMenuEntry {
  std::string id;  // what the menu handler receives; empty for a separator
  std::string text;

  [[nodiscard]] bool separator() const { return id.empty(); }
  bool operator==(const TrayMenuEntry&) const = default;
};

// A point of the screen, in the coordinates of the desktop's root window.
struct ScreenPoint {
  int x = 0;
  int y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// What the pointer did on the tray icon.
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kLeft, kRight, kMiddle };
  enum class ButtonState { kUp, kDown };

  Kind kind = Kind::kClick;
  Button button = Button::kLeft;
  ButtonState state = ButtonState::kUp;
  // Where the desktop says the icon was clicked; nothing when it does not say.
  std::optional<ScreenPoint> position = std::nullopt;

  bool operator==(const TrayIconEvent&) const = default;
};

// The tray icon as the program describes it; the icon's pixels are the build-time
// context's default window icon, which the implementation holds.
struct TrayIcon {
  std::string id;  // "tray"
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // Off: a left click goes to on_click, and only the menu's own gesture opens the menu.
  bool menu_on_left_click = false;
  // Both run on the main thread.
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_click;
};

// The events the native side sends the page, by their names on the wire. The page
// names the same six in its own list (ui/src/commands.ts); a test compares the two.
namespace events {
inline constexpr std::string_view kFileOrganized = "file-organized";
inline constexpr std::string_view kFileDetected = "file-detected";
inline constexpr std::string_view kFileWarning = "file-warning";
inline constexpr std::string_view kScheduledCleanDone = "scheduled-clean-done";
inline constexpr std::string_view kOpenReview = "open-review";
inline constexpr std::string_view kAddFolderRequest = "add-folder-request";

inline constexpr std::array kAll = {kFileOrganized,      kFileDetected, kFileWarning,
                                    kScheduledCleanDone, kOpenReview,   kAddFolderRequest};
}  // namespace events

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with its payload to every window (JSON null for an event without
  // payload). A window that cannot take it is passed over; nobody learns of it.
  virtual void emit(std::string_view event, common::Json payload) = 0;

  // Shows one desktop notification. A failure to show it, or to open its folder when it
  // is clicked, is ignored.
  virtual void notify(Notification notification) = 0;
  // True when the notification server announced "body-markup": it then reads "&", "<"
  // and ">" in a body as markup, and the caller escapes them (escape_body_markup) so that
  // a file name is shown as it is.
  [[nodiscard]] virtual bool notifications_use_markup() const = 0;

  // Creates the tray icon; it stays for the life of the process. Called once, on the
  // main thread, by start-up; fails when the icon cannot be made (on the desktop: when
  // it cannot be offered on the session bus).
  [[nodiscard]] virtual common::Status create_tray(TrayIcon icon) = 0;
  // Sets the tray icon's tooltip. Does nothing while the tray icon does not exist yet
  // (before start-up created it) or when the tooltip cannot be set.
  virtual void set_tray_tooltip(std::string text) = 0;
  // Gives each item of the tray menu the text of the entry in `menu` with its id, and
  // tells the desktop; the items, their order and their ids stay. Does nothing before
  // the tray icon exists.
  virtual void relabel_tray_menu(std::vector<TrayMenuEntry> menu) = 0;
  // Whether create_tray has made the tray icon, so that a caller builds no tooltip that
  // nobody shows (the headless tool has no tray).
  [[nodiscard]] virtual bool tray_exists() const = 0;

  // Whether the window exists (created and not closed), as far as the requests handed
  // over so far tell; a request still on its way to the main loop counts as done. A
  // window the user or the window manager closed stops existing as well.
  [[nodiscard]] virtual bool window_exists(Window window) const = 0;
  // Creates the window, hidden, with its title; the window's route, size and other
  // settings belong to the implementation. Does nothing when the window exists already,
  // so two callers racing to create it make one window.
  virtual void create_window(Window window, std::string title) = 0;
  // The other window requests do nothing when the window does not exist; their failures
  // are ignored. Hiding keeps the window and its page; closing destroys it.
  virtual void show_window(Window window) = 0;
  virtual void focus_window(Window window) = 0;
  virtual void hide_window(Window window) = 0;
  virtual void close_window(Window window) = 0;
  // Moves the window next to `point` (the pointer's position when there is none), inside
  // the work area of the monitor there: below the point in the monitor's upper half,
  // above it in the lower half, so that a panel at either edge stays uncovered, and
  // moved in from the work area's edges. A window manager may still place it otherwise.
  virtual void place_window_near(Window window, std::optional<ScreenPoint> point) = 0;

  // Starts the desktop opener ("xdg-open") with `path` as its only argument, without a
  // shell and without waiting for it. Fails with the system's error text when it cannot
  // be started; what the opener does later is not reported.
  [[nodiscard]] virtual common::Status open_path(std::string path) = 0;

  // The login item: starts the program with "--autostart" when the user logs in. Errors
  // are the login-item service's texts.
  [[nodiscard]] virtual common::Status enable_login_item() = 0;
  [[nodiscard]] virtual common::Status disable_login_item() = 0;
  [[nodiscard]] virtual common::Result<bool> login_item_enabled() const = 0;

  // Ends the program with this exit status once the main loop takes the request.
  virtual void exit(int code) = 0;
};

// The text with "&", "<" and ">" written as entities, for a notification body that the
// server reads as markup.
[[nodiscard]] std::string escape_body_markup(std::string_view text);

}  // namespace lib
