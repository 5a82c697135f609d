// The tray's texts and windows: the language of the native texts, the tooltip that
// counts the files waiting for the user, the two windows that show the page, and what
// the tray menu's items do. The tray icon and its menu are drawn by the shell; this
// module reaches them only through the application handle and includes no toolkit.
//
// Any thread may call these functions (the main thread and the watcher's event threads
// do). They take no lock of their own beyond the store connection inside
// db::get_settings, so a caller may hold the watcher or the operation lock, never the
// store connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/app_handle.h"

namespace tray {

// Creates the tray icon with its menu in the language, once, at start-up. For now this is
// a stand-in: the texts are built and it succeeds, but no icon appears yet.
[[nodiscard]] common::Status setup_tray(lib::AppHandle& app, std::string_view language);

// The language code for native texts: the stored AppSettings.language, or "en" when the
// settings cannot be read. The store is read at every call, so a change of language
// shows at the next use.
[[nodiscard]] std::string tray_lang(const lib::AppHandle& app);

// Sets the tray tooltip for a number of waiting files: "Tarnu" for none, then the
// one-file and many-files texts of the current language with the count filled in.
// Before the tray icon exists this has no effect.
void update_tray_tooltip(lib::AppHandle& app, uint64_t waiting);

// Shows and focuses the window, creating it first (titled in the current language) when
// it does not exist. Failures are ignored.
void show_popup_window(lib::AppHandle& app);
void show_settings_window(lib::AppHandle& app);

}  // namespace tray
