// The application state shared by the commands, the watcher and the scheduler, and the
// hand-over slots through which the native side and the page pass work to each other.
// Its locks are told at AppState.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"

namespace watcher {
class FolderWatcher;
class RecentlyRestored;
struct WatcherOptions;
}  // namespace watcher
namespace scheduler {
class Scheduler;
}
namespace operations {
class PlanStore;
}

namespace lib {

// A value left for someone to take once; a newer one replaces one not yet taken. Its
// mutex is a leaf lock, held for one set or take.
template <class T>
class HandOverSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving the slot empty.
  [[nodiscard]] std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;  // guarded by mutex_
};

// The one piece of application state, made once before start-up and kept until the
// process ends: the folder watcher, the scheduler, the preview plans and the hand-over
// slots through which the native side and the page pass work to each other.
//
// Every field has its own mutex. The slots (recently restored paths, the folder to open,
// the review request, the folder to add) are leaf locks, held for one take or set. The
// watcher mutex is the one held across calls into the watcher (start-up and the folder
// commands); the watcher's own threads never take it. The plans' mutex is their own (see
// operations::PlanStore), taken inside OPERATION_LOCK or alone.
//
// Lock order: operations::OPERATION_LOCK, then the watcher mutex, then db::FileMoveLock,
// then the store connection. db::FileMoveLock is the flock on "tarnu.db-moves" held while
// one file is moved with its record: it keeps the other processes on the same store out,
// not this process's other threads (a flock belongs to the open file, which they share),
// so it is taken only inside OPERATION_LOCK, which keeps those out; and before the store
// connection, never while holding it, since its holder writes the store before letting
// it go. Its wait ends after the store's busy timeout (db::kBusyTimeout) with an error,
// on which no file is moved.
struct AppState {
  // Watcher options serve the tests; the program uses the defaults.
  AppState();
  explicit AppState(const watcher::WatcherOptions& options);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Where the program's time comes from: the watcher options' clock, the system's when
  // they name none. The watcher and the scheduler hold the same one; everything else
  // takes it from here, passed down by the commands.
  const std::shared_ptr<const common::Clock> clock;

  // Paths put back by undo: shared with the watcher (the same object, two owners).
  std::shared_ptr<watcher::RecentlyRestored> recently_restored;

  std::mutex watcher_mutex;
  std::unique_ptr<watcher::FolderWatcher> watcher;  // guarded by watcher_mutex

  std::unique_ptr<scheduler::Scheduler> scheduler;

  // The preview plans, dated by the program's clock.
  const std::unique_ptr<operations::PlanStore> plans;

  // A list of paths to review (empty: every waiting file); a newer request replaces one
  // not yet taken, and taking leaves none.
  void set_review_request(std::vector<std::string> paths);
  [[nodiscard]] std::optional<std::vector<std::string>> take_review_request();
  // The folder a launch asked to add ("--add-folder").
  void set_add_folder_request(std::string folder);
  [[nodiscard]] std::optional<std::string> take_add_folder_request();

 private:
  HandOverSlot<std::vector<std::string>> review_request_;
  HandOverSlot<std::string> add_folder_request_;
};

}  // namespace lib
