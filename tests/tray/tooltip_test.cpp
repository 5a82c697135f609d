/*
 * Checks the text that update_tray_tooltip puts on the tray icon for a number of waiting files.
 * Each test writes a language straight into the settings table, calls the update on a headless app
 * and reads the tooltip back from that app. The fixture gives its app a tray first, because
 * without one the update does nothing.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lib/headless_app.h"
#include "support/store_fixture.h"
#include "tray/tray.h"

namespace tray {
namespace {

class Tooltip : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A bare icon is enough here; setup_tray, with its menu and handlers, is not involved.
    lib::TrayIcon icon;
    icon.id = "tray";
    ASSERT_TRUE(app_.create_tray(std::move(icon)).has_value());
  }
  void set_language(const std::string& code) {
    exec_sql("UPDATE settings SET language = '" + code + "'");
  }

  lib::HeadlessApp app_;
};

TEST_F(Tooltip, CountsWaitingFilesInTheStoredLanguage) {
  struct Case {
    std::string language;
    uint64_t waiting;
    std::string tooltip;
  };
  // Zero files leave the bare name, the largest count must not turn negative, and "de-DE" is not
  // shortened to "de" but falls back to English.
  const Case cases[] = {
      {"en", 0, "Tarnu"},
      {"en", 1, "Tarnu \u2013 1 file waiting"},
      {"en", 12, "Tarnu \u2013 12 files waiting"},
      {"en", std::numeric_limits<uint64_t>::max(),
       "Tarnu \u2013 18446744073709551615 files waiting"},
      {"de", 0, "Tarnu"},
      {"de", 2, "Tarnu \u2013 2 Dateien wartend"},
      {"uk", 1, "Tarnu \u2014 очікує 1 файл"},
      {"uk", 3, "Tarnu \u2014 очікує файлів: 3"},
      {"ja", 1, "Tarnu \u2013 1 個のファイルが待機中"},
      {"ja", 40, "Tarnu \u2013 40 個のファイルが待機中"},
      {"de-DE", 2, "Tarnu \u2013 2 files waiting"},
  };
  for (const auto& c : cases) {
    set_language(c.language);
    update_tray_tooltip(app_, c.waiting);
    EXPECT_EQ(app_.tray_tooltip(), c.tooltip) << c.language << " " << c.waiting;
  }
}

TEST_F(Tooltip, LanguageIsReadAtEveryCall) {
  set_language("fr");
  EXPECT_EQ(tray_lang(app_), "fr");
  update_tray_tooltip(app_, 2);
  EXPECT_EQ(app_.tray_tooltip(), "Tarnu \u2013 2 fichiers en attente");

  set_language("pl");
  EXPECT_EQ(tray_lang(app_), "pl");
  update_tray_tooltip(app_, 2);
  EXPECT_EQ(app_.tray_tooltip(), "Tarnu \u2013 2 pliki czekają");
}

TEST_F(Tooltip, NothingIsBuiltWithoutATray) {
  // A second app is used because the fixture's own already has a tray.
  lib::HeadlessApp headless;
  update_tray_tooltip(headless, 3);
  EXPECT_EQ(headless.tray_tooltip(), std::nullopt);
  EXPECT_TRUE(headless.records().empty());
}

TEST_F(Tooltip, UnreadableSettingsGiveEnglish) {
  set_language("de");
  // German is stored before the table goes, so an English answer shows that no earlier language
  // was kept.
  exec_sql("DROP TABLE settings");
  EXPECT_EQ(tray_lang(app_), "en");
  update_tray_tooltip(app_, 5);
  EXPECT_EQ(app_.tray_tooltip(), "Tarnu \u2013 5 files waiting");
}

}  // namespace
}  // namespace tray
