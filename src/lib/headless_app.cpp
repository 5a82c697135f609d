// The application without a desktop: it records what the program asks of the user
// interface, for the tests and the headless command tool.
#include <algorithm>

#include "lib/headless_app.h"

namespace lib {

using common::Json;

// Requests that act take mutex_, pass one JSON record to record() and update the state they leave,
// if any. The getters copy that state out under the same mutex, so a caller never holds a
// reference into it.
HeadlessApp::HeadlessApp(Observer observer, History history)
    : observer_(std::move(observer)), keep_(history == History::kKept) {}

// Takes no lock: the caller must already hold mutex_, which is not recursive. The observer sees
// the entry first, because the move into records_ empties it.
void HeadlessApp::record(Json entry) {
  if (observer_) observer_(entry);
  if (keep_) records_.push_back(std::move(entry));
}

namespace {

// Carries only the id and text of an entry. Starting from an explicit array makes an empty menu an
// empty list, not null.
Json menu_json(const std::vector<TrayMenuEntry>& menu) {
  Json entries = Json::array();
  for (const auto& entry : menu) entries.push_back({{"id", entry.id}, {"text", entry.text}});
  return entries;
}

}  // namespace

// The reference points into guarded state, so use it only while mutex_ is held.
HeadlessApp::WindowState& HeadlessApp::state_of(Window window) {
  return window == Window::kPopup ? popup_ : settings_;
}

void HeadlessApp::emit(std::string_view event, Json payload) {
  std::lock_guard lock(mutex_);
  // The payload is copied here because the next line moves it away.
  if (keep_) events_.push_back({std::string(event), payload});
  record({{"call", "emit"}, {"event", event}, {"payload", std::move(payload)}});
}

void HeadlessApp::notify(Notification notification) {
  std::lock_guard lock(mutex_);
  if (keep_) notifications_.push_back(notification);
  record({{"call", "notify"},
          {"title", std::move(notification.title)},
          {"body", std::move(notification.body)},
          {"extra", std::move(notification.extra)}});
}

bool HeadlessApp::notifications_use_markup() const {
  std::lock_guard lock(mutex_);
  return markup_;
}

common::Status HeadlessApp::create_tray(TrayIcon icon) {
  std::lock_guard lock(mutex_);
  record({{"call", "create_tray"},
          {"id", icon.id},
          {"tooltip", icon.tooltip},
          {"menu", menu_json(icon.menu)}});
  // Moved only after the record has read its fields. A second call replaces the earlier tray.
  tray_ = std::move(icon);
  return {};
}

void HeadlessApp::set_tray_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  // Kept apart from the icon's own tooltip: it is set even without a tray, and create_tray leaves
  // it alone.
  tray_tooltip_ = text;
  record({{"call", "set_tray_tooltip"}, {"text", std::move(text)}});
}

void HeadlessApp::relabel_tray_menu(std::vector<TrayMenuEntry> menu) {
  std::lock_guard lock(mutex_);
  if (tray_) {
    // Only texts change. With items "a" and "b", a menu naming "b" and "c" relabels "b", leaves
    // "a" as it was and does not add "c".
    for (auto& item : tray_->menu) {
      const auto relabeled = std::ranges::find_if(menu, [&](const TrayMenuEntry& entry) {
        // Separators are never relabeled, whatever their id; among duplicate ids the first entry
        // wins.
        return !item.separator() && entry.id == item.id;
      });
      if (relabeled != menu.end()) item.text = relabeled->text;
    }
  }
  // Records the menu as requested, even when no tray exists or nothing matched.
  record({{"call", "relabel_tray_menu"}, {"menu", menu_json(menu)}});
}

bool HeadlessApp::tray_exists() const {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

bool HeadlessApp::window_exists(Window window) const {
  std::lock_guard lock(mutex_);
  return (window == Window::kPopup ? popup_ : settings_).exists;
}

void HeadlessApp::create_window(Window window, std::string title) {
  std::lock_guard lock(mutex_);
  WindowState& state = state_of(window);
  // Creating a window that already exists keeps its title, visibility and count, yet is still
  // recorded.
  if (!state.exists) {
    // The count survives closing: create, close, create gives 2, while create twice in a row gives
    // 1.
    state = {true, false, false, title, state.times_created + 1};
  }
  record(
      {{"call", "create_window"}, {"window", window_label(window)}, {"title", std::move(title)}});
}

void HeadlessApp::show_window(Window window) {
  std::lock_guard lock(mutex_);
  WindowState& state = state_of(window);
  if (state.exists) state.visible = true;
  record({{"call", "show_window"}, {"window", window_label(window)}});
}

void HeadlessApp::focus_window(Window window) {
  std::lock_guard lock(mutex_);
  // Focus is exclusive, so focusing one window takes it from the other; a window that does not
  // exist changes neither.
  if (state_of(window).exists) {
    popup_.focused = window == Window::kPopup;
    settings_.focused = window == Window::kSettings;
  }
  record({{"call", "focus_window"}, {"window", window_label(window)}});
}

void HeadlessApp::hide_window(Window window) {
  std::lock_guard lock(mutex_);
  WindowState& state = state_of(window);
  // Needs no check for existence, since a missing window already has both flags false.
  state.visible = false;
  state.focused = false;
  record({{"call", "hide_window"}, {"window", window_label(window)}});
}

void HeadlessApp::close_window(Window window) {
  std::lock_guard lock(mutex_);
  WindowState& state = state_of(window);
  // Resets everything, the title included, but carries the creation count over.
  state = {false, false, false, "", state.times_created};
  record({{"call", "close_window"}, {"window", window_label(window)}});
}

void HeadlessApp::place_window_near(Window window, std::optional<ScreenPoint> point) {
  std::lock_guard lock(mutex_);
  // The position lives only in the record, as [x, y], or null without a point.
  record({{"call", "place_window_near"},
          {"window", window_label(window)},
          {"point", point ? Json::array({point->x, point->y}) : Json(nullptr)}});
}

common::Status HeadlessApp::open_path(std::string path) {
  std::lock_guard lock(mutex_);
  if (keep_) opened_paths_.push_back(path);
  record({{"call", "open_path"}, {"path", std::move(path)}});
  return {};
}

common::Status HeadlessApp::enable_login_item() {
  std::lock_guard lock(mutex_);
  record({{"call", "enable_login_item"}});
  // Checked after recording, so failed requests show up too, and before the real entry, so a set
  // error leaves its file untouched.
  if (login_item_error_) return common::fail(*login_item_error_);
  if (autostart_) return autostart_->enable();
  login_item_ = true;
  return {};
}

common::Status HeadlessApp::disable_login_item() {
  std::lock_guard lock(mutex_);
  record({{"call", "disable_login_item"}});
  if (login_item_error_) return common::fail(*login_item_error_);
  if (autostart_) return autostart_->disable();
  login_item_ = false;
  return {};
}

common::Result<bool> HeadlessApp::login_item_enabled() const {
  std::lock_guard lock(mutex_);
  if (login_item_error_) return common::fail(*login_item_error_);
  // Once an entry is set, it gives the answer and the in-memory flag is ignored.
  if (autostart_) return autostart_->is_enabled();
  return login_item_;
}

void HeadlessApp::use_login_item(AutostartEntry entry) {
  std::lock_guard lock(mutex_);
  autostart_ = std::move(entry);
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first status wins: exit(0) then exit(3) leaves 0, though both calls are recorded.
  if (!exit_code_) exit_code_ = code;
  record({{"call", "exit"}, {"code", code}});
}

std::vector<Json> HeadlessApp::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<TrayIcon> HeadlessApp::tray() const {
  std::lock_guard lock(mutex_);
  // The copy is used after the lock is released, so its handlers may call back into the app.
  return tray_;
}

std::optional<std::string> HeadlessApp::tray_tooltip() const {
  std::lock_guard lock(mutex_);
  return tray_tooltip_;
}

HeadlessApp::WindowState HeadlessApp::window(Window window) const {
  std::lock_guard lock(mutex_);
  // Repeats the choice made in state_of, which is not const and cannot be called here.
  return window == Window::kPopup ? popup_ : settings_;
}

std::vector<std::string> HeadlessApp::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::set_notifications_use_markup(bool markup) {
  std::lock_guard lock(mutex_);
  markup_ = markup;
}

void HeadlessApp::set_login_item_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  login_item_error_ = std::move(error);
}

}  // namespace lib
