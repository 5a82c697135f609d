// The application state: the watcher, the scheduler, the preview plans and the hand-over
// slots.
#include "lib/app_state.h"
#include "operations/operations.h"
#include "scheduler/scheduler.h"
#include "watcher/watcher.h"

namespace lib {

AppState::AppState() : AppState(watcher::WatcherOptions{}) {}

namespace {

watcher::WatcherOptions with_clock(watcher::WatcherOptions options,
                                   std::shared_ptr<const common::Clock> clock) {
  options.clock = std::move(clock);
  return options;
}

}  // namespace

// The clock and the shared map come first: the watcher is made with a second reference
// to each.
AppState::AppState(const watcher::WatcherOptions& options)
    : clock(options.clock ? options.clock : common::system_clock_handle()),
      recently_restored(std::make_shared<watcher::RecentlyRestored>()),
      watcher(
          std::make_unique<watcher::FolderWatcher>(recently_restored, with_clock(options, clock))),
      scheduler(std::make_unique<scheduler::Scheduler>(clock)),
      plans(std::make_unique<operations::PlanStore>(clock)) {}

AppState::~AppState() = default;

void AppState::set_review_request(std::vector<std::string> paths) {
  review_request_.set(std::move(paths));
}
std::optional<std::vector<std::string>> AppState::take_review_request() {
  return review_request_.take();
}

void AppState::set_add_folder_request(std::string folder) {
  add_folder_request_.set(std::move(folder));
}
std::optional<std::string> AppState::take_add_folder_request() {
  return add_folder_request_.take();
}

}  // namespace lib
