// The language of the native texts and the tray tooltip with its count of waiting files.
#include <fmt/format.h>

#include "db/db.h"
#include "i18n/i18n.h"
#include "tray/tray.h"

namespace tray {

// Every application shares the one store of the process, so the handle does not take
// part in reading the language.
std::string tray_lang(const lib::AppHandle& /*app*/) {
  auto settings = db::get_settings();
  return settings ? std::move(settings->language) : std::string("en");
}

void update_tray_tooltip(lib::AppHandle& app, uint64_t waiting) {
  // Without the icon nobody reads the tooltip: the settings are not read for it.
  if (!app.tray_exists()) return;
  const i18n::TrayI18n texts(tray_lang(app));
  std::string text;
  if (waiting == 0) {
    text = texts.get("tooltip");
  } else if (waiting == 1) {
    text = i18n::fill_placeholder(texts.get("tooltip_one_pending"), "1");
  } else {
    text = i18n::fill_placeholder(texts.get("tooltip_many_pending"), fmt::format("{}", waiting));
  }
  app.set_tray_tooltip(std::move(text));
}

}  // namespace tray
