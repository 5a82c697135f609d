// Admission of a file seen by a watch or an initial scan: the file checks, the undo
// guard, and the choice between the grace queue and the waiting list.
#include <cstdio>

#include <fmt/format.h>

#include "db/db.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "tray/tray.h"
#include "watcher/watcher.h"

namespace watcher {
// Falls back to 300 seconds when the settings cannot be read, so an unreadable store still leaves
// files a grace period.
int64_t stored_grace_period_seconds() {
  const auto settings = db::get_settings();
  return settings ? settings->grace_period_seconds : 300;
}

// The error_code overload makes a missing or unreachable path count as no regular file instead of
// throwing, so the path of a removed file normally stops here. The store is asked last, only about
// files that passed the other checks.
bool passes_file_checks(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  if (rules::should_ignore_file(path)) return false;
  if (rules::is_file_ignored_by_tarnuignore(path)) return false;
  return !db::is_baseline_file(path);
}

void AdmissionGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void admit_file(const FolderBindings& folder, const std::filesystem::path& path) {
  std::string text = common::path_text(path);
  if (folder.recently_restored->guards(text, folder.clock->monotonic_now())) return;

  // A suspicious name goes to the waiting list even with review mode off; only the remaining files
  // enter the grace queue.
  if (!folder.review_mode && !operations::suspicious_name(path)) {
    const int64_t grace = stored_grace_period_seconds();
    folder.gate->pass(
        [&] { folder.grace_queue->queue(path, ready_time(folder.clock->monotonic_now(), grace)); });
    return;
  }

  const auto name = common::file_name_of(path);
  uint64_t waiting = 0;
  // A false result means the file was not added, so neither the event nor the tooltip may report
  // it. `text` is moved from here and must not be used afterwards.
  if (!folder.gate->pass([&] { waiting = folder.waiting_list->add(std::move(text)); })) return;
  folder.app->emit(lib::events::kFileDetected,
                   common::Json{{"file", name ? common::lossy_utf8(*name) : std::string()},
                                {"folder", folder.watched_folder}});
  tray::update_tray_tooltip(*folder.app, waiting);
}

void admit_checked_file(const FolderBindings& folder, const std::filesystem::path& path,
                        bool arrival) {
  if (!passes_file_checks(path)) return;
  // Only an arrival prints the error, so repeated writes to the same file don't repeat it.
  if (auto text = rules::ensure_text_path(path); !text) {
    if (arrival) fmt::print(stderr, "[watcher] {}\n", text.error());
    return;
  }
  admit_file(folder, path);
}

void handle_watch_event(const FolderBindings& folder, const common::Result<WatchEvent>& event) {
  if (!event) return;
  switch (event->kind) {
    case EventKind::kCreate:
    case EventKind::kModify:
    case EventKind::kRemove:
      break;
    case EventKind::kAccess:
    case EventKind::kOther:
      return;
  }
  // Must come before the loop: passes_file_checks rejects baseline files, so a stale entry would
  // keep out a new file under a removed one's name.
  db::forget_removed_baseline(event->paths);
  for (const auto& path : event->paths) {
    admit_checked_file(folder, path, event->kind == EventKind::kCreate);
    if (event->kind != EventKind::kRemove) continue;
    // The end of a companion file can be the moment its download becomes admissible, so the
    // download is checked although the event names only the companion.
    if (const auto download = rules::download_of_companion(path)) {
      admit_checked_file(folder, *download, false);
    }
  }
}

}  // namespace watcher
