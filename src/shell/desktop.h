// Inside the desktop shell: the main loop's queue, the windows with their pages, and the
// desktop application handle. Only the shell's own files include this header; it brings
// in GTK and WebKit.
//
// Threads: MainLoopQueue::post and every DesktopApp method may be called from any
// thread; everything else here runs on the main thread only, so the Desktop's window
// list needs no lock. DesktopApp's mirror of the windows and its few settings sit under
// one leaf mutex, held for one read or write.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app_handle.h"
#include "lib/autostart.h"
#include "shell/notifications.h"
#include "shell/shell.h"
#include "shell/status_notifier_item.h"
#include "shell/updater.h"

namespace shell {

// Requests for the main loop, run there one after the other in the order they were
// posted, whichever threads posted them.
class MainLoopQueue {
 public:
  void post(std::function<void()> job);

 private:
  static gboolean drain(gpointer queue);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool scheduled_ = false;                  // guarded by mutex_
};

// Where the pointer was last pressed on a page, for a drag of the undecorated popup.
class Desktop;

struct PointerPress {
  int button = 0;
  int x_root = 0;
  int y_root = 0;
  uint32_t time = 0;
};

// One window showing the page: "main" (hidden for the whole run), "popup" or "settings".
struct PageWindow {
  Desktop* desktop = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The events the page listens to, by listener id; cleared when a new document loads.
  std::map<uint64_t, std::string> listeners;
  // Set while a pointer button is held down on the page.
  std::optional<PointerPress> press;
  // When the page's web process ended in the last minute.
  std::vector<common::MonotonicTime> recent_crashes;
  // Whether the page has drawn its first view. Until then the window is not shown, so
  // that it never appears empty: a request to show it, or to bring it to the front,
  // waits here and is carried out then.
  bool drawn = false;
  bool show_when_drawn = false;
  bool focus_when_drawn = false;
};

class DesktopApp;

// The windows, their web views and what serves them. Main thread only; it lives until
// the process ends.
class Desktop {
 public:
  Desktop(run::AppContext context, Hooks hooks, Options options);

  [[nodiscard]] const run::AppContext& context() const { return context_; }
  [[nodiscard]] const Hooks& hooks() const { return hooks_; }
  [[nodiscard]] const Options& options() const { return options_; }
  [[nodiscard]] std::shared_ptr<DesktopApp> app() const { return app_; }
  [[nodiscard]] MainLoopQueue& queue() { return queue_; }
  [[nodiscard]] UpdateService& updates() { return updates_; }
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Creates the declared windows that start with the program (the hidden "main").
  void create_declared_windows();
  // Runs the start-up hook, then serves the calls that waited for it.
  void start();
  [[nodiscard]] bool started() const { return started_; }
  // Calls that arrived before start() are served after it, in their order.
  void defer(std::function<void()> call) { deferred_.push_back(std::move(call)); }

  // The page window with the label, or nullptr.
  [[nodiscard]] PageWindow* find(std::string_view label);
  [[nodiscard]] PageWindow* find(WebKitWebView* view);
  [[nodiscard]] PageWindow* find(WebKitUserContentManager* content);

  // The window requests of the application handle (lib::Window), on the main thread.
  void create_window(lib::Window window, const std::string& title);
  void show_window(lib::Window window);
  void focus_window(lib::Window window);
  void hide_window(lib::Window window);
  void close_window(lib::Window window);
  void place_window_near(lib::Window window, std::optional<lib::ScreenPoint> point);

  // Sends the event to every page that listens to it.
  void emit(const std::string& event, const std::string& payload_json);
  void notify(const lib::Notification& notification) { notifications_.send(notification); }

  // The tray icon, created once by the start-up hook; none before.
  [[nodiscard]] common::Status create_tray(lib::TrayIcon icon);
  void set_tray_tooltip(std::string text);
  void relabel_tray_menu(const std::vector<lib::TrayMenuEntry>& menu);

  // The end of the program: standard streams flushed, then the process ends at once.
  [[noreturn]] static void end_program(int code);

  // Loading the pages. WebKit's network process ends a web process that asks about the
  // cookies of a site it was not told the web process may show (WebKit's own first
  // question of every new document). The program's side tells it once per web process and
  // site, and holds only that first navigation until it was told: a second page that
  // starts meanwhile goes on, and on a busy machine its document's question can come
  // first. The whole web process then ends, every page with it (the hidden one for good:
  // WebKit reports no such end to the view), and so does a test driver's session. So while
  // the pages' web process has shown none of them, one page loads at a time.
  //
  // `load` loads `page` now, or once the first page being loaded has committed its
  // document (or ended without one).
  void load_when_admitted(PageWindow& page, std::function<void()> load);
  // What the page's view reports of its loads, and that its web process ended.
  void page_load_changed(PageWindow& page, WebKitLoadEvent event);
  void page_process_ended(PageWindow& page);

 private:
  PageWindow& open_page_window(const std::string& label, const std::string& route,
                               const std::string& title);
  void forget(GtkWidget* window);
  static void on_destroy(GtkWidget* window, gpointer desktop);
  // Starts the first waiting load, if any, as the one the others wait for.
  void load_next_waiting();

  run::AppContext context_;
  Hooks hooks_;
  Options options_;
  std::thread::id main_thread_;
  MainLoopQueue queue_;
  std::shared_ptr<DesktopApp> app_;
  Notifications notifications_;
  UpdateService updates_;
  WebKitWebContext* web_context_ = nullptr;
  // Every view after the first shares the first one's web process.
  WebKitWebView* first_view_ = nullptr;
  std::deque<std::unique_ptr<PageWindow>> windows_;
  // Whether the pages' web process has shown one of them; while it has not, the page being
  // loaded first and the loads that wait for it.
  bool pages_admitted_ = false;
  PageWindow* first_loading_ = nullptr;
  std::deque<std::pair<PageWindow*, std::function<void()>>> waiting_loads_;
  std::unique_ptr<StatusNotifierItem> tray_;
  bool started_ = false;
  std::deque<std::function<void()>> deferred_;
};

// The application handle of the desktop program: every request goes through the main
// loop's queue; the queries answer from the mirror kept under `mutex_`.
class DesktopApp final : public lib::AppHandle {
 public:
  DesktopApp(Desktop& desktop, lib::AutostartEntry login_item);

  void emit(std::string_view event, common::Json payload) override;
  void notify(lib::Notification notification) override;
  [[nodiscard]] bool notifications_use_markup() const override;
  [[nodiscard]] common::Status create_tray(lib::TrayIcon icon) override;
  void set_tray_tooltip(std::string text) override;
  void relabel_tray_menu(std::vector<lib::TrayMenuEntry> menu) override;
  [[nodiscard]] bool tray_exists() const override;
  [[nodiscard]] bool window_exists(lib::Window window) const override;
  void create_window(lib::Window window, std::string title) override;
  void show_window(lib::Window window) override;
  void focus_window(lib::Window window) override;
  void hide_window(lib::Window window) override;
  void close_window(lib::Window window) override;
  void place_window_near(lib::Window window, std::optional<lib::ScreenPoint> point) override;
  [[nodiscard]] common::Status open_path(std::string path) override;
  [[nodiscard]] common::Status enable_login_item() override;
  [[nodiscard]] common::Status disable_login_item() override;
  [[nodiscard]] common::Result<bool> login_item_enabled() const override;
  void exit(int code) override;

  // Called by the desktop on the main thread when a window is gone, however it went.
  void window_destroyed(lib::Window window);
  void set_notifications_use_markup(bool markup);

 private:
  Desktop& desktop_;
  const lib::AutostartEntry login_item_;
  mutable std::mutex mutex_;
  std::array<bool, 2> windows_{};  // guarded by mutex_; by lib::Window
  bool markup_ = false;            // guarded by mutex_
  bool tray_ = false;              // guarded by mutex_
};

// The window label's lib::Window, for "popup" and "settings".
[[nodiscard]] std::optional<lib::Window> window_of_label(std::string_view label);

// ---- The page's side of the shell ----------------------------------------------------------

// Sets up a new view's content manager: the bridge in its own script world and the page's
// command entry point, both for the page's origin and the top frame only.
void install_bridge(WebKitUserContentManager* content, Desktop& desktop);

// Delivers one event to a page.
void send_event(PageWindow& page, const std::string& event, const std::string& payload_json);
// Once the page's loaded document has put its first view into its root (at once when it
// has), or has failed to, the page counts as drawn and the window requests that waited
// for it are carried out.
void await_first_view(PageWindow& page);

// Keeps every navigation and new window inside the page's origin (links of the web go to
// the opener) and serves the page from the asset table.
void install_navigation_policy(WebKitWebView* view, Desktop& desktop);
void register_page_scheme(WebKitWebContext* context, Desktop& desktop);
// The origin of a URI as WebKit compares it ("tarnu://localhost"); empty when it has none.
[[nodiscard]] std::string origin_of(const char* uri);

// The shell's plugin commands that the page uses; false when the name is not one of them.
bool handle_plugin_command(Desktop& desktop, PageWindow& page, std::string_view command,
                           const common::Json& args, commands::Responder respond);

}  // namespace shell
