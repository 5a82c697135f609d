// Commands that reach the desktop: the two windows, notifications, the login item and
// the desktop opener.
#include <cstdio>

#include "commands/commands.h"
#include "tray/tray.h"

namespace commands {

void close_popup(lib::AppHandle& app) {
  // Hidden, not closed: the popup's page keeps running and shows again at once.
  if (app.window_exists(lib::Window::kPopup)) app.hide_window(lib::Window::kPopup);
}

void close_settings(lib::AppHandle& app) {
  if (app.window_exists(lib::Window::kSettings)) app.close_window(lib::Window::kSettings);
}

void show_popup_cmd(lib::AppHandle& app) {
  tray::show_popup_window(app);
}

void show_notification(lib::AppHandle& app, const std::string& title, const std::string& body) {
  app.notify({title, body, common::Json::object()});
}

common::Status enable_autostart_cmd(lib::AppHandle& app) {
  return app.enable_login_item();
}
common::Status disable_autostart_cmd(lib::AppHandle& app) {
  return app.disable_login_item();
}
common::Result<bool> is_autostart_enabled_cmd(lib::AppHandle& app) {
  return app.login_item_enabled();
}

common::Status open_folder_cmd(lib::AppHandle& app, const std::string& path) {
  if (path.empty()) return common::fail("Path is empty");
  std::fprintf(stderr, "[open_folder_cmd] opening: %s\n", path.c_str());
  return app.open_path(path);
}

}  // namespace commands
