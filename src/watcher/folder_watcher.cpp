// The watcher itself: which folders are watched, their initial scans, the commands'
// view of the waiting list, and the one worker.
#include <sys/stat.h>

#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "operations/operations.h"
#include "tray/tray.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

// A watched folder for the initial scans, with what its watch works with.
struct ScannedFolder {
  FolderBindings bindings;
  std::filesystem::path path;
};

// Every file lying directly in each folder that passes the checks, folders in the order
// given and files in listing order, until a stop is asked for: the file in progress is
// the last. A folder that cannot be listed is not scanned; an entry that cannot be read
// is passed.
void scan_folders(const std::stop_token& stop, const std::vector<ScannedFolder>& folders) {
  for (const auto& [bindings, path] : folders) {
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    if (error) continue;
    for (const auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
      if (error) break;
      if (stop.stop_requested()) return;
      admit_checked_file(bindings, path / entries->path().filename(), true);
    }
  }
}

// Whether the path's metadata can be read (links followed).
bool metadata_readable(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

// The waiting files to drop: those whose metadata can no longer be read, and those that
// the program placed or restored and that still have the recorded content. The store is
// asked about all of them at once; a file whose lookup fails stays.
std::vector<bool> gone_from_waiting_list(const std::vector<const std::string*>& texts) {
  std::vector<bool> gone(texts.size(), true);
  std::vector<size_t> present;
  std::vector<std::string_view> present_texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!metadata_readable(texts[i]->c_str())) continue;
    present.push_back(i);
    present_texts.push_back(*texts[i]);
  }
  const auto processed = operations::processed(present_texts, true);
  for (size_t i = 0; i < present.size(); ++i) {
    gone[present[i]] = processed[i] && *processed[i];
  }
  return gone;
}

}  // namespace

FolderWatcher::FolderWatcher(std::shared_ptr<RecentlyRestored> recently_restored,
                             WatcherOptions options)
    : clock_(options.clock ? std::move(options.clock) : common::system_clock_handle()),
      tick_interval_(options.tick_interval),
      pending_(std::make_shared<GraceQueue>()),
      manual_files_(std::make_shared<WaitingList>()),
      recently_restored_(std::move(recently_restored)) {}

FolderWatcher::~FolderWatcher() {
  initial_scans_ = {};
  watchers_.clear();
  worker_.reset();
}

FolderBindings FolderWatcher::bindings_for(bool review_mode, std::string watched_folder) const {
  return FolderBindings{app_handle_,
                        pending_,
                        manual_files_,
                        recently_restored_,
                        clock_,
                        review_mode,
                        std::move(watched_folder)};
}

common::Status FolderWatcher::watch_folders(std::shared_ptr<lib::AppHandle> app) {
  initial_scans_ = {};  // this call reads every folder again
  app_handle_ = app;
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());

  common::Status watched;
  std::vector<ScannedFolder> scanned;
  for (const auto& folder : folders) {
    if (!folder.enabled || folder.mode.is_paused()) continue;
    const std::filesystem::path path(folder.path);
    // A folder that does not answer would hold the caller (start-up, a folder command).
    const auto looked =
        common::answer_in_time([path, text = folder.path]() -> common::Result<std::string> {
          if (!metadata_readable(path.c_str())) {
            return common::fail(fmt::format("missing folder: {}", text));
          }
          // Stored before such folders were refused.
          TARNU_RETURN_IF_FAILED(common::refuse_system_file_system(path));
          return std::string();
        });
    if (!looked) {
      fmt::print(stderr, "[watcher] {}\n", common::folder_does_not_answer(folder.path));
      continue;
    }
    if (!*looked) {
      fmt::print(stderr, "[watcher] Skipping {}\n", looked->error());
      continue;
    }
    const bool review_mode = folder.mode.collects_for_review();
    FolderBindings bindings = bindings_for(review_mode, folder.path);

    auto watch =
        std::make_unique<DirectoryWatch>(path, [bindings](const common::Result<WatchEvent>& event) {
          handle_watch_event(bindings, event);
        });
    if (auto started = watch->start(); !started) {
      watched = common::fail(std::move(started.error()));
      break;
    }
    watchers_.insert_or_assign(folder.path, std::move(watch));
    scanned.push_back({std::move(bindings), path});
  }

  // Each file costs the scan a few store reads, so a large folder takes seconds: the
  // scans run beside the commands, and each folder is read once its watch is in place,
  // so that nothing arriving during its scan goes unseen.
  if (!scanned.empty()) initial_scans_ = std::jthread(scan_folders, std::move(scanned));
  // Start-up goes on without looking at an error: without the worker, not one file of
  // the folders watched so far would ever be organized.
  if (!worker_) start(std::move(app));
  return watched;
}

void FolderWatcher::start(std::shared_ptr<lib::AppHandle> app) {
  worker_ = std::make_unique<Worker>(std::move(app), pending_, clock_, tick_interval_);
}

common::Status FolderWatcher::refresh(std::shared_ptr<lib::AppHandle> app) {
  // The scans and the watches go first and wait for their threads, so that no file
  // admitted before the refresh lands in the emptied collections.
  initial_scans_ = {};
  watchers_.clear();
  pending_->clear();
  manual_files_->clear();
  return watch_folders(std::move(app));
}

std::vector<std::pair<std::string, std::string>> FolderWatcher::get_pending_files() {
  const auto kept = manual_files_->prune(gone_from_waiting_list);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& text : kept) {
    const std::filesystem::path path(text);
    const auto parent = common::parent_of(path);
    const auto name = common::file_name_of(path);
    if (!parent || !name) continue;
    files.emplace_back(common::path_text(*parent), common::lossy_utf8(*name));
  }
  update_tray_tooltip();
  return files;
}

void FolderWatcher::finish_initial_scans() {
  if (initial_scans_.joinable()) initial_scans_.join();
}

void FolderWatcher::flush_manual_to_pending(std::string_view folder) {
  const auto taken = manual_files_->take_folder(folder);
  update_tray_tooltip();
  const int64_t grace = stored_grace_period_seconds();
  for (const auto& text : taken) pending_->queue(text, ready_time(clock_->monotonic_now(), grace));
}

void FolderWatcher::update_tray_tooltip() {
  if (!app_handle_) return;
  tray::update_tray_tooltip(*app_handle_, manual_files_->size());
}

void FolderWatcher::tick() {
  if (worker_) worker_->tick();
}

std::vector<std::string> FolderWatcher::watched_folders() const {
  std::vector<std::string> folders;
  for (const auto& [folder, watch] : watchers_) folders.push_back(folder);
  return folders;
}

}  // namespace watcher
