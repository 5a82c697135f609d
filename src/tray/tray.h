// The tray's texts and windows: the tray icon with its menu, what a click and the menu's
// items do, the language of the native texts, the tooltip that counts the files waiting
// for the user, and the two windows that show the page. The tray icon and its menu are
// drawn by the shell; this module reaches them only through the application handle and
// includes no toolkit.
//
// setup_tray runs once, on the main thread, and the handlers run there too (the shell
// calls them). The other functions may be called from any thread (the main thread and
// the watcher's event threads do). Nothing here takes a lock of its own beyond the
// store connection inside db::get_settings and the review request's leaf lock, so a
// caller may hold the watcher or the operation lock, never the store connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.h"

namespace lib {
struct AppState;
}

namespace tray {

// Creates the tray icon "tray", once, at start-up: the tooltip "Tarnu" and the menu
// "clean", "settings", a separator and "quit" in `language`. A left click opens the popup
// next to the icon; the menu opens only by the menu's own gesture. `app` and `state` must
// outlive the icon, which lives as long as the process. Fails when the icon cannot be
// created.
[[nodiscard]] common::Status setup_tray(lib::AppHandle& app, lib::AppState& state,
                                        std::string_view language);

// Gives the tray menu's items their texts in the language of tray_lang, after a change
// of the stored settings. Before the tray icon exists this has no effect.
void relabel_tray_menu(lib::AppHandle& app);

// What the menu's items do, by item id: "quit" ends the program with status 0, "clean"
// opens the review of every waiting file, "settings" shows the settings window; any
// other id does nothing.
void handle_tray_menu_event(lib::AppHandle& app, lib::AppState& state, std::string_view item_id);

// A left button released on the icon shows the popup next to where the icon was clicked
// (show_popup_window_near); every other event does nothing.
void handle_tray_click(lib::AppHandle& app, const lib::TrayIconEvent& event);

// The language code for native texts: the stored AppSettings.language, or "en" when the
// settings cannot be read. The store is read at every call, so a change of language
// shows at the next use.
[[nodiscard]] std::string tray_lang(const lib::AppHandle& app);

// Sets the tray tooltip for a number of waiting files: "Tarnu" for none, then the
// one-file and many-files texts of the current language with the count filled in.
// Before the tray icon exists (lib::AppHandle::tray_exists) this does nothing, not even
// read the language.
void update_tray_tooltip(lib::AppHandle& app, uint64_t waiting);

// Shows and focuses the window, creating it first (titled in the current language) when
// it does not exist. Failures are ignored.
void show_popup_window(lib::AppHandle& app);
void show_settings_window(lib::AppHandle& app);
// The same for the popup, placed next to `point` (the pointer when there is none) before
// it shows; see AppHandle::place_window_near.
void show_popup_window_near(lib::AppHandle& app, std::optional<lib::ScreenPoint> point);

}  // namespace tray
