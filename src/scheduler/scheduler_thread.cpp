// The scheduler thread: a check every minute, for the life of the process.
#include <system_error>
#include <thread>

#include "scheduler/diagnostics.h"
#include "scheduler/scheduler.h"

namespace scheduler {
namespace {

// The pointers are taken by value, so the detached thread keeps all three objects alive even if
// the Scheduler is destroyed.
[[noreturn]] void scheduler_loop(std::shared_ptr<lib::AppHandle> app,
                                 std::shared_ptr<LastRuns> last_runs,
                                 std::shared_ptr<const common::Clock> clock) {
  for (;;) {
    // The sleep comes on top of the check's own duration: after a check of 90 s, the next begins
    // about 150 s after that one began.
    std::this_thread::sleep_for(kCheckPeriod);
    if (auto checked = check_and_run(*app, *last_runs, *clock); !checked) {
      write_error(checked.error());
    }
  }
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<const common::Clock> clock)
    : last_runs(std::make_shared<LastRuns>()), clock_(std::move(clock)) {}

void Scheduler::start(std::shared_ptr<lib::AppHandle> app) {
  if (started_) return;
  // A plain bool with no lock, so calls to start must not overlap.
  started_ = true;
  try {
    std::thread(scheduler_loop, std::move(app), last_runs, clock_).detach();
  } catch (const std::system_error& error) {
    common::fatal(fmt::format("Failed to start the scheduler thread: {}", error.what()));
  }
}

}  // namespace scheduler
