// The watcher itself: which folders are watched, their initial scans, the commands'
// view of the waiting list, and the one worker.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"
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

// How far the initial scans got: shared by their thread and its owner, which tells from
// it a scan that goes on from one held by a folder that does not answer.
struct ScanProgress {
  std::mutex mutex;
  std::condition_variable ended_signal;
  // guarded by mutex:
  bool ended = false;
  std::string folder;  // the one being read
  std::chrono::steady_clock::time_point step_began = std::chrono::steady_clock::now();

  // A file (or the folder's listing) is about to be read.
  void begin_step(const std::string& text) {
    std::lock_guard lock(mutex);
    step_began = std::chrono::steady_clock::now();
    if (folder != text) folder = text;
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_signal.notify_all();
  }
};

// Every file lying directly in each folder that passes the checks, folders in the order
// given and files in listing order, until a stop is asked for: the file in progress is
// the last. A folder that cannot be listed is not scanned; an entry that cannot be read
// is passed.
void scan_folders(const std::stop_token& stop, ScanProgress& progress,
                  const std::vector<ScannedFolder>& folders) {
  for (const auto& [bindings, path] : folders) {
    progress.begin_step(bindings.watched_folder);
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    if (error) continue;
    for (const auto end = std::filesystem::directory_iterator(); entries != end;
         entries.increment(error)) {
      if (error) break;
      if (stop.stop_requested()) return;
      progress.begin_step(bindings.watched_folder);
      admit_checked_file(bindings, path / entries->path().filename(), true);
    }
  }
}

// Whether the path's metadata can be read (links followed).
bool metadata_readable(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

}  // namespace

// The thread of one watch_folders call's initial scans. What the thread uses it owns
// (the bindings hold their collections shared), so it may outlive its owner.
class InitialScans {
 public:
  explicit InitialScans(std::vector<ScannedFolder> folders)
      : progress_(std::make_shared<ScanProgress>()),
        thread_([progress = progress_, folders = std::move(folders)](const std::stop_token& stop) {
          // Named, so that a scan held by a folder shows in a list of the threads.
          pthread_setname_np(pthread_self(), "initial-scans");
          scan_folders(stop, *progress, folders);
          progress->end();
        }) {}
  // Joins an ended thread; leaves one that has not ended to end by itself.
  ~InitialScans() {
    if (!ended()) thread_.detach();
  }
  InitialScans(const InitialScans&) = delete;
  InitialScans& operator=(const InitialScans&) = delete;

  // Stops the scans after the file in progress.
  void stop() { thread_.request_stop(); }
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(progress_->mutex);
    return progress_->ended;
  }
  // Waits until the scans have ended, or until their file in progress has taken
  // common::kFolderAnswerLimit (then with the "[watcher] ..." line).
  void wait() {
    std::unique_lock lock(progress_->mutex);
    while (!progress_->ended) {
      const auto limit = progress_->step_began + common::kFolderAnswerLimit;
      if (std::chrono::steady_clock::now() >= limit) {
        fmt::print(stderr, "[watcher] {}; its first scan is left unfinished\n",
                   common::folder_does_not_answer(progress_->folder));
        return;
      }
      progress_->ended_signal.wait_until(lock, limit);
    }
  }

 private:
  std::shared_ptr<ScanProgress> progress_;
  std::jthread thread_;
};

// One look at a folder for the prune of the waiting list: which of its waiting files are
// gone. It runs on a thread of its own that the folder may hold (common::looks_in_time),
// so it holds copies of all it reads.
struct FolderLook {
  std::string folder;
  std::vector<std::string> names;
  // The store's records of the files, or nothing when the store could not be read.
  std::optional<std::vector<std::optional<std::string>>> recorded;
  std::vector<bool> gone;  // the look's answer, one flag for each name
  std::atomic<bool> ended = false;

  // Gone: a file whose metadata can no longer be read (links followed), and one the
  // program placed or restored that still has the recorded content. A file whose lookup
  // fails stays. Each name is looked up in the folder's own descriptor, not walked to
  // from the root, which is most of what a look by full path costs.
  void look() {
    gone.assign(names.size(), true);
    // O_PATH asks no permission of the folder itself, as a look by full path asks none.
    const common::UniqueFd descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; descriptor && i < names.size(); ++i) {
      struct stat status {};
      if (::fstatat(descriptor.get(), names[i].c_str(), &status, 0) != 0) continue;
      gone[i] = false;
      // Most waiting files have no record, and need no path built.
      if (!recorded || !(*recorded)[i]) continue;
      const auto placed = operations::processed_as_recorded(
          (*recorded)[i], std::filesystem::path(common::joined_path(folder, names[i])));
      gone[i] = placed && *placed;
    }
    ended = true;
  }
};

namespace {

// The waiting files of one folder, as views into the waiting list's entries.
struct FolderEntries {
  std::string_view folder;
  std::vector<size_t> entries;  // indices into the prune's entries
  std::vector<std::string_view> names;
};

// The entries by parent folder: a path splits itself only where its text is not plain
// (parent and name kept in `owned`). An entry without a parent or a name is in none.
std::vector<FolderEntries> group_by_folder(const std::vector<const std::string*>& entries,
                                           std::deque<std::string>& owned) {
  std::vector<FolderEntries> groups;
  std::unordered_map<std::string_view, size_t> group_of;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view text = *entries[i];
    std::string_view folder;
    std::string_view name;
    if (const auto start = common::plain_name_start(text)) {
      folder = text.substr(0, *start == 1 ? 1 : *start - 1);
      name = text.substr(*start);
    } else {
      auto parent = common::parent_bytes_of(text);
      auto last = common::file_name_of(std::filesystem::path(text));
      if (!parent || !last) continue;
      folder = owned.emplace_back(std::move(*parent));
      name = owned.emplace_back(std::move(*last));
    }
    // The files of one folder mostly come one after the other: no look-up for those.
    size_t at = groups.size();
    if (!groups.empty() && groups.back().folder == folder) {
      at = groups.size() - 1;
    } else if (const auto found = group_of.find(folder); found != group_of.end()) {
      at = found->second;
    } else {
      group_of.emplace(folder, at);
      groups.push_back({folder, {}, {}});
    }
    groups[at].entries.push_back(i);
    groups[at].names.push_back(name);
  }
  return groups;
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
  gate_->close();
  stop_initial_scans();
  for (auto& scans : superseded_scans_) scans->wait();
  superseded_scans_.clear();
  watchers_.clear();
  worker_.reset();
}

void FolderWatcher::stop_initial_scans() {
  if (initial_scans_) {
    initial_scans_->stop();
    superseded_scans_.push_back(std::move(initial_scans_));
  }
  std::erase_if(superseded_scans_, [](const auto& scans) { return scans->ended(); });
}

FolderBindings FolderWatcher::bindings_for(bool review_mode, std::string watched_folder) const {
  return FolderBindings{app_handle_,
                        pending_,
                        manual_files_,
                        recently_restored_,
                        clock_,
                        review_mode,
                        std::move(watched_folder),
                        gate_};
}

common::Status FolderWatcher::watch_folders(std::shared_ptr<lib::AppHandle> app) {
  stop_initial_scans();  // this call reads every folder again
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
  if (!scanned.empty()) initial_scans_ = std::make_unique<InitialScans>(std::move(scanned));
  // Start-up goes on without looking at an error: without the worker, not one file of
  // the folders watched so far would ever be organized.
  if (!worker_) start(std::move(app));
  return watched;
}

void FolderWatcher::start(std::shared_ptr<lib::AppHandle> app) {
  worker_ = std::make_unique<Worker>(std::move(app), pending_, clock_, tick_interval_);
}

common::Status FolderWatcher::refresh(std::shared_ptr<lib::AppHandle> app) {
  // The gate closes and the watches go first, waiting for the admission and the handler
  // call in progress, so that no file admitted before the refresh lands in the emptied
  // collections. A scan is not waited for: a folder may hold it for ever.
  gate_->close();
  gate_ = std::make_shared<AdmissionGate>();
  stop_initial_scans();
  watchers_.clear();
  pending_->clear();
  manual_files_->clear();
  return watch_folders(std::move(app));
}

std::vector<WaitingFolder> FolderWatcher::get_pending_files() {
  std::vector<WaitingFolder> listed;
  manual_files_->prune([&](const std::vector<const std::string*>& entries) {
    return prune_waiting_files(entries, listed);
  });
  update_tray_tooltip();
  return listed;
}

std::vector<bool> FolderWatcher::prune_waiting_files(const std::vector<const std::string*>& entries,
                                                     std::vector<WaitingFolder>& listed) {
  std::erase_if(unanswered_looks_, [](const auto& look) { return look.second->ended.load(); });
  std::deque<std::string> owned;
  const auto groups = group_by_folder(entries, owned);

  // The folders to look at, each with its files' records; a folder whose last look has
  // not ended keeps its files as they are.
  std::vector<const FolderEntries*> looked_at;
  std::vector<std::string_view> keys;  // waiting path texts are the store's keys already
  for (const auto& group : groups) {
    if (unanswered_looks_.contains(group.folder)) continue;
    looked_at.push_back(&group);
    for (const size_t entry : group.entries) keys.push_back(*entries[entry]);
  }
  auto recorded = db::get_processed_fingerprints(keys, true);
  std::vector<std::shared_ptr<FolderLook>> looks;
  std::vector<std::function<void()>> runs;
  size_t next_key = 0;
  for (const auto* group : looked_at) {
    auto look = std::make_shared<FolderLook>();
    look->folder = group->folder;
    look->names.assign(group->names.begin(), group->names.end());
    if (recorded) {
      const auto first = recorded->begin() + static_cast<std::ptrdiff_t>(next_key);
      look->recorded.emplace(
          std::make_move_iterator(first),
          std::make_move_iterator(first + static_cast<std::ptrdiff_t>(group->entries.size())));
    }
    next_key += group->entries.size();
    runs.emplace_back([look] { look->look(); });
    looks.push_back(std::move(look));
  }
  const std::vector<bool> answered = common::looks_in_time(std::move(runs));

  std::vector<bool> gone(entries.size(), false);
  std::unordered_map<std::string_view, const FolderLook*> answer_of;
  for (size_t i = 0; i < looks.size(); ++i) {
    if (answered[i]) {
      answer_of.emplace(looked_at[i]->folder, looks[i].get());
      continue;
    }
    fmt::print(stderr, "[watcher] {}\n", common::folder_does_not_answer(looks[i]->folder));
    unanswered_looks_.emplace(looks[i]->folder, looks[i]);
  }
  listed.reserve(groups.size());
  for (const auto& group : groups) {
    WaitingFolder& waiting = listed.emplace_back();
    waiting.folder = group.folder;
    waiting.names.reserve(group.names.size());
    const auto answer = answer_of.find(group.folder);
    for (size_t i = 0; i < group.names.size(); ++i) {
      if (answer != answer_of.end() && answer->second->gone[i]) {
        gone[group.entries[i]] = true;
      } else {
        waiting.names.emplace_back(group.names[i]);
      }
    }
  }
  return gone;
}

void FolderWatcher::finish_initial_scans() {
  if (initial_scans_) initial_scans_->wait();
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
