// Start-up of the program: where its data lives, the desktop opener and the login item,
// the application handle through which every other module reaches the user interface
// (events to the page, desktop notifications, the tray tooltip, the windows, the
// desktop opener, the login item and the end of the program), and the application state
// shared by the commands, the watcher and the scheduler.
//
// The data-directory functions read the environment only, the opener and the login item
// only their files and processes; any thread may call them. The application state's
// locks are told at its declaration.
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
// The desktop implementation lives with the shell; HeadlessApp below serves the tests
// and the headless command tool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace watcher {
class FolderWatcher;
class RecentlyRestored;
class PendingOpenFolder;
struct WatcherOptions;
}  // namespace watcher
namespace scheduler {
class Scheduler;
}

namespace lib {

// The user's home directory: $HOME when set and not empty, else the password database.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();
// The data directory: $XDG_DATA_HOME when it holds an absolute path, else
// ~/.local/share, joined with "tarnu" ("tarnu-beta" in a beta build). Nothing when no
// home directory can be found, even with $XDG_DATA_HOME set.
[[nodiscard]] std::optional<std::filesystem::path> data_directory();

// Starts the desktop opener "xdg-open" (found through PATH) with `target` as its only
// argument: no shell, so the text reaches it as it is. Does not wait for it; the child
// is reaped in the background and its exit status never read. Fails with the system's
// error text when it cannot be started.
[[nodiscard]] common::Status start_desktop_opener(const std::string& target);

// The login item as an XDG autostart entry, "tarnu.desktop" in the "autostart" folder of
// $XDG_CONFIG_HOME (when absolute, else ~/.config), starting the executable with
// "--autostart". The folder is read anew at every call. No lock; the file is written
// whole or not at all.
class AutostartEntry {
 public:
  explicit AutostartEntry(std::filesystem::path executable) : executable_(std::move(executable)) {}

  [[nodiscard]] common::Status enable() const;
  // Removing an entry that is not there is no error.
  [[nodiscard]] common::Status disable() const;
  [[nodiscard]] common::Result<bool> is_enabled() const;

  // Where the entry lives, or the error text when no configuration folder can be found.
  [[nodiscard]] common::Result<std::filesystem::path> entry_path() const;
  // The entry's Exec value: the executable quoted by the Desktop Entry rules, then
  // " --autostart".
  [[nodiscard]] static std::string exec_value(const std::filesystem::path& executable);

 private:
  std::filesystem::path executable_;
};

// ---- Application handle --------------------------------------------------------------

// The two windows that show the page. At most one of each exists.
enum class Window { kPopup, kSettings };

// "popup" or "settings": the window's label, as the page and the records name it.
[[nodiscard]] std::string_view window_label(Window window);

struct Notification {
  std::string title;
  // Plain text, unless the server reads markup (see AppHandle::notifications_use_markup).
  std::string body;
  // Named values the page reads back when the user clicks the notification, such as
  // {"destFolder": "/home/u/Documents"}. An empty object when there are none.
  common::Json extra = common::Json::object();

  bool operator==(const Notification&) const = default;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with its payload to every window (JSON null for an event without
  // payload). A window that cannot take it is passed over; nobody learns of it.
  virtual void emit(std::string_view event, common::Json payload) = 0;

  // Shows one desktop notification. A failure to show it is ignored.
  virtual void notify(Notification notification) = 0;
  // True when the notification server announced "body-markup": it then reads "&", "<"
  // and ">" in a body as markup, and the caller escapes them (escape_body_markup) so that
  // a file name is shown as it is.
  [[nodiscard]] virtual bool notifications_use_markup() const = 0;

  // Sets the tray icon's tooltip. Does nothing while the tray icon does not exist yet
  // (before start-up created it) or when the tooltip cannot be set.
  virtual void set_tray_tooltip(std::string text) = 0;

  // Whether the window exists (created and not closed), as far as the requests handed
  // over so far tell; a request still on its way to the main loop counts as done.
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

// An application without a desktop: it keeps a record of every request that acts (the
// queries are not recorded) and the state those requests leave (tooltip, windows, login
// item, exit status), and passes each record to an optional observer as it happens.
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

  explicit HeadlessApp(Observer observer = nullptr);

  void emit(std::string_view event, common::Json payload) override;
  void notify(Notification notification) override;
  [[nodiscard]] bool notifications_use_markup() const override;
  void set_tray_tooltip(std::string text) override;
  [[nodiscard]] bool window_exists(Window window) const override;
  void create_window(Window window, std::string title) override;
  void show_window(Window window) override;
  void focus_window(Window window) override;
  void hide_window(Window window) override;
  void close_window(Window window) override;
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
  Observer observer_;
  std::vector<common::Json> records_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::optional<std::string> tray_tooltip_;
  WindowState popup_;
  WindowState settings_;
  std::vector<std::string> opened_paths_;
  bool login_item_ = false;
  std::optional<AutostartEntry> autostart_;
  std::optional<std::string> login_item_error_;
  bool markup_ = false;
  std::optional<int> exit_code_;
};

// ---- Application state ---------------------------------------------------------------

// The one piece of application state, made once before start-up and kept until the
// process ends: the folder watcher, the scheduler and the hand-over slots through which
// the native side and the page pass work to each other.
//
// Every field has its own mutex. The slots (recently restored paths, the folder to open,
// the review request, the folder to add) are leaf locks, held for one take or set. The
// watcher mutex is the one held across calls into the watcher (start-up and the folder
// commands); lock order: operations::OPERATION_LOCK, then the watcher mutex, then the
// store connection. The watcher's own threads never take it.
struct AppState {
  // Watcher options serve the tests; the program uses the defaults.
  AppState();
  explicit AppState(const watcher::WatcherOptions& options);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Paths put back by undo, and the folder to open after a notification: shared with
  // the watcher (the same objects, two owners each).
  std::shared_ptr<watcher::RecentlyRestored> recently_restored;
  std::shared_ptr<watcher::PendingOpenFolder> pending_open_folder;

  std::mutex watcher_mutex;
  std::unique_ptr<watcher::FolderWatcher> watcher;  // guarded by watcher_mutex

  std::unique_ptr<scheduler::Scheduler> scheduler;

  // A list of paths to review (empty: every waiting file); a newer request replaces one
  // not yet taken, and taking leaves none.
  void set_review_request(std::vector<std::string> paths);
  [[nodiscard]] std::optional<std::vector<std::string>> take_review_request();
  // The folder a launch asked to add ("--add-folder").
  void set_add_folder_request(std::string folder);
  [[nodiscard]] std::optional<std::string> take_add_folder_request();

 private:
  std::mutex review_request_mutex_;
  std::optional<std::vector<std::string>> review_request_;
  std::mutex add_folder_request_mutex_;
  std::optional<std::string> add_folder_request_;
};

}  // namespace lib
