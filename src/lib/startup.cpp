// Start-up: the environment rule of the entry point, and the start-up hook, everything
// the program does once before it serves the page.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "archive/archive.h"
#include "commands/commands.h"
#include "db/db.h"
#include "integration/integration.h"
#include "lib/app_state.h"
#include "lib/directories.h"
#include "lib/startup.h"
#include "operations/operations.h"
#include "scheduler/scheduler.h"
#include "tray/tray.h"
#include "watcher/watcher.h"

namespace lib {
namespace {

// The first run's work. True when this start was a first run.
bool do_first_run_work(bool beta) {
  auto settings = db::get_settings();
  if (!settings || !settings->first_run) return false;
  // Only a real Downloads folder is watched: the fallbacks of get_downloads_folder (the
  // home folder, /tmp) would have every file of a whole home organized after the grace
  // period.
  if (!beta) {
    if (const auto downloads = commands::existing_downloads_folder()) {
      (void)db::add_watched_folder(*downloads, "silent");
    }
  }
  (void)db::insert_default_rules();
  db::AppSettings done = *settings;
  done.first_run = false;
  // Left set when this fails, so the next start tries again.
  (void)db::update_settings(done);
  return true;
}

bool started_by_login_item(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--autostart") return true;
  }
  return false;
}

}  // namespace

void settle_interrupted_actions() {
  if (auto settled = operations::recover_interrupted_actions(); !settled) {
    std::fprintf(stderr, "[store] interrupted actions not settled: %s\n", settled.error().c_str());
  }
  archive::remove_interrupted_imports();
}

void apply_environment_rule() {
  const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (value != nullptr && common::is_valid_utf8(value)) return;
  if (::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) != 0) {
    common::fatal(common::last_os_error());
  }
}

common::Status setup_app(const std::shared_ptr<AppHandle>& app, AppState& state,
                         const std::vector<std::string>& args) {
  const bool beta = is_beta_build();
  // Without a home there is no data directory: the store stays closed, and the first read
  // below ends the program with the store's own message.
  if (const auto data_dir = data_directory()) {
    std::error_code ignored;  // init_db reports a folder it cannot use
    std::filesystem::create_directories(*data_dir, ignored);
    if (auto opened = db::init_db(*data_dir); !opened) {
      common::fatal("Failed to initialize database: " + opened.error());
    }
    settle_interrupted_actions();
  }

  const bool first_run = do_first_run_work(beta);

  const auto settings = db::get_settings();
  const std::string language = settings ? settings->language : "en";
  if (auto tray = tray::setup_tray(*app, state, language); !tray) return tray;

  if ((first_run || beta) && !started_by_login_item(args)) tray::show_settings_window(*app);

  (void)integration::handle_folder_args(*app, state, args);

  if (const auto current = db::get_settings()) {
    const common::Status switched =
        current->autostart ? app->enable_login_item() : app->disable_login_item();
    (void)switched;
  }

  {
    std::lock_guard watching(state.watcher_mutex);
    if (auto watched = state.watcher->watch_folders(app); !watched) {
      std::fprintf(stderr, "[watcher] %s\n", watched.error().c_str());
    }
  }
  state.scheduler->start(app);
  return {};
}

}  // namespace lib
