// The tray icon, its menu, and what the menu and a click on the icon do.
#include "commands/commands.h"
#include "i18n/i18n.h"
#include "tray/tray.h"

namespace tray {
namespace {

// Builds the menu for both setup_tray and relabel_tray_menu, so a change of language swaps the
// texts while the ids stay those handle_tray_menu_event compares. Id and text key can differ:
// "clean" shows the text under "clean_now". The default-constructed entry is the separator.
std::vector<lib::TrayMenuEntry> menu_in(const i18n::TrayI18n& texts) {
  const auto item = [&](const char* id, std::string_view key) {
    return lib::TrayMenuEntry{id, std::string(texts.get(key))};
  };
  return {item("clean", "clean_now"), item("settings", "settings"), lib::TrayMenuEntry{},
          item("quit", "quit")};
}

}  // namespace

common::Status setup_tray(lib::AppHandle& app, lib::AppState& state, std::string_view language) {
  const i18n::TrayI18n texts(language);
  lib::TrayIcon icon;
  icon.id = "tray";
  icon.tooltip = texts.get("tooltip");
  icon.menu = menu_in(texts);
  // Leaves the left click to on_click; otherwise one click would open the menu as well as the
  // popup.
  icon.menu_on_left_click = false;
  icon.on_menu_event = [&app, &state](std::string_view item_id) {
    handle_tray_menu_event(app, state, item_id);
  };
  icon.on_click = [&app](const lib::TrayIconEvent& event) { handle_tray_click(app, event); };
  return app.create_tray(std::move(icon));
}

void relabel_tray_menu(lib::AppHandle& app) {
  app.relabel_tray_menu(menu_in(i18n::TrayI18n(tray_lang(app))));
}

void handle_tray_menu_event(lib::AppHandle& app, lib::AppState& state, std::string_view item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "clean") {
    commands::show_review_cmd(app, {}, state);
  } else if (item_id == "settings") {
    show_settings_window(app);
  }
}

void handle_tray_click(lib::AppHandle& app, const lib::TrayIconEvent& event) {
  using Event = lib::TrayIconEvent;
  // Only the release counts: acting on the press too would show and place the popup twice for one
  // click.
  if (event.kind == Event::Kind::kClick && event.button == Event::Button::kLeft &&
      event.state == Event::ButtonState::kUp) {
    show_popup_window_near(app, event.position);
  }
}

}  // namespace tray
