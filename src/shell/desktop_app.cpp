// The desktop application handle: every request is handed to the main loop; the
// queries answer from what the requests made so far leave behind.
#include "db/db.h"
#include "lib/desktop_opener.h"
#include "shell/desktop.h"

namespace shell {

std::optional<lib::Window> window_of_label(std::string_view label) {
  for (const lib::Window window : {lib::Window::kPopup, lib::Window::kSettings}) {
    if (lib::window_label(window) == label) return window;
  }
  return std::nullopt;
}

DesktopApp::DesktopApp(Desktop& desktop, lib::AutostartEntry login_item)
    : desktop_(desktop), login_item_(std::move(login_item)) {}

void DesktopApp::emit(std::string_view event, common::Json payload) {
  // Serialised here, on the caller's thread: the payload is the caller's, and the text is
  // what every page receives.
  desktop_.queue().post([this, event = std::string(event), text = db::compact_text(payload)] {
    desktop_.emit(event, text);
  });
}

void DesktopApp::notify(lib::Notification notification) {
  desktop_.queue().post(
      [this, notification = std::move(notification)] { desktop_.notify(notification); });
}

bool DesktopApp::notifications_use_markup() const {
  std::lock_guard lock(mutex_);
  return markup_;
}

void DesktopApp::set_notifications_use_markup(bool markup) {
  std::lock_guard lock(mutex_);
  markup_ = markup;
}

common::Status DesktopApp::create_tray(lib::TrayIcon icon) {
  // Start-up makes the icon, on the main thread, and must learn whether it could.
  if (!desktop_.on_main_thread()) return common::fail("The tray is created on the main thread");
  TARNU_RETURN_IF_FAILED(desktop_.create_tray(std::move(icon)));
  std::lock_guard lock(mutex_);
  tray_ = true;
  return {};
}

bool DesktopApp::tray_exists() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void DesktopApp::set_tray_tooltip(std::string text) {
  desktop_.queue().post(
      [this, text = std::move(text)]() mutable { desktop_.set_tray_tooltip(std::move(text)); });
}

void DesktopApp::relabel_tray_menu(std::vector<lib::TrayMenuEntry> menu) {
  desktop_.queue().post([this, menu = std::move(menu)] { desktop_.relabel_tray_menu(menu); });
}

bool DesktopApp::window_exists(lib::Window window) const {
  std::lock_guard lock(mutex_);
  return windows_[static_cast<size_t>(window)];
}

void DesktopApp::create_window(lib::Window window, std::string title) {
  {
    std::lock_guard lock(mutex_);
    bool& exists = windows_[static_cast<size_t>(window)];
    // Two callers racing to create the window make one: the second sees the first's
    // request as done.
    if (exists) return;
    exists = true;
  }
  desktop_.queue().post(
      [this, window, title = std::move(title)] { desktop_.create_window(window, title); });
}

void DesktopApp::show_window(lib::Window window) {
  desktop_.queue().post([this, window] { desktop_.show_window(window); });
}

void DesktopApp::focus_window(lib::Window window) {
  desktop_.queue().post([this, window] { desktop_.focus_window(window); });
}

void DesktopApp::hide_window(lib::Window window) {
  desktop_.queue().post([this, window] { desktop_.hide_window(window); });
}

void DesktopApp::close_window(lib::Window window) {
  {
    std::lock_guard lock(mutex_);
    windows_[static_cast<size_t>(window)] = false;
  }
  desktop_.queue().post([this, window] { desktop_.close_window(window); });
}

void DesktopApp::place_window_near(lib::Window window, std::optional<lib::ScreenPoint> point) {
  desktop_.queue().post([this, window, point] { desktop_.place_window_near(window, point); });
}

void DesktopApp::window_destroyed(lib::Window window) {
  std::lock_guard lock(mutex_);
  windows_[static_cast<size_t>(window)] = false;
}

// Starting a process needs no main loop, and its failure belongs to the caller.
common::Status DesktopApp::open_path(std::string path) {
  return lib::start_desktop_opener(path);
}

common::Status DesktopApp::enable_login_item() {
  return login_item_.enable();
}
common::Status DesktopApp::disable_login_item() {
  return login_item_.disable();
}
common::Result<bool> DesktopApp::login_item_enabled() const {
  return login_item_.is_enabled();
}

void DesktopApp::exit(int code) {
  desktop_.queue().post([code] { Desktop::end_program(code); });
}

}  // namespace shell
