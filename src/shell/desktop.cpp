// The windows of the program and their web views: one web context for all of them, the
// page served from the program's own scheme, and the window requests of the handle.
#include "shell/desktop.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db/db.h"
#include "lib/directories.h"

namespace shell {
namespace {

struct WindowLook {
  lib::Window window;
  const char* route;
  int width;
  int height;
};

// The windows that the tray and the commands open on the page.
constexpr WindowLook kLooks[] = {
    {lib::Window::kPopup, "#/popup", 300, 420},
    {lib::Window::kSettings, "#/settings", 900, 650},
};

const WindowLook& look_of(lib::Window window) {
  return window == lib::Window::kPopup ? kLooks[0] : kLooks[1];
}

std::string page_url(std::string_view page) {
  return std::string(kPageOrigin) + "/" + std::string(page);
}

// WebKit keeps its own data and cache under the program's folders (or nothing at all
// when there is no home), never under a name it makes up.
WebKitWebContext* new_web_context() {
  const auto data = lib::data_directory();
  const auto cache = lib::cache_home();
  if (!data || !cache) return webkit_web_context_new_ephemeral();
  const std::string data_dir = (*data / "webkit").string();
  const std::string cache_dir = (*cache / "tarnu" / "webkit").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

WebKitSettings* new_view_settings() {
  return webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, nullptr);
}

GtkWidget* on_automation_create_view(WebKitAutomationSession* /*session*/, gpointer desktop) {
  // The driver's first browsing context is the hidden page that runs for the whole
  // program; the other windows join the session as the program opens them.
  PageWindow* main = static_cast<Desktop*>(desktop)->find("main");
  return main != nullptr ? GTK_WIDGET(main->view) : nullptr;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer desktop) {
  const auto& package = static_cast<Desktop*>(desktop)->context().package;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, package.package_name.c_str());
  const auto& version = package.semantic_version;
  webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                      static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), desktop);
}

gboolean on_pointer_pressed(GtkWidget* /*view*/, GdkEventButton* event, gpointer page) {
  auto* window = static_cast<PageWindow*>(page);
  if (event->type == GDK_BUTTON_PRESS) {
    window->press = PointerPress{static_cast<int>(event->button), static_cast<int>(event->x_root),
                                 static_cast<int>(event->y_root), event->time};
  }
  return FALSE;
}

gboolean on_pointer_released(GtkWidget* /*view*/, GdkEventButton* /*event*/, gpointer page) {
  static_cast<PageWindow*>(page)->press.reset();
  return FALSE;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer page) {
  auto* window = static_cast<PageWindow*>(page);
  // A new document listens to nothing until its page subscribes again.
  if (event == WEBKIT_LOAD_COMMITTED) window->listeners.clear();
  // Also after a failed load, whose error page is drawn instead.
  if (event == WEBKIT_LOAD_FINISHED) await_first_view(*window);
  window->desktop->page_load_changed(*window, event);
}

// A page whose web process ended is loaded again, unless it keeps ending: a web process
// that cannot start at all (no usable graphics, say) would otherwise be restarted for ever.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer page) {
  auto* window = static_cast<PageWindow*>(page);
  window->desktop->page_process_ended(*window);
  const common::MonotonicTime now = window->desktop->options().clock->monotonic_now();
  std::erase_if(window->recent_crashes,
                [now](auto when) { return now - when > std::chrono::minutes(1); });
  window->recent_crashes.push_back(now);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash";
  if (window->recent_crashes.size() > 3) {
    std::fprintf(stderr, "[shell] the page of window %s ended (%s) again; it stays empty\n",
                 window->label.c_str(), why);
    return FALSE;
  }
  std::fprintf(stderr, "[shell] the page of window %s ended (%s); loading it again\n",
               window->label.c_str(), why);
  window->desktop->load_when_admitted(*window, [view] { webkit_web_view_reload(view); });
  return FALSE;
}

// A page asked to close its window: window.close() of a page, or the test driver ending
// its session. The hidden window stays for the whole run, unless a driver that started
// the program ends its session: then the program ends with it.
void on_view_close(WebKitWebView* /*view*/, gpointer page) {
  auto* window = static_cast<PageWindow*>(page);
  if (window->label != "main") {
    gtk_widget_destroy(window->window);
  } else if (window->desktop->options().automation) {
    Desktop::end_program(0);
  }
}

gboolean keep_hidden_window(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer /*unused*/) {
  return TRUE;
}

}  // namespace

Desktop::Desktop(run::AppContext context, Hooks hooks, Options options)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      app_(std::make_shared<DesktopApp>(*this, lib::AutostartEntry(options_.executable))),
      // The desktop entry is installed under the identifier's name.
      notifications_(*app_, context_.identifier),
      updates_(UpdaterConfig{.settings = context_.updater,
                             .current_version = context_.package.version,
                             .installed_executable = options_.executable,
                             .test_trust_anchor = std::nullopt}) {
  web_context_ = new_web_context();
  // One web process for every window: the pages are one program's, and each further
  // process would cost its own memory.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(web_context_, *this);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void Desktop::create_declared_windows() {
  for (const auto& declared : context_.windows) {
    if (!declared.create) continue;
    PageWindow& page = open_page_window(declared.label, declared.url, declared.title);
    gtk_window_set_default_size(GTK_WINDOW(page.window), declared.width, declared.height);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(page.window), declared.skip_taskbar);
    if (!declared.visible) {
      // Hidden for the whole run: it keeps the program's page alive with no window open.
      g_signal_connect(page.window, "delete-event", G_CALLBACK(keep_hidden_window), nullptr);
    } else {
      gtk_widget_show(page.window);
    }
  }
}

void Desktop::start() {
  if (hooks_.setup) {
    if (auto ready = hooks_.setup(app_); !ready) {
      std::fprintf(stderr, "Tarnu could not start: %s\n", ready.error().c_str());
      end_program(1);
    }
  }
  started_ = true;
  auto waiting = std::move(deferred_);
  for (auto& call : waiting) call();
}

PageWindow* Desktop::find(std::string_view label) {
  for (auto& page : windows_) {
    if (page->label == label) return page.get();
  }
  return nullptr;
}

PageWindow* Desktop::find(WebKitWebView* view) {
  for (auto& page : windows_) {
    if (page->view == view) return page.get();
  }
  return nullptr;
}

PageWindow* Desktop::find(WebKitUserContentManager* content) {
  for (auto& page : windows_) {
    if (webkit_web_view_get_user_content_manager(page->view) == content) return page.get();
  }
  return nullptr;
}

PageWindow& Desktop::open_page_window(const std::string& label, const std::string& route,
                                      const std::string& title) {
  auto page = std::make_unique<PageWindow>();
  page->desktop = this;
  page->label = label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, *this);
  WebKitSettings* settings = new_view_settings();
  // A related view takes the first view's automation flag; WebKit refuses, with a
  // critical warning, to be given it once more.
  GObject* view =
      first_view_ == nullptr
          ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                  "user-content-manager", content, "settings", settings,
                                  "is-controlled-by-automation", options_.automation, nullptr))
          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                  "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  page->view = WEBKIT_WEB_VIEW(view);
  if (first_view_ == nullptr) first_view_ = page->view;

  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(page->window), title.c_str());
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  gtk_widget_show(GTK_WIDGET(page->view));

  PageWindow* raw = page.get();
  install_navigation_policy(page->view, *this);
  gtk_widget_add_events(GTK_WIDGET(page->view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(page->view, "button-press-event", G_CALLBACK(on_pointer_pressed), raw);
  g_signal_connect(page->view, "button-release-event", G_CALLBACK(on_pointer_released), raw);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(page->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   raw);
  g_signal_connect(page->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(page->window, "destroy", G_CALLBACK(&Desktop::on_destroy), this);

  windows_.push_back(std::move(page));
  load_when_admitted(*raw, [view = raw->view, url = page_url(route)] {
    webkit_web_view_load_uri(view, url.c_str());
  });
  return *raw;
}

void Desktop::load_when_admitted(PageWindow& page, std::function<void()> load) {
  if (pages_admitted_ || first_loading_ == nullptr || first_loading_ == &page) {
    if (!pages_admitted_) first_loading_ = &page;
    load();
    return;
  }
  // A page already waiting loads its document then; a reload would add nothing.
  const bool waiting =
      std::ranges::any_of(waiting_loads_, [&](const auto& entry) { return entry.first == &page; });
  if (!waiting) waiting_loads_.emplace_back(&page, std::move(load));
}

void Desktop::page_load_changed(PageWindow& page, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED && !pages_admitted_) {
    // The web process has been let show the page's site, and any page may load now.
    pages_admitted_ = true;
    first_loading_ = nullptr;
    auto waiting = std::move(waiting_loads_);
    waiting_loads_.clear();
    for (auto& entry : waiting) entry.second();
  } else if (event == WEBKIT_LOAD_FINISHED && first_loading_ == &page) {
    // It ended without a document: the next page is the first instead.
    first_loading_ = nullptr;
    load_next_waiting();
  }
}

void Desktop::page_process_ended(PageWindow& page) {
  // The new web process has shown nothing yet. Each view of the one that ended says so on
  // its own: the first starts over, the later ones wait for its load.
  if (pages_admitted_) {
    pages_admitted_ = false;
    first_loading_ = nullptr;
  } else if (first_loading_ == &page) {
    first_loading_ = nullptr;
  }
}

void Desktop::load_next_waiting() {
  if (waiting_loads_.empty()) return;
  auto [page, load] = std::move(waiting_loads_.front());
  waiting_loads_.pop_front();
  first_loading_ = page;
  load();
}

void Desktop::create_window(lib::Window window, const std::string& title) {
  const std::string label(lib::window_label(window));
  if (find(label) != nullptr) return;
  const WindowLook& look = look_of(window);
  PageWindow& page = open_page_window(label, look.route, title);
  GtkWindow* gtk_window = GTK_WINDOW(page.window);
  gtk_window_set_default_size(gtk_window, look.width, look.height);
  if (window == lib::Window::kPopup) {
    gtk_window_set_decorated(gtk_window, FALSE);
    gtk_window_set_keep_below(gtk_window, FALSE);
    gtk_window_set_keep_above(gtk_window, TRUE);
    gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
  } else {
    GdkGeometry limits{};
    limits.min_width = 700;
    limits.min_height = 500;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
}

void Desktop::show_window(lib::Window window) {
  PageWindow* page = find(lib::window_label(window));
  if (page == nullptr) return;
  if (!page->drawn) {
    page->show_when_drawn = true;
    return;
  }
  gtk_widget_show(page->window);
}

void Desktop::focus_window(lib::Window window) {
  PageWindow* page = find(lib::window_label(window));
  if (page == nullptr) return;
  if (!page->drawn) {
    page->focus_when_drawn = true;
    return;
  }
  gtk_window_present(GTK_WINDOW(page->window));
  gtk_widget_grab_focus(GTK_WIDGET(page->view));
}

void Desktop::hide_window(lib::Window window) {
  PageWindow* page = find(lib::window_label(window));
  if (page == nullptr) return;
  page->show_when_drawn = page->focus_when_drawn = false;
  gtk_widget_hide(page->window);
}

void Desktop::close_window(lib::Window window) {
  if (PageWindow* page = find(lib::window_label(window))) gtk_widget_destroy(page->window);
}

void Desktop::place_window_near(lib::Window window, std::optional<lib::ScreenPoint> point) {
  PageWindow* page = find(lib::window_label(window));
  if (page == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(page->window);
  if (!point) {
    lib::ScreenPoint pointer;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &pointer.x, &pointer.y);
    point = pointer;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, point->x, point->y);
  GdkRectangle bounds;
  GdkRectangle work_area;
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work_area);
  // Before it is first shown, the size is the one the window will ask for.
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(page->window), &width, &height);
  const auto rect = [](const GdkRectangle& r) { return ScreenRect{r.x, r.y, r.width, r.height}; };
  const lib::ScreenPoint origin =
      place_next_to(*point, width, height, rect(bounds), rect(work_area));
  gtk_window_move(GTK_WINDOW(page->window), origin.x, origin.y);
}

common::Status Desktop::create_tray(lib::TrayIcon icon) {
  if (tray_) return common::fail("The tray exists already");
  TARNU_ASSIGN_OR_RETURN(
      tray_, StatusNotifierItem::create(std::move(icon), context_.executable_name,
                                        context_.product_name, context_.default_window_icon_sizes));
  return {};
}

void Desktop::set_tray_tooltip(std::string text) {
  if (tray_) tray_->set_tooltip(std::move(text));
}

void Desktop::relabel_tray_menu(const std::vector<lib::TrayMenuEntry>& menu) {
  if (tray_) tray_->relabel(menu);
}

void Desktop::emit(const std::string& event, const std::string& payload_json) {
  for (auto& page : windows_) {
    for (const auto& [id, name] : page->listeners) {
      if (name != event) continue;
      send_event(*page, event, payload_json);
      break;
    }
  }
}

void Desktop::on_destroy(GtkWidget* window, gpointer desktop) {
  static_cast<Desktop*>(desktop)->forget(window);
}

void Desktop::forget(GtkWidget* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->window != window) continue;
    if (const auto closed = window_of_label((*it)->label)) app_->window_destroyed(*closed);
    if (hooks_.window_closed) hooks_.window_closed((*it)->label);
    PageWindow* gone = it->get();
    std::erase_if(waiting_loads_, [gone](const auto& entry) { return entry.first == gone; });
    windows_.erase(it);
    if (first_loading_ == gone) {
      first_loading_ = nullptr;
      load_next_waiting();
    }
    return;
  }
}

void Desktop::end_program(int code) {
  // A normal end leaves no finished action marked in flight for the next start to settle.
  if (auto forgotten = db::forget_ended_actions(); !forgotten) {
    std::fprintf(stderr, "[store] %s\n", forgotten.error().c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The watcher's, the scheduler's and the pool's threads are never joined: they may be
  // in the middle of a file, and the process ending is what stops them.
  ::_exit(code);
}

}  // namespace shell
