/*
 * Checks, on a headless app that records its windows and opened paths, that the popup is created
 * once and then only shown or hidden, and that a folder path reaches the opener unchanged.
 */
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/headless_app.h"
#include "support/store_fixture.h"

namespace commands {
namespace {

using WindowCommands = testing_support::StoreTest;

TEST_F(WindowCommands, PopupIsCreatedOnceAndOnlyHidden) {
  lib::HeadlessApp app;
  close_popup(app);  // before it ever existed: nothing
  EXPECT_FALSE(app.window(lib::Window::kPopup).exists);
  show_popup_cmd(app);
  show_popup_cmd(app);
  const auto popup = app.window(lib::Window::kPopup);
  EXPECT_EQ(popup.times_created, 1);
  EXPECT_TRUE(popup.visible);
  EXPECT_EQ(popup.title, "Tarnu");
  exec_sql("UPDATE settings SET language='de'");
  show_popup_cmd(app);  // an existing window keeps its title
  EXPECT_EQ(app.window(lib::Window::kPopup).title, "Tarnu");
  close_popup(app);
  EXPECT_TRUE(app.window(lib::Window::kPopup).exists);
  EXPECT_FALSE(app.window(lib::Window::kPopup).visible);
  // The settings window was not shown in this test, and closing it must not create it.
  close_settings(app);
  EXPECT_FALSE(app.window(lib::Window::kSettings).exists);
}

TEST(OpenFolder, HandsThePathToTheDesktopOpenerOfTheHandle) {
  lib::HeadlessApp app;
  // The empty path is refused before it reaches the opener, so the list below holds just the
  // second path.
  EXPECT_EQ(open_folder_cmd(app, "").error(), "Path is empty");
  ASSERT_TRUE(open_folder_cmd(app, "/srv/a folder").has_value());
  EXPECT_EQ(app.opened_paths(), std::vector<std::string>{"/srv/a folder"});
}

}  // namespace
}  // namespace commands
