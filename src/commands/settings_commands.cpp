// The settings, schedule, log, statistics and ignore-file commands.
#include <algorithm>

#include "commands/commands.h"
#include "ignore/ignore.h"
#include "tray/tray.h"

namespace commands {

common::Result<db::AppSettings> get_settings_cmd() {
  return db::get_settings();
}

common::Status update_settings_cmd(lib::AppHandle& app, const db::AppSettings& settings) {
  TARNU_RETURN_IF_FAILED(db::update_settings(settings));
  // Reached only once the settings are stored; a failed update returns earlier and leaves the menu
  // as it was.
  tray::relabel_tray_menu(app);
  return {};
}

common::Result<db::ScheduleSettings> get_schedule_cmd() {
  TARNU_ASSIGN_OR_RETURN(const auto settings, db::get_settings());
  return db::schedule_of(settings);
}

// The schedule is stored as part of the settings record, so the whole record is read, its schedule
// replaced and everything written back; writing the schedule alone would lose the other settings.
common::Status update_schedule_cmd(const db::ScheduleSettings& schedule) {
  TARNU_ASSIGN_OR_RETURN(auto settings, db::get_settings());
  db::ScheduleSettings clamped = schedule;
  // An out-of-range count is corrected, not refused: 0 becomes 1 and 9 becomes 4.
  clamped.schedule_times_per_day = std::clamp<int64_t>(schedule.schedule_times_per_day, 1, 4);
  db::set_schedule(settings, clamped);
  return db::update_settings(settings);
}

namespace {

// An answer of many records, written record by record as text.
AnswerValue written_logs(const std::vector<db::ActionLog>& logs) {
  std::string text = "[";
  for (const auto& log : logs) {
    // Only the opening bracket is there before the first record, so that one gets no comma; no
    // records at all give "[]".
    if (text.size() > 1) text += ',';
    db::append_compact_json(text, log);
  }
  text += ']';
  return AnswerValue::written(std::move(text));
}

}  // namespace

common::Result<AnswerValue> get_logs_cmd(int64_t limit) {
  TARNU_ASSIGN_OR_RETURN(const auto logs, db::get_recent_logs(limit));
  return written_logs(logs);
}

common::Status clear_logs_cmd() {
  return db::clear_logs();
}

// Each record is written as it is visited, so the records are never gathered in a list here as
// get_logs_cmd does. If the visit fails partway, the text written so far is dropped and only the
// error is returned.
common::Result<AnswerValue> history_cmd(const operations::HistoryFilter& filter) {
  std::string text = large_answer_text();
  // The comma test below counts on the text being empty before this bracket.
  text += '[';
  TARNU_RETURN_IF_FAILED(operations::visit_history(filter, [&](db::ActionLog&& log) {
    if (text.size() > 1) text += ',';
    db::append_compact_json(text, log);
  }));
  text += ']';
  return AnswerValue::written(std::move(text));
}

common::Result<std::vector<std::pair<std::string, int64_t>>> get_stats_cmd(
    const common::Clock& clock) {
  // The present time comes from the given clock, so a test can choose the week by moving a
  // ManualClock.
  return db::get_weekly_stats(clock.utc_now());
}

std::vector<std::string> load_tarnuignore_cmd(const std::string& folder_path) {
  return ignore::load_tarnuignore(folder_path);
}

common::Status save_tarnuignore_cmd(const std::string& folder_path,
                                    const std::vector<std::string>& patterns) {
  return ignore::save_tarnuignore(folder_path, patterns);
}

}  // namespace commands
