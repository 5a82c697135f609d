// Timed organizing: at up to four times of day from the settings, every "silent" watched
// folder is organized in one run with the trigger "scheduled", whatever the grace
// period, and the page hears of it through the event "scheduled-clean-done"
// ({"organized": the number of files organized}).
//
// A slot runs when its time of day, as a local instant, lies between the previous check
// (exclusive) and this check (inclusive), and at most once per local calendar date. A
// check that starts late or a run that lasts long therefore never pushes a slot out of
// its window; the next check picks it up. A local time that occurs twice when the clocks
// go back runs once, at whichever of its instants the checks reach first; a local time
// that does not exist because the clocks go forward does not run that day. A slot whose
// time cannot be used is reported and passed over; the slots after it still run.
//
// Threads and locks: one scheduler thread per process, started by Scheduler::start,
// wakes every 60 s and calls check_and_run. LastRuns has one leaf mutex, taken alone for
// one lookup or one update and never held across a store read, a scan or a call into the
// application handle. The scans take operations::OPERATION_LOCK file by file through
// the pipeline; the scheduler takes no other program lock.
//
// No run waits on a watched folder's file system: before each folder the run looks
// whether it is there, and before each file's pipeline it looks at the file
// (common::look_at_file), each look on a thread of its own and waited for at most
// common::kFolderAnswerLimit (common::looks_in_time). A folder that does not answer is
// left, with its files from there on as they are, for the next run ("[scheduler] The
// folder does not answer: {}; it is left for the next run" on standard error), and the
// run goes on with the next folder; the look stays blocked in the folder until it
// answers. The windows that remain: a folder that stops answering between a file's
// look and its work under the lock still holds the scheduler thread and the lock until
// it answers, as the worker's does (see watcher/watcher.h); one that stops answering
// while its listing is read or its ignore files are read holds the scheduler thread
// alone, so that the later folders wait for it, but no command.
//
// Diagnostics: "[scheduler] running scheduled organization" and "[scheduler] organized
// {} files" on standard output around each slot run; "[scheduler] failed to clean {}:
// {}" for a folder whose scan failed, the line above for a folder that does not answer
// and "[scheduler] error: {}" for a slot that cannot be used or a check that ended
// early, on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/common.h"
#include "lib/app_handle.h"

namespace scheduler {

// How long the scheduler thread sleeps before each check.
inline constexpr std::chrono::seconds kCheckPeriod{60};

// What one check leaves for the next, in memory only: after a restart every slot counts
// as not yet run.
struct LastRuns {
  std::mutex mutex;
  // Slot index (0 for schedule_time_1 up to 3) to the local date of the occurrence it
  // last ran for. Never cleared: a slot that ran today does not run again today, even
  // when its time is moved later.
  std::map<size_t, std::chrono::year_month_day> dates;  // guarded by mutex
  // The instant the last completed check took as its "now". Until the first check
  // completes there is none, and a check looks back one check period (kCheckPeriod), as
  // the first check of the thread comes one period after start.
  std::optional<common::UtcTime> previous_check;  // guarded by mutex
};

// The one scheduler of the process, held by the application state, which gives it the
// program's clock.
class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<const common::Clock> clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the detached scheduler thread with a copy of the handle and second owners of
  // last_runs and the clock, which every check reads. A thread that cannot be created is
  // fatal. Meant to be called once, as the last step of start-up; later calls start
  // nothing.
  void start(std::shared_ptr<lib::AppHandle> app);

  std::shared_ptr<LastRuns> last_runs;

 private:
  std::shared_ptr<const common::Clock> clock_;
  bool started_ = false;
};

// The time of day a slot text names: white space around it ignored, then "%H:%M" or
// "%H:%M:%S" (hour 0 to 23 in one or two digits, minutes and seconds in two). Otherwise
// the description of what is wrong under the second form, for the error text
// "Invalid schedule time '{}': {}".
[[nodiscard]] common::Result<std::chrono::seconds> parse_slot_time(std::string_view text);

// One check: reads the settings and runs each due slot (see the top of this file) among
// the first schedule_times_per_day slots (clamped to 1..4), in slot order, each with its
// own run id, all of them judged against the one "now" read from the clock at the start.
// The runs read the same clock for their run ids and records. A slot time
// that does not parse ("Invalid schedule time '{}': {}") or does not exist today
// ("Invalid local time") is written as an error line and passed over. With the
// schedule switched off it returns at once, writing and emitting nothing.
//
// Fails, leaving the previous check where it was so that the next check covers this
// one's window again, with the store's text when the settings or (for a due slot) the
// watched folders cannot be read; the slots run before that stay marked, the failing one
// does not. Requires one caller at a time for a given LastRuns.
[[nodiscard]] common::Status check_and_run(lib::AppHandle& app, LastRuns& last_runs,
                                           const common::Clock& clock);

}  // namespace scheduler
