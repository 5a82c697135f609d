// The popup and settings windows: shown and focused, created first when needed.
#include "i18n/i18n.h"
#include "tray/tray.h"

namespace tray {
namespace {

void show_window(lib::AppHandle& app, lib::Window window, std::string_view title_key) {
  if (!app.window_exists(window)) {
    const i18n::TrayI18n texts(tray_lang(app));
    app.create_window(window, std::string(texts.get(title_key)));
  }
  app.show_window(window);
  app.focus_window(window);
}

}  // namespace

void show_popup_window(lib::AppHandle& app) {
  show_window(app, lib::Window::kPopup, "popup_title");
}

void show_settings_window(lib::AppHandle& app) {
  show_window(app, lib::Window::kSettings, "settings_title");
}

}  // namespace tray
