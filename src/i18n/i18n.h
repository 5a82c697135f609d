// The native texts: the few texts the program shows outside the page (tray menu, tray
// tooltip, window titles, the notification after an automatic batch, the title of the
// folder chooser), in eleven languages.
//
// A TrayI18n is a small table of fixed texts, built anew for every use so that a change
// of language shows at the next use. Building and reading one takes no lock and keeps no
// state; any thread may do it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace i18n {

// Texts may hold the placeholder "{}", which the caller replaces with a number; the
// table never formats anything itself.
struct TrayI18n {
  // The texts for a language code compared exactly: "pl", "it", "de", "fr", "ru", "ja",
  // "vi", "es", "uk" and "zh-CN" select their own texts; any other code (other letter
  // case, another region such as "de-DE", a bare "zh", the empty text) selects English.
  explicit TrayI18n(std::string_view language);

  // The text for a key, or the key itself when the table has none. The result views the
  // program's fixed texts or the caller's key, so it lives as long as `key` does.
  [[nodiscard]] std::string_view get(std::string_view key) const;

  // The ten keys: "quit", "settings", "clean_now", "tooltip", "tooltip_one_pending",
  // "tooltip_many_pending", "popup_title", "settings_title", "organized", "choose_folder".
  std::unordered_map<std::string_view, std::string_view> translations;
};

// The text with every "{}" replaced by `value`.
[[nodiscard]] std::string fill_placeholder(std::string_view text, std::string_view value);

}  // namespace i18n
