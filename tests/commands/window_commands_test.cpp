#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace commands {
namespace {

using testing_support::TempDir;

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
  close_settings(app);
  EXPECT_FALSE(app.window(lib::Window::kSettings).exists);
}

TEST(OpenFolder, StartsTheOpenerWithThePathAsItsOneArgument) {
  TempDir dir;
  const auto marker = dir / "arguments";
  // A stand-in opener that writes down the arguments it was given, one per line.
  testing_support::write_file(dir / "bin/xdg-open",
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                  marker.string() + ".tmp && /bin/mv " + marker.string() + ".tmp " +
                                  marker.string() + "\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  setenv("PATH", (dir / "bin").c_str(), 1);

  EXPECT_EQ(open_folder_cmd("").error(), "Path is empty");
  const std::string path = "/no/such folder; $(touch /tmp/x) 'q'";
  ASSERT_TRUE(open_folder_cmd(path).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing_support::read_file(marker), path + "\n");

  setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_EQ(open_folder_cmd("/tmp").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace commands
