// The popup and settings windows: shown and focused, created first when needed.
#include <functional>

#include "i18n/i18n.h"
#include "tray/tray.h"

namespace tray {
namespace {

// `place` runs after the window exists and before it shows, so it appears where it is put.
void show_window(lib::AppHandle& app, lib::Window window, std::string_view title_key,
                 const std::function<void()>& place = nullptr) {
  if (!app.window_exists(window)) {
    const i18n::TrayI18n texts(tray_lang(app));
    app.create_window(window, std::string(texts.get(title_key)));
  }
  if (place) place();
  app.show_window(window);
  app.focus_window(window);
}

}  // namespace

void show_popup_window(lib::AppHandle& app) {
  show_window(app, lib::Window::kPopup, "popup_title");
}

void show_popup_window_near(lib::AppHandle& app, std::optional<lib::ScreenPoint> point) {
  show_window(app, lib::Window::kPopup, "popup_title",
              [&] { app.place_window_near(lib::Window::kPopup, point); });
}

void show_settings_window(lib::AppHandle& app) {
  show_window(app, lib::Window::kSettings, "settings_title");
}

}  // namespace tray
