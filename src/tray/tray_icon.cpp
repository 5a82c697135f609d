// The tray icon and its menu. A stand-in until the icon exists: start-up needs the step,
// and it must succeed.
#include "i18n/i18n.h"
#include "tray/tray.h"

namespace tray {

common::Status setup_tray(lib::AppHandle& /*app*/, std::string_view language) {
  const i18n::TrayI18n texts(language);
  (void)texts;
  return {};
}

}  // namespace tray
