// The application state: the watcher, the scheduler and the hand-over slots.
#include "lib/lib.h"
#include "scheduler/scheduler.h"
#include "watcher/watcher.h"

namespace lib {

AppState::AppState() : AppState(watcher::WatcherOptions{}) {}

// The two shared objects come first: the watcher is made with second references to them.
AppState::AppState(const watcher::WatcherOptions& options)
    : recently_restored(std::make_shared<watcher::RecentlyRestored>()),
      pending_open_folder(std::make_shared<watcher::PendingOpenFolder>()),
      watcher(std::make_unique<watcher::FolderWatcher>(recently_restored, pending_open_folder,
                                                       options)),
      scheduler(std::make_unique<scheduler::Scheduler>()) {}

AppState::~AppState() = default;

void AppState::set_review_request(std::vector<std::string> paths) {
  std::lock_guard lock(review_request_mutex_);
  review_request_ = std::move(paths);
}

std::optional<std::vector<std::string>> AppState::take_review_request() {
  std::lock_guard lock(review_request_mutex_);
  return std::exchange(review_request_, std::nullopt);
}

void AppState::set_add_folder_request(std::string folder) {
  std::lock_guard lock(add_folder_request_mutex_);
  add_folder_request_ = std::move(folder);
}

std::optional<std::string> AppState::take_add_folder_request() {
  std::lock_guard lock(add_folder_request_mutex_);
  return std::exchange(add_folder_request_, std::nullopt);
}

}  // namespace lib
