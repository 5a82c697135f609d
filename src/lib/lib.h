// Start-up of the program: where its data lives, the desktop opener and the login item,
// the headless application handle, the application state shared by the commands, the
// watcher and the scheduler, and the start-up hook. The application handle itself is
// declared in lib/app_handle.h.
//
// The data-directory functions read the environment only, the opener and the login item
// only their files and processes; any thread may call them. The application state's
// locks are told at its declaration.
//
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "lib/app_handle.h"

namespace watcher {
class FolderWatcher;
class RecentlyRestored;
struct WatcherOptions;
}  // namespace watcher
namespace scheduler {
class Scheduler;
}
namespace operations {
class PlanStore;
}

namespace lib {

// The user's home directory: $HOME when set and not empty, else the password database.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();
// The data directory: $XDG_DATA_HOME when it holds an absolute path, else
// ~/.local/share, joined with "tarnu" ("tarnu-beta" in a beta build). Nothing when no
// home directory can be found, even with $XDG_DATA_HOME set.
[[nodiscard]] std::optional<std::filesystem::path> data_directory();
// The per-user cache home: $XDG_CACHE_HOME when it holds an absolute path, else
// ~/.cache. Nothing when no home directory can be found.
[[nodiscard]] std::optional<std::filesystem::path> cache_home();
// True when the program's version text contains "beta".
[[nodiscard]] bool is_beta_build();
// The running executable, for the login item to start; "tarnu" when it cannot be told.
[[nodiscard]] std::filesystem::path own_executable();

// Keeps standard output for the caller alone: the stream it answers writes to the
// original standard output, and descriptor 1 (what printf and every diagnostic on
// standard output reach) goes to standard error from now on. Fails with the system's
// text when the descriptors cannot be set up. Call it once, before other threads start.
[[nodiscard]] common::Result<std::FILE*> reserve_standard_output();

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

// ---- Application state ---------------------------------------------------------------

// A value left for someone to take once; a newer one replaces one not yet taken. Its
// mutex is a leaf lock, held for one set or take.
template <class T>
class HandOverSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the slot empty.
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

// The one piece of application state, made once before start-up and kept until the
// process ends: the folder watcher, the scheduler, the preview plans and the hand-over
// slots through which the native side and the page pass work to each other.
//
// Every field has its own mutex. The slots (recently restored paths, the folder to open,
// the review request, the folder to add) are leaf locks, held for one take or set. The
// watcher mutex is the one held across calls into the watcher (start-up and the folder
// commands); lock order: operations::OPERATION_LOCK, then the watcher mutex, then the
// store connection. The watcher's own threads never take it. The plans' mutex is their
// own (see operations::PlanStore), taken inside OPERATION_LOCK or alone.
struct AppState {
  // Watcher options serve the tests; the program uses the defaults.
  AppState();
  explicit AppState(const watcher::WatcherOptions& options);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Where the program's time comes from: the watcher options' clock, the system's when
  // they name none. The watcher and the scheduler hold the same one; everything else
  // takes it from here, passed down by the commands.
  const std::shared_ptr<const common::Clock> clock;

  // Paths put back by undo: shared with the watcher (the same object, two owners).
  std::shared_ptr<watcher::RecentlyRestored> recently_restored;

  std::mutex watcher_mutex;
  std::unique_ptr<watcher::FolderWatcher> watcher;  // guarded by watcher_mutex

  std::unique_ptr<scheduler::Scheduler> scheduler;

  // The preview plans, dated by the program's clock.
  const std::unique_ptr<operations::PlanStore> plans;

  // A list of paths to review (empty: every waiting file); a newer request replaces one
  // not yet taken, and taking leaves none.
  void set_review_request(std::vector<std::string> paths);
  [[nodiscard]] std::optional<std::vector<std::string>> take_review_request();
  // The folder a launch asked to add ("--add-folder").
  void set_add_folder_request(std::string folder);
  [[nodiscard]] std::optional<std::string> take_add_folder_request();
  // A folder left to open at the page's next focus or the next later launch. The
  // program's notifications leave none: a click on one opens its folder at once.
  void set_pending_open_folder(std::string folder);
  [[nodiscard]] std::optional<std::string> take_pending_open_folder();

 private:
  HandOverSlot<std::vector<std::string>> review_request_;
  HandOverSlot<std::string> add_folder_request_;
  HandOverSlot<std::string> pending_open_folder_;
};

// ---- Start-up ------------------------------------------------------------------------

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" when it is unset or not valid UTF-8; any
// other value, the empty one included, stays. Must run first thing in main, before
// GLib, GDBus or WebKit start a thread: the environment is not safe to change once other
// threads may read it. A failure to set it ends the program.
void apply_environment_rule();

// Settles the file actions that an earlier process was killed in (the record of an
// action that did not happen is withdrawn, an action half done is finished) and sweeps
// its unfinished copies, then deletes the staging folders of the archive imports that
// an earlier process did not live to finish (archive::remove_interrupted_imports), right
// after the store opens and before any file is organized. A failure to settle is written
// as one "[store] ..." line on standard error; the sweep of the imports never fails.
void settle_interrupted_actions();

// The start-up hook, run once on the main thread before any command of a page: the data
// directory and the store (a store that cannot be opened ends the program with "Failed
// to initialize database: ..."), then settle_interrupted_actions; on the first run, a real
// Downloads folder watched "silent", the built-in rules and the first-run flag cleared; the tray;
// the settings window on a first run not started with "--autostart"; the "--add-folder" hand-over;
// the login item brought in line with the stored setting; watching; the scheduler.
// `args` is the whole command line as the program got it, the program path first. Fails only with
// the tray's error, which ends the program. Takes the watcher mutex for the start of watching.
[[nodiscard]] common::Status setup_app(const std::shared_ptr<AppHandle>& app, AppState& state,
                                       const std::vector<std::string>& args);

}  // namespace lib
