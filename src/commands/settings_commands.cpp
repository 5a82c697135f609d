// The settings, schedule, log, statistics and ignore-file commands.
#include <algorithm>

#include "commands/commands.h"
#include "ignore/ignore.h"

namespace commands {

db::StoreResult<db::AppSettings> get_settings_cmd() {
  return db::get_settings();
}

db::StoreStatus update_settings_cmd(const db::AppSettings& settings) {
  return db::update_settings(settings);
}

db::StoreResult<db::ScheduleSettings> get_schedule_cmd() {
  auto settings = db::get_settings();
  if (!settings) return tl::unexpected(settings.error());
  return db::schedule_of(*settings);
}

db::StoreStatus update_schedule_cmd(const db::ScheduleSettings& schedule) {
  auto settings = db::get_settings();
  if (!settings) return tl::unexpected(settings.error());
  db::ScheduleSettings clamped = schedule;
  clamped.schedule_times_per_day = std::clamp<int64_t>(schedule.schedule_times_per_day, 1, 4);
  db::set_schedule(*settings, clamped);
  return db::update_settings(*settings);
}

db::StoreResult<std::vector<db::ActionLog>> get_logs_cmd(int64_t limit) {
  return db::get_recent_logs(limit);
}

db::StoreStatus clear_logs_cmd() {
  return db::clear_logs();
}

common::Result<std::vector<db::ActionLog>> history_cmd(const operations::HistoryFilter& filter) {
  return operations::history(filter);
}

db::StoreResult<std::vector<std::pair<std::string, int64_t>>> get_stats_cmd() {
  return db::get_weekly_stats();
}

std::vector<std::string> load_tarnuignore_cmd(const std::string& folder_path) {
  return ignore::load_tarnuignore(folder_path);
}

common::Status save_tarnuignore_cmd(const std::string& folder_path,
                                    const std::vector<std::string>& patterns) {
  return ignore::save_tarnuignore(folder_path, patterns);
}

}  // namespace commands
