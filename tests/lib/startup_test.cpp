// Start-up: the environment rule, and the start-up hook over a real store in a temporary
// home, first runs and later ones.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "db/db.h"
#include "lib/app_state.h"
#include "lib/autostart.h"
#include "lib/directories.h"
#include "lib/headless_app.h"
#include "lib/startup.h"
#include "support/temp_dir.h"

namespace lib {
namespace {

using testing_support::TempDir;

TEST(EnvironmentRule, SetsTheRendererSwitchOnlyWhenUnsetOrNotText) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"0", "0"}, Case{"", ""}, Case{"\xff", "1"}}) {
    if (c.value == nullptr) {
      ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    } else {
      ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.value, 1);
    }
    apply_environment_rule();
    EXPECT_STREQ(::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), c.expected)
        << (c.value == nullptr ? "unset" : c.value);
  }
}

// What one start left behind.
struct Outcome {
  std::vector<std::string> folders;  // "path mode"
  size_t rules = 0;
  bool first_run = true;
  bool settings_window = false;
  bool login_item = false;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "{folders:";
  for (const auto& f : o.folders) out << " [" << f << "]";
  return out << ", rules: " << o.rules << ", first_run: " << o.first_run
             << ", settings window: " << o.settings_window << ", login item: " << o.login_item
             << "}";
}

// Every start runs in a child process of its own, as the program does: the store handle is
// opened once per process.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  }

  std::filesystem::path login_item_file() const {
    return home_ / ".config/autostart/tarnu.desktop";
  }

  // Starts the program's hook with these arguments; `before` runs on the open store
  // first, as another start would have left it.
  Outcome start(std::vector<std::string> args, const std::string& before_sql = "") {
    const auto report = home_ / "outcome";
    std::filesystem::remove(report);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(run_start(args, before_sql, report));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const auto lines = testing_support::read_file(report);
    Outcome outcome;
    std::istringstream in(lines);
    std::string line;
    std::getline(in, line);
    outcome.rules = std::stoul(line);
    std::getline(in, line);
    outcome.first_run = line == "1";
    std::getline(in, line);
    outcome.settings_window = line == "1";
    outcome.login_item = std::filesystem::exists(login_item_file());
    while (std::getline(in, line)) outcome.folders.push_back(line);
    return outcome;
  }

  static int run_start(const std::vector<std::string>& args, const std::string& before_sql,
                       const std::filesystem::path& report) {
    if (!before_sql.empty()) {
      std::filesystem::create_directories(*data_directory());
      if (!db::init_db(*data_directory())) return 2;
      {
        db::StoreLock store;
        if (sqlite3_exec(store.connection(), before_sql.c_str(), nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
          return 3;
        }
      }
      db::reset_for_tests();
    }
    auto app = std::make_shared<HeadlessApp>();
    app->use_login_item(AutostartEntry("/opt/tarnu/bin/tarnu"));
    AppState state;
    if (!setup_app(app, state, args)) return 4;
    std::string out = std::to_string(db::get_rules()->size()) + "\n";
    out += db::get_settings()->first_run ? "1\n" : "0\n";
    out += app->window(Window::kSettings).visible ? "1\n" : "0\n";
    const auto folders = db::get_watched_folders();
    for (const auto& folder : *folders)
      out += folder.path + " " + std::string(folder.mode.text()) + "\n";
    testing_support::write_file(report, out);
    std::fflush(nullptr);
    return 0;
  }

  TempDir home_;
};

TEST_F(Startup, FirstRunWatchesDownloadsAddsTheRulesAndOpensSettingsUnlessStartedAtLogin) {
  std::filesystem::create_directories(home_ / "Downloads");
  const std::string downloads = (home_ / "Downloads").string() + " silent";
  struct Case {
    std::vector<std::string> args;
    bool settings_window;
  };
  const Case cases[] = {
      {{"tarnu"}, true},
      {{"tarnu", "--autostart"}, false},
      {{"--autostart"}, false},  // the program path counts as an argument too
      {{"tarnu", "--autostart=yes"}, true},
      {{"tarnu", "--AUTOSTART"}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(home_ / ".local");
    std::filesystem::remove_all(home_ / ".config");
    EXPECT_EQ(start(c.args), (Outcome{{downloads}, 7, false, c.settings_window, true}))
        << c.args.back();
  }
}

// Written so by the user (or a desktop), the entry still gives a folder whose new files
// the watcher organizes: it is stored as the folders of files are written.
TEST_F(Startup, FirstRunStoresADownloadsEntryWithoutItsTrailingSeparator) {
  std::filesystem::create_directories(home_ / "Downloads");
  testing_support::write_file(home_ / ".config/user-dirs.dirs",
                              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/\"\n");
  EXPECT_EQ(start({"tarnu"}).folders,
            std::vector<std::string>{(home_ / "Downloads").string() + " silent"});
}

TEST_F(Startup, FirstRunWithoutARealDownloadsFolderWatchesNothing) {
  // The fallbacks of the Downloads lookup, the home folder or /tmp, are never watched.
  EXPECT_EQ(start({"tarnu"}), (Outcome{{}, 7, false, true, true}));
}

TEST_F(Startup, LaterStartsAddNothingOpenNothingAndFollowTheStoredLoginItem) {
  std::filesystem::create_directories(home_ / "Downloads");
  const std::string downloads = (home_ / "Downloads").string() + " silent";
  ASSERT_EQ(start({"tarnu"}).folders, std::vector<std::string>{downloads});
  EXPECT_EQ(start({"tarnu"}), (Outcome{{downloads}, 7, false, false, true}));
  // Switched off in the settings, the entry goes at the next start, even one the user made.
  EXPECT_EQ(start({"tarnu"}, "UPDATE settings SET autostart=0"),
            (Outcome{{downloads}, 7, false, false, false}));
}

TEST_F(Startup, FirstRunWhoseDownloadsIsWatchedAlreadyStillAddsTheRules) {
  std::filesystem::create_directories(home_ / "Downloads");
  const std::string downloads = (home_ / "Downloads").string() + " silent";
  // The folder is already watched, so adding it fails: the rules and the flag still follow.
  EXPECT_EQ(start({"tarnu"}, "INSERT INTO watched_folders (path, enabled, mode) VALUES ('" +
                                 (home_ / "Downloads").string() + "', 1, 'silent')"),
            (Outcome{{downloads}, 7, false, true, true}));
}

// A start comes after whatever killed the last one: an archive import it was unpacking
// is deleted, one that had finished stays.
TEST_F(Startup, AStartDeletesTheStagingFoldersOfImportsCutShort) {
  const auto imports = home_ / ".cache/tarnu/archive-imports";
  testing_support::write_file(imports / "import-7-1-0/.tarnu-unpacking", "");
  testing_support::write_file(imports / "import-7-1-0/film.mp4", "cut sh");
  testing_support::write_file(imports / "import-7-2-0/notes.txt", "left by the scan");
  start({"tarnu"});
  EXPECT_FALSE(std::filesystem::exists(imports / "import-7-1-0"));
  EXPECT_EQ(testing_support::read_file(imports / "import-7-2-0/notes.txt"), "left by the scan");
}

}  // namespace
}  // namespace lib
