/*
 * Drives on_second_instance and handle_folder_args and checks what they leave behind: a pending
 * folder in an AppState and window, event and opening requests in a HeadlessApp. A launch with a
 * usable --add-folder stores the folder, brings up the settings window and emits an event without
 * payload; the folder itself is then fetched with take_add_folder_request. A launch without one
 * only raises a window that already exists. Each test gets its own temporary folder holding a
 * directory "Inbox" and a plain file "note.txt", the two kinds of existing path the flag has to
 * tell apart.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/integration.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "support/store_fixture.h"
#include "watcher/watcher.h"

namespace integration {
namespace {

using lib::Window;
using testing_support::TempDir;

class FolderHandover : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directory(folder_.path() / "Inbox");
    // An empty regular file: it exists, so a case that names it fails only because it is not a
    // directory.
    testing_support::write_file(folder_.path() / "note.txt", "");
  }

  std::string inbox() const { return (folder_.path() / "Inbox").string(); }

  // Which windows were shown and focused, and which events and openings happened.
  std::vector<std::string> desktop_requests() const {
    // Flattens the app's records into short strings in the order they were made. Records that are
    // neither an emit, an open_path nor about a window, such as a tray tooltip, are left out, so
    // an expected list need not mention them.
    std::vector<std::string> requests;
    for (const auto& record : app_.records()) {
      const std::string call = record["call"];
      if (call == "emit") {
        requests.push_back("emit " + record["event"].get<std::string>());
      } else if (call == "open_path") {
        requests.push_back("open " + record["path"].get<std::string>());
      } else if (record.contains("window")) {
        requests.push_back(call + " " + record["window"].get<std::string>());
      }
    }
    return requests;
  }

  lib::HeadlessApp app_;
  lib::AppState state_;
  TempDir folder_;
};

TEST_F(FolderHandover, ALaterLaunchWithoutARequestShowsThePopupOrElseTheSettings) {
  // Both windows exist but are still hidden, so whichever becomes visible was shown by the launch.
  app_.create_window(Window::kSettings, "Settings");
  app_.create_window(Window::kPopup, "Popup");
  on_second_instance(app_, state_, {"tarnu"}, "/");
  EXPECT_TRUE(app_.window(Window::kPopup).visible);
  EXPECT_TRUE(app_.window(Window::kPopup).focused);
  EXPECT_FALSE(app_.window(Window::kSettings).visible);

  // Closing, unlike hiding, ends the window's existence. With no popup left, the same launch falls
  // through to the settings window.
  app_.close_window(Window::kPopup);
  on_second_instance(app_, state_, {"tarnu"}, "/");
  EXPECT_TRUE(app_.window(Window::kSettings).visible);
  EXPECT_TRUE(app_.window(Window::kSettings).focused);
  EXPECT_TRUE(app_.opened_paths().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(FolderHandover, ALaterLaunchWithNoWindowShowsNone) {
  on_second_instance(app_, state_, {"tarnu"}, "/");
  EXPECT_FALSE(app_.window(Window::kPopup).exists);
  EXPECT_FALSE(app_.window(Window::kSettings).exists);
  // The record list is empty, so the launch did not even try to create or show a window.
  EXPECT_TRUE(app_.records().empty());
}

TEST_F(FolderHandover, AnAddFolderRequestGoesToTheSettingsWindowAndOpensNothing) {
  app_.create_window(Window::kPopup, "Popup");
  on_second_instance(app_, state_, {"tarnu", "--add-folder", inbox()}, "/");
  EXPECT_EQ(state_.take_add_folder_request(), inbox());
  // The first entry comes from the test's own create_window above. The others show the order: the
  // settings window is created, shown and focused before the event goes out. No "open" entry
  // appears, so the folder is not opened.
  EXPECT_EQ(desktop_requests(),
            (std::vector<std::string>{"create_window popup", "create_window settings",
                                      "show_window settings", "focus_window settings",
                                      "emit add-folder-request"}));
  // The event only signals that a request waits; the path travels through the state, which the
  // page asks for.
  EXPECT_EQ(app_.events()[0].payload, nullptr);
}

TEST_F(FolderHandover, OnlyTheFirstFlagWithAnExistingDirectoryAfterItCounts) {
  struct Case {
    std::vector<std::string> args;
    // Empty when the arguments must leave no request behind.
    std::optional<std::string> stored;
  };
  const auto note = (folder_.path() / "note.txt").string();
  // In the last row the length 19 counts the NUL and the 18 characters after it. Without it the
  // string would be built up to the NUL only, the argument would be the plain Inbox path, and the
  // row would test an accepted folder instead.
  const std::vector<Case> cases = {
      {{"tarnu"}, std::nullopt},
      {{"tarnu", "--add-folder"}, std::nullopt},
      {{"tarnu", "--add-folder", note}, std::nullopt},
      {{"tarnu", "--add-folder", inbox() + "/missing"}, std::nullopt},
      {{"tarnu", "--add-folder=" + inbox()}, std::nullopt},
      {{"tarnu", "--ADD-FOLDER", inbox()}, std::nullopt},
      {{"tarnu", "--autostart", "--add-folder", inbox()}, inbox()},
      // A later flag is never looked at, even when the first one is of no use.
      {{"tarnu", "--add-folder", note, "--add-folder", inbox()}, std::nullopt},
      {{"tarnu", "--add-folder", inbox(), "--add-folder", folder_.path().string()}, inbox()},
      // Used as given, not made canonical, but without trailing separators: the form in
      // which folders are stored and compared.
      {{"tarnu", "--add-folder", inbox() + "/../Inbox/"}, inbox() + "/../Inbox"},
      {{"tarnu", "--add-folder", inbox() + "//"}, inbox()},
      // The system would look only at the part before the NUL byte, an existing folder.
      {{"tarnu", "--add-folder", inbox() + std::string("\0/../../etc<script>", 19)}, std::nullopt},
  };
  for (const auto& [args, stored] : cases) {
    // A new app for each case makes the event count and window state start from nothing. state_ is
    // shared by all cases, so the take below also clears the way for the next one.
    lib::HeadlessApp app;
    EXPECT_EQ(handle_folder_args(app, state_, args), stored.has_value()) << args.back();
    EXPECT_EQ(state_.take_add_folder_request(), stored) << args.back();
    EXPECT_EQ(app.events().size(), stored ? 1u : 0u) << args.back();
    EXPECT_EQ(app.window(Window::kSettings).visible, stored.has_value()) << args.back();
  }
}

TEST_F(FolderHandover, AFlagOfNoUseMakesAPlainLaterLaunch) {
  app_.create_window(Window::kPopup, "Popup");
  // The rejected folder does not swallow the launch: it ends as if no flag had been given, raising
  // the popup and creating no settings window.
  on_second_instance(app_, state_, {"tarnu", "--add-folder", inbox() + "/missing"}, "/");
  EXPECT_TRUE(app_.window(Window::kPopup).visible);
  EXPECT_FALSE(app_.window(Window::kSettings).exists);
  EXPECT_EQ(state_.take_add_folder_request(), std::nullopt);
}

TEST_F(FolderHandover, ARelativeFolderOfALaterLaunchIsTakenFromItsWorkingDirectory) {
  // The running instance works elsewhere, where no "Inbox" exists.
  TempDir elsewhere;
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. The checks in between are EXPECTs, which do not leave the test early.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  // "Inbox" is joined to the directory passed as the last argument, giving an absolute path that
  // no longer depends on where the running instance works.
  on_second_instance(app_, state_, {"tarnu", "--add-folder", "Inbox"}, folder_.path().string());
  EXPECT_EQ(state_.take_add_folder_request(), (folder_.path() / "Inbox").string());
  // At start-up a relative folder is the process's own.
  EXPECT_FALSE(handle_folder_args(app_, state_, {"tarnu", "--add-folder", "Inbox"}));
  // The same arguments now succeed, since "Inbox" exists here. The stored value stays the relative
  // "Inbox", as handle_folder_args takes the folder as given.
  std::filesystem::current_path(folder_.path());
  EXPECT_TRUE(handle_folder_args(app_, state_, {"tarnu", "--add-folder", "Inbox"}));
  EXPECT_EQ(state_.take_add_folder_request(), "Inbox");
  std::filesystem::current_path(saved);
}

TEST_F(FolderHandover, AWorkingDirectoryWithANulByteNamesNoFolder) {
  // The length 5 keeps the NUL and "/tmp" in the string. Cut at the NUL, the directory would be
  // the real test folder and its Inbox would be found.
  on_second_instance(app_, state_, {"tarnu", "--add-folder", "Inbox"},
                     folder_.path().string() + std::string("\0/tmp", 5));
  EXPECT_EQ(state_.take_add_folder_request(), std::nullopt);
  EXPECT_FALSE(app_.window(Window::kSettings).exists);
}

TEST_F(FolderHandover, AFolderNameThatIsNotUtf8IsFoundByItsBytesAndStoredAsText) {
  // The single byte E9 is not valid UTF-8, though a Linux file name may hold it.
  const auto odd = folder_.path() / "caf\xe9";
  std::filesystem::create_directory(odd);
  on_second_instance(app_, state_, {"tarnu", "--add-folder", "caf\xe9"}, folder_.path().string());
  // The lookup used the raw byte; in the stored text that one byte has become the three bytes EF
  // BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(state_.take_add_folder_request(), folder_.path().string() + "/caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace integration
