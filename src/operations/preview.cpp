// The review road: a preview plans without touching files, apply carries out the
// approved entries after testing each one again, discard forgets a plan.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {

PlanStore PLANS;

namespace {

namespace fs = std::filesystem;

// Reads the clock of the plans; the caller holds PLANS.mutex.
common::MonotonicTime plans_now() {
  return (PLANS.clock != nullptr ? *PLANS.clock : common::system_clock()).monotonic_now();
}

common::Result<FileTime> modification_time(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return common::fail(common::last_os_error());
  return FileTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// The regular files (links followed) lying directly in every active watched folder.
common::Result<std::vector<fs::path>> files_of_watched_folders() {
  auto folders = db::as_text(db::get_watched_folders());
  if (!folders) return common::fail(std::move(folders.error()));
  std::vector<fs::path> files;
  for (const auto& folder : *folders) {
    if (!folder.enabled || folder.mode == "paused") continue;
    std::error_code error;
    fs::directory_iterator entries(folder.path, error);
    if (error)
      return common::fail(fmt::format("{}: {}", folder.path, common::os_error_text(error.value())));
    // An entry that cannot be read is passed over; a failed step to the next one ends
    // this folder's listing as its end would.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      std::error_code unreadable;
      if (entries->is_regular_file(unreadable)) files.push_back(entries->path());
    }
  }
  return files;
}

// Whether a file is one the review road leaves alone before any rule is asked.
bool left_alone(const fs::path& path) {
  return !watched_file(path) || db::is_baseline_file(path) || rules::should_ignore_file(path) ||
         rules::is_file_ignored_by_tarnuignore(path);
}

// Fills in the entry's target, or its error at the first test that fails; the plan
// record when every test passes.
std::optional<Planned> plan_entry(const rules::FileInfo& file, const db::Rule& rule,
                                  PreviewEntry& entry, ReservedSet& reserved, common::UtcTime now) {
  if (auto text = rules::ensure_text_path(file.path); !text) {
    entry.error = std::move(text.error());
    return std::nullopt;
  }
  // Whatever the lock-check setting: the user is about to approve this very file.
  if (rules::is_file_locked(file.path)) {
    entry.error = "preview.locked";
    return std::nullopt;
  }
  auto target = destination_for(file, rule, reserved, now);
  if (!target) {
    entry.error = std::move(target.error());
    return std::nullopt;
  }
  if (*target) entry.destination = common::path_text(**target);
  auto modified = modification_time(file.path);
  if (!modified) {
    entry.error = std::move(modified.error());
    return std::nullopt;
  }
  auto content = fingerprint(file.path);
  if (!content) {
    entry.error = std::move(content.error());
    return std::nullopt;
  }
  return Planned{rule, entry, std::move(*content), *modified};
}

// The entry as it is on disk now against what the preview saw; the code or text of the
// first difference, or the file's facts and its rule when nothing changed.
common::Result<std::pair<rules::FileInfo, db::Rule>> check_again(const Planned& planned,
                                                                 const fs::path& path) {
  if (left_alone(path)) return common::fail("preview.changed");
  if (rules::is_file_locked(path)) return common::fail("preview.locked");
  auto file = rules::scan_file(path);
  if (!file) return common::fail("preview.changed");
  auto rule = rules::find_matching_rule(*file);
  if (!rule) return common::fail("preview.changed");
  // Any edit of any field counts, the notification text included.
  if (db::to_compact_json(*rule) != db::to_compact_json(planned.rule)) {
    return common::fail("preview.changed");
  }
  auto content = fingerprint(path);
  if (!content) return common::fail(std::move(content.error()));
  if (*content != planned.fingerprint) return common::fail("preview.changed");
  auto modified = modification_time(path);
  if (!modified) return common::fail(std::move(modified.error()));
  if (*modified != planned.modified) return common::fail("preview.changed");
  return std::pair{std::move(*file), std::move(*rule)};
}

// The entry's result, or the error that stops the whole application: a record that
// cannot be written.
common::Result<OperationResult> apply_entry(const Planned& planned, std::string_view run_id) {
  const PreviewEntry& entry = planned.entry;
  OperationResult result{entry.id, entry.source, false, std::nullopt};
  const fs::path path(entry.source);
  auto current = check_again(planned, path);
  if (!current) {
    result.error = std::move(current.error());
    return result;
  }
  const auto& [file, rule] = *current;
  std::optional<fs::path> target;
  if (entry.destination) target = fs::path(*entry.destination);

  db::ActionLog log;
  log.timestamp = common::system_clock().utc_now();
  log.source_path = entry.source;
  log.destination_path = entry.destination;
  log.action = rule.action;
  log.file_name = file.name;
  log.file_type = rule.name;
  log.run_id = std::string(run_id);
  log.trigger = "approved";
  log.file_extension = file.extension;
  log.file_size = file.size;
  log.fingerprint = planned.fingerprint;
  if (auto done = execute_recorded(path, rule, target, log); !done) {
    if (done.error().stops_run) return common::fail(std::move(done.error().text));
    result.error = std::move(done.error().text);
    return result;
  }
  result.success = true;
  return result;
}

}  // namespace

void set_plan_clock(common::Clock& clock) {
  const std::lock_guard plans(PLANS.mutex);
  PLANS.clock = &clock;
}

common::Result<Preview> preview(const std::optional<std::vector<fs::path>>& paths) {
  const std::lock_guard operation(OPERATION_LOCK);

  std::vector<fs::path> candidates;
  if (paths) {
    candidates = *paths;
  } else {
    auto listed = files_of_watched_folders();
    if (!listed) return common::fail(std::move(listed.error()));
    candidates = std::move(*listed);
  }

  Preview result{new_run_id(), {}};
  ReservedSet reserved;
  std::unordered_set<std::string> seen;
  std::vector<Planned> plan;
  // One moment for every date placeholder, so that a preview across midnight plans
  // one day's folders.
  const common::UtcTime now = common::system_clock().utc_now();

  // path's ordering compares component by component, each by its bytes.
  std::ranges::sort(candidates);
  for (const auto& path : candidates) {
    // By bytes, not path key: two names that are not UTF-8 can share one path key, and
    // each must get its own entry saying it is left in place.
    if (!seen.insert(path.native()).second) continue;
    if (left_alone(path)) continue;
    const auto file = rules::scan_file(path);
    if (!file) continue;
    auto already = processed(path, false);
    if (!already) return common::fail(std::move(already.error()));
    if (*already) continue;
    const auto rule = rules::find_matching_rule(*file);
    if (!rule || rule->action == "ignore") continue;

    PreviewEntry entry;
    entry.id = new_run_id();
    entry.source = common::path_text(path);
    entry.rule = rule->name;
    entry.action = rule->action;
    entry.size = file->size;
    entry.warning = suspicious_name(path);
    if (auto planned = plan_entry(*file, *rule, entry, reserved, now)) {
      plan.push_back(std::move(*planned));
    }
    result.entries.push_back(std::move(entry));
  }

  const std::lock_guard plans(PLANS.mutex);
  const common::MonotonicTime stored_at = plans_now();
  std::erase_if(PLANS.plans, [&](const auto& held) {
    return std::chrono::floor<std::chrono::seconds>(stored_at - held.second.created) >=
           kPreviewLifetime;
  });
  if (PLANS.plans.size() >= kMaxOpenPreviews) {
    return common::fail("Too many open previews. Close an older preview.");
  }
  PLANS.plans.emplace(result.id, CachedPlan{std::move(plan), stored_at});
  return result;
}

common::Result<std::vector<OperationResult>> apply(std::string_view preview_id,
                                                   const std::vector<std::string>& selected_ids) {
  const std::lock_guard operation(OPERATION_LOCK);
  std::optional<CachedPlan> plan;
  {
    // Taken out whatever follows: a plan is applied at most once.
    const std::lock_guard plans(PLANS.mutex);
    const auto held = PLANS.plans.find(std::string(preview_id));
    if (held == PLANS.plans.end()) return common::fail("preview.expired");
    plan = std::move(held->second);
    PLANS.plans.erase(held);
    if (plans_now() - plan->created > kPreviewLifetime) return common::fail("preview.expired");
  }

  const std::string run_id = new_run_id();
  const std::unordered_set<std::string> selected(selected_ids.begin(), selected_ids.end());
  std::vector<OperationResult> results;
  for (const auto& planned : plan->planned) {
    if (!selected.contains(planned.entry.id)) continue;
    auto result = apply_entry(planned, run_id);
    // The entries applied so far stand in the log; the next one would have no record.
    if (!result) return common::fail(std::move(result.error()));
    results.push_back(std::move(*result));
  }
  return results;
}

void discard(std::string_view preview_id) {
  const std::lock_guard plans(PLANS.mutex);
  PLANS.plans.erase(std::string(preview_id));
}

}  // namespace operations
