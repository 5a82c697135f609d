// One check of the schedule: which slots are due, and the run that organizes every
// "silent" folder for a due slot.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "db/db.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "scheduler/diagnostics.h"
#include "scheduler/scheduler.h"

namespace scheduler {
namespace {

using namespace std::chrono;

// The local date of the slot's latest occurrence inside (previous, now], if any. Only
// today's and yesterday's occurrences can be the latest: yesterday's matters just after
// midnight, when the window still reaches back into the day before.
common::Result<std::optional<year_month_day>> due_date(seconds time_of_day, year_month_day today,
                                                       common::UtcTime previous,
                                                       common::UtcTime now) {
  const auto in_window = [&](const std::vector<common::UtcTime>& instants) {
    return std::ranges::any_of(
        instants, [&](common::UtcTime instant) { return previous < instant && instant <= now; });
  };
  const auto today_instants = common::local_instants(today, time_of_day);
  // Skipped when the clocks go forward. A reading that occurs twice is not an error: the
  // first of its instants that a window reaches runs it, and the date keeps it to once.
  if (today_instants.empty()) return common::fail("Invalid local time");
  if (in_window(today_instants)) return std::optional(today);
  const year_month_day yesterday{sys_days{today} - days{1}};
  if (in_window(common::local_instants(yesterday, time_of_day))) return std::optional(yesterday);
  return std::optional<year_month_day>();
}

bool ran_for(LastRuns& last_runs, size_t slot, year_month_day date) {
  const std::lock_guard lock(last_runs.mutex);
  const auto found = last_runs.dates.find(slot);
  // Later dates count too: after a long gap only the latest occurrence runs, and an
  // older one found afterwards must not run behind it.
  return found != last_runs.dates.end() && found->second >= date;
}

void mark_ran(LastRuns& last_runs, size_t slot, year_month_day date) {
  const std::lock_guard lock(last_runs.mutex);
  last_runs.dates[slot] = date;
}

bool is_organized_by_schedule(const db::WatchedFolder& folder) {
  return folder.enabled && folder.mode.organizes_without_asking();
}

// Whether the folder is there, on a thread of its own (common::looks_in_time); nothing
// when its file system did not answer within common::kFolderAnswerLimit.
std::optional<bool> folder_is_there(const std::string& folder) {
  auto there = std::make_shared<std::atomic<bool>>(false);
  const bool answered = common::looks_in_time({[folder, there] {
    std::error_code missing;
    *there = std::filesystem::exists(folder, missing);
  }})[0];
  if (!answered) return std::nullopt;
  return there->load();
}

// Whether the file's file system answers common::look_at_file in time.
bool file_answers(const std::filesystem::path& file) {
  return common::looks_in_time({[file] { common::look_at_file(file); }})[0];
}

void left_for_the_next_run(const std::string& folder) {
  write_line(stderr, "{}; it is left for the next run", common::folder_does_not_answer(folder));
}

// One slot run: every eligible folder in store order under one run id. The number of
// files organized, or the store's text when the folders cannot be read.
common::Result<uint64_t> run_slot(lib::AppHandle& app, const common::Clock& clock) {
  write_line(stdout, "running scheduled organization");
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());

  const std::string run_id = operations::new_run_id(clock);
  uint64_t total = 0;
  for (const db::WatchedFolder& folder : folders) {
    if (!is_organized_by_schedule(folder)) continue;
    const auto there = folder_is_there(folder.path);
    if (!there) {
      left_for_the_next_run(folder.path);
      continue;
    }
    // A folder on a drive that is not mounted just now is no error.
    if (!*there) continue;
    const auto answers = [&](const std::filesystem::path& file) {
      if (file_answers(file)) return true;
      left_for_the_next_run(folder.path);
      return false;
    };
    auto organized = rules::scan_folder_in_run(folder.path, run_id, "scheduled", clock, answers);
    if (!organized) {
      write_line(stderr, "failed to clean {}: {}", folder.path, organized.error().text);
      // The store takes no more records: the other folders wait for the next slot.
      if (organized.error().stops_run) break;
      continue;
    }
    total += organized->size();
  }
  write_line(stdout, "organized {} files", total);
  app.emit(lib::events::kScheduledCleanDone, common::Json{{"organized", total}});
  return total;
}

}  // namespace

common::Status check_and_run(lib::AppHandle& app, LastRuns& last_runs, const common::Clock& clock) {
  TARNU_ASSIGN_OR_RETURN(const auto settings, db::get_settings());
  const common::UtcTime now = clock.utc_now();

  common::UtcTime previous;
  {
    const std::lock_guard lock(last_runs.mutex);
    previous = last_runs.previous_check.value_or(now - kCheckPeriod);
  }
  const auto finish = [&] {
    const std::lock_guard lock(last_runs.mutex);
    last_runs.previous_check = now;
  };
  // A schedule switched on later does not catch up on the slots that passed while it
  // was off.
  if (!settings.schedule_enabled) {
    finish();
    return {};
  }

  const std::array<const std::optional<std::string>*, 4> slot_texts{
      &settings.schedule_time_1, &settings.schedule_time_2, &settings.schedule_time_3,
      &settings.schedule_time_4};
  const auto slot_count = static_cast<size_t>(
      std::clamp<int64_t>(settings.schedule_times_per_day, 1, slot_texts.size()));
  const year_month_day today = common::to_local(now).date;

  for (size_t slot = 0; slot < slot_count; ++slot) {
    const std::optional<std::string>& text = *slot_texts[slot];
    if (!text) continue;
    auto time_of_day = parse_slot_time(*text);
    if (!time_of_day) {
      write_error(fmt::format("Invalid schedule time '{}': {}", *text, time_of_day.error()));
      continue;
    }
    auto due = due_date(*time_of_day, today, previous, now);
    if (!due) {
      write_error(due.error());
      continue;
    }
    if (!*due || ran_for(last_runs, slot, **due)) continue;
    TARNU_RETURN_IF_FAILED(run_slot(app, clock));
    mark_ran(last_runs, slot, **due);
  }
  finish();
  return {};
}

}  // namespace scheduler
