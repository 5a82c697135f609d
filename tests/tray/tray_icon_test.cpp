/*
 * Drives the tray icon that setup_tray builds, against a headless app that records what is asked
 * of it. Each test makes the icon in a language, then compares its menu or calls its handlers
 * directly, as a desktop would on a click. The effects are read back from the app's windows,
 * events, exit code and call records, and from the review request held in the shared state. The
 * last test goes through the settings command instead and looks at the menu the app then holds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "support/store_fixture.h"
#include "tray/tray.h"

namespace tray {
namespace {

using Event = lib::TrayIconEvent;

class TrayIcon : public testing_support::StoreTest {
 protected:
  // The icon as the program made it, in `language`.
  lib::TrayIcon make(const std::string& language) {
    // The handlers of the returned icon act on this fixture's app and state, so a test sees their
    // effects in these two members.
    EXPECT_TRUE(setup_tray(app_, state_, language).has_value());
    auto icon = app_.tray();
    EXPECT_TRUE(icon.has_value());
    // EXPECT does not stop the function, so an icon that is absent must not be dereferenced; an
    // empty one lets the test go on and fail on its comparisons.
    return icon ? *icon : lib::TrayIcon{};
  }

  lib::HeadlessApp app_;
  lib::AppState state_;
};

TEST_F(TrayIcon, MenuHasItsItemsInOrderInTheGivenLanguage) {
  struct Case {
    std::string language;
    std::vector<lib::TrayMenuEntry> menu;
  };
  // The empty entry between settings and quit is part of the expected order. "de-DE" has no match
  // of its own and gets the English labels.
  const Case cases[] = {
      {"en", {{"clean", "Organize Now"}, {"settings", "Settings"}, {}, {"quit", "Quit"}}},
      {"de",
       {{"clean", "Jetzt organisieren"}, {"settings", "Einstellungen"}, {}, {"quit", "Beenden"}}},
      {"de-DE", {{"clean", "Organize Now"}, {"settings", "Settings"}, {}, {"quit", "Quit"}}},
  };
  // The tray is set up again on the same app for each case, so the later languages also show that
  // a new setup replaces the earlier menu.
  for (const auto& c : cases) {
    const lib::TrayIcon icon = make(c.language);
    EXPECT_EQ(icon.id, "tray");
    EXPECT_EQ(icon.tooltip, "Tarnu") << c.language;
    EXPECT_EQ(icon.menu, c.menu) << c.language;
    EXPECT_FALSE(icon.menu_on_left_click);
  }
}

TEST_F(TrayIcon, MenuItemsQuitReviewAndShowTheSettings) {
  const lib::TrayIcon icon = make("en");

  // Neither id may have an effect: the second differs from the real one only in its capital
  // letter.
  icon.on_menu_event("unknown");
  icon.on_menu_event("Quit");  // ids compare exactly
  EXPECT_FALSE(app_.exit_code().has_value());
  EXPECT_FALSE(app_.window(lib::Window::kSettings).exists);

  icon.on_menu_event("settings");
  EXPECT_TRUE(app_.window(lib::Window::kSettings).visible);
  EXPECT_EQ(app_.window(lib::Window::kSettings).title, "Tarnu Settings");
  // Opening the settings must not leave a review request behind; this also establishes that the
  // one taken below comes from the "clean" item.
  EXPECT_FALSE(state_.take_review_request().has_value());

  // Organize Now with nothing waiting still asks for the review of every waiting file.
  icon.on_menu_event("clean");
  // An empty list is a request for every file and differs from no request at all, which would be
  // nullopt.
  EXPECT_EQ(state_.take_review_request(), std::vector<std::string>());
  ASSERT_FALSE(app_.events().empty());
  EXPECT_EQ(app_.events().back().name, "open-review");

  // Quit comes last, after the earlier check that no exit code was set by the unknown ids.
  icon.on_menu_event("quit");
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(TrayIcon, OnlyAReleasedLeftClickOpensThePopup) {
  const lib::TrayIcon icon = make("en");
  // Each entry differs from the accepted event in just one respect: the button state, the button
  // or the kind.
  const Event ignored[] = {
      {Event::Kind::kClick, Event::Button::kLeft, Event::ButtonState::kDown},
      {Event::Kind::kClick, Event::Button::kRight, Event::ButtonState::kUp},
      {Event::Kind::kClick, Event::Button::kMiddle, Event::ButtonState::kUp},
      {Event::Kind::kDoubleClick, Event::Button::kLeft, Event::ButtonState::kUp},
      {Event::Kind::kEnter, Event::Button::kLeft, Event::ButtonState::kUp},
      {Event::Kind::kMove, Event::Button::kLeft, Event::ButtonState::kUp},
      {Event::Kind::kLeave, Event::Button::kLeft, Event::ButtonState::kUp},
  };
  for (const auto& event : ignored) icon.on_click(event);
  EXPECT_FALSE(app_.window(lib::Window::kPopup).exists);

  icon.on_click({Event::Kind::kClick, Event::Button::kLeft, Event::ButtonState::kUp});
  // The second click must reuse the window of the first, hence the creation count of one below.
  icon.on_click({Event::Kind::kClick, Event::Button::kLeft, Event::ButtonState::kUp});
  const auto popup = app_.window(lib::Window::kPopup);
  EXPECT_TRUE(popup.visible);
  EXPECT_TRUE(popup.focused);
  EXPECT_EQ(popup.times_created, 1);
}

// The popup is put where the click was, or by the pointer when the desktop does not say,
// after it exists and before it shows.
TEST_F(TrayIcon, ALeftClickPlacesThePopupByWhereItWasBeforeShowingIt) {
  const lib::TrayIcon icon = make("en");
  icon.on_click({Event::Kind::kClick, Event::Button::kLeft, Event::ButtonState::kUp,
                 lib::ScreenPoint{1200, 790}});
  // This click carries no point, which the record shows as a null point.
  icon.on_click({Event::Kind::kClick, Event::Button::kLeft, Event::ButtonState::kUp});
  std::vector<common::Json> calls;
  for (const auto& record : app_.records()) {
    const std::string call = record["call"];
    if (call == "create_tray") continue;
    // Placement records are kept whole so that their points can be compared; other calls are
    // reduced to their names, as only their order matters. The tray's own creation is left out
    // because make caused it, not a click.
    calls.push_back(call == "place_window_near" ? record : common::Json(call));
  }
  const common::Json placed_at = {
      {"call", "place_window_near"}, {"window", "popup"}, {"point", {1200, 790}}};
  const common::Json placed_by_pointer = {
      {"call", "place_window_near"}, {"window", "popup"}, {"point", nullptr}};
  // The second click has no create_window, since the popup exists by then, but it is placed, shown
  // and focused again.
  EXPECT_EQ(calls,
            (std::vector<common::Json>{"create_window", placed_at, "show_window", "focus_window",
                                       placed_by_pointer, "show_window", "focus_window"}));
}

// A language chosen in the settings reaches the menu at once, not at the next start.
TEST_F(TrayIcon, StoredSettingsRelabelTheMenuInTheirLanguage) {
  make("en");
  // The command takes a whole settings object, so the stored one is read and only its language
  // changed.
  auto settings = db::get_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  settings->language = "de";
  ASSERT_TRUE(commands::update_settings_cmd(app_, *settings).has_value());
  ASSERT_TRUE(app_.tray().has_value());
  // The menu is read from the app again, because the icon that make returned is a copy from before
  // the change.
  EXPECT_EQ(app_.tray()->menu, (std::vector<lib::TrayMenuEntry>{{"clean", "Jetzt organisieren"},
                                                                {"settings", "Einstellungen"},
                                                                {},
                                                                {"quit", "Beenden"}}));
}

}  // namespace
}  // namespace tray
