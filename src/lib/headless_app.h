// The application without a desktop: the application handle of the tests and of the
// headless command tool, which records what the program asks of the user interface.
//
// Every method is safe from any thread; one mutex guards all of it (see HeadlessApp).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "lib/app_handle.h"
#include "lib/autostart.h"

namespace lib {

// An application without a desktop: it keeps a record of every request that acts (the
// queries are not recorded) and the state those requests leave (tooltip, windows, login
// item, exit status), and passes each record to an optional observer as it happens.
// With History::kStreamed the records, events, notifications and opened paths go to the
// observer alone and none is kept, so a long run's memory stays flat; the state is kept
// either way.
// The login item is an in-memory flag, off at first, unless use_login_item gives it a
// real autostart entry. Every method is safe from any
// thread; one mutex guards all of it, and the observer runs under that mutex, so records
// reach it in the order in which they were made and it must not call back into the app.
class HeadlessApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    common::Json payload;

    bool operator==(const Event&) const = default;
  };
  struct WindowState {
    bool exists = false;
    bool visible = false;
    bool focused = false;
    std::string title;
    int times_created = 0;

    bool operator==(const WindowState&) const = default;
  };
  // One record, such as {"call": "emit", "event": "file-detected", "payload": {...}} or
  // {"call": "show_window", "window": "popup"}; "call" is the name of the method.
  using Observer = std::function<void(const common::Json& record)>;

  enum class History { kKept, kStreamed };

  explicit HeadlessApp(Observer observer = nullptr, History history = History::kKept);

  void emit(std::string_view event, common::Json payload) override;
  void notify(Notification notification) override;
  [[nodiscard]] bool notifications_use_markup() const override;
  [[nodiscard]] common::Status create_tray(TrayIcon icon) override;
  void set_tray_tooltip(std::string text) override;
  void relabel_tray_menu(std::vector<TrayMenuEntry> menu) override;
  [[nodiscard]] bool tray_exists() const override;
  [[nodiscard]] bool window_exists(Window window) const override;
  void create_window(Window window, std::string title) override;
  void show_window(Window window) override;
  void focus_window(Window window) override;
  void hide_window(Window window) override;
  void close_window(Window window) override;
  void place_window_near(Window window, std::optional<ScreenPoint> point) override;
  [[nodiscard]] common::Status open_path(std::string path) override;
  [[nodiscard]] common::Status enable_login_item() override;
  [[nodiscard]] common::Status disable_login_item() override;
  [[nodiscard]] common::Result<bool> login_item_enabled() const override;
  // Records the status; the process goes on, and the caller decides what ending means.
  void exit(int code) override;

  [[nodiscard]] std::vector<common::Json> records() const;
  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::vector<Notification> notifications() const;
  [[nodiscard]] std::optional<std::string> tray_tooltip() const;
  // The tray icon as created, handlers included, so a test can choose its menu items and
  // click it.
  [[nodiscard]] std::optional<TrayIcon> tray() const;
  [[nodiscard]] WindowState window(Window window) const;
  [[nodiscard]] std::vector<std::string> opened_paths() const;
  // The status of the first exit request.
  [[nodiscard]] std::optional<int> exit_code() const;

  // For tests: the server's markup announcement, and an error text with which every
  // login-item request fails (nothing: they succeed).
  void set_notifications_use_markup(bool markup);
  void set_login_item_error(std::optional<std::string> error);
  // Serves the login-item requests with a real autostart entry from now on.
  void use_login_item(AutostartEntry entry);

 private:
  void record(common::Json entry);
  WindowState& state_of(Window window);

  mutable std::mutex mutex_;
  // guarded by mutex_: every member below but the constant keep_.
  Observer observer_;
  const bool keep_;
  std::vector<common::Json> records_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::optional<std::string> tray_tooltip_;
  std::optional<TrayIcon> tray_;
  WindowState popup_;
  WindowState settings_;
  std::vector<std::string> opened_paths_;
  bool login_item_ = false;
  std::optional<AutostartEntry> autostart_;
  std::optional<std::string> login_item_error_;
  bool markup_ = false;
  std::optional<int> exit_code_;
};

}  // namespace lib
