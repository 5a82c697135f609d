// The worker: every tick it takes the due files of the grace queue, checks each once
// more, runs the pipeline and reports the outcomes to the page and the desktop.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "db/db.h"
#include "i18n/i18n.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "tray/tray.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

using common::Json;

// The file still lies, as the regular file it was, directly in an enabled "silent"
// folder: its folder may have been disabled, paused or put under review since it was
// queued. Parent and stored path are compared as folder texts: an earlier version
// stored "/x/Downloads/", whose files have the parent "/x/Downloads".
bool still_automatic(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const auto parent = common::parent_of(path);
  if (!parent) return false;
  const std::string parent_text = common::path_text(*parent);
  const auto folders = db::get_watched_folders();
  if (!folders) return false;
  const auto folder = std::ranges::find_if(*folders, [&](const db::WatchedFolder& stored) {
    return common::folder_text(stored.path) == parent_text;
  });
  return folder != folders->end() && folder->enabled && folder->mode.organizes_without_asking();
}

std::string parent_text(const std::filesystem::path& path) {
  const auto parent = common::parent_of(path);
  return parent ? common::path_text(*parent) : std::string();
}

// The last file organized in a tick.
struct OrganizedFile {
  std::string file;
  std::string rule;
  std::string folder;
  // Where the file went as the rule's message names it: its path, or "Recycle Bin".
  std::string destination;
  // The rule's message, when it has one that is not blank.
  std::optional<std::string> message_template;
};

// The success form of "file-organized", and what the notification needs of it.
OrganizedFile report_organized(lib::AppHandle& app, const std::filesystem::path& source,
                               const rules::Organized& organized) {
  const auto name = common::file_name_of(source);
  const std::string file = name ? common::lossy_utf8(*name) : std::string();
  const std::string destination = organized.destination.value_or(std::string());
  const std::string shown = organized.rule.action.trashes_file() ? "Recycle Bin" : destination;

  std::optional<std::string> destination_parent;
  if (organized.destination) {
    if (const auto parent = common::parent_of(*organized.destination)) {
      destination_parent = common::path_text(*parent);
    }
  }
  std::string folder = destination_parent ? *destination_parent : parent_text(source);

  std::optional<std::string> message_template;
  std::optional<std::string> message;
  const auto& stored = organized.rule.notification_message;
  if (stored && !common::trim_white_space(*stored).empty()) {
    message_template = *stored;
    message = render_notification_message(*stored, file, organized.rule.name, shown);
  }

  app.emit(lib::events::kFileOrganized, Json{{"action", organized.rule.action},
                                             {"destination", destination},
                                             {"destination_folder", folder},
                                             {"file", file},
                                             {"message", message ? Json(*message) : Json(nullptr)},
                                             {"rule", organized.rule.name},
                                             {"success", true}});
  return {file, organized.rule.name, std::move(folder), shown, std::move(message_template)};
}

// The names in the text of a notification are shown as common::shown_name shows them; the
// page gets them as they are in "file-organized" and shows them its own way.
std::string notification_body(lib::AppHandle& app, uint64_t count, const OrganizedFile& last) {
  if (count == 1) {
    const std::string file = common::shown_name(last.file);
    const std::string rule = common::shown_name(last.rule);
    return last.message_template ? render_notification_message(*last.message_template, file, rule,
                                                               common::shown_name(last.destination))
                                 : fmt::format("{} \u2192 {}", file, rule);
  }
  const i18n::TrayI18n texts(tray::tray_lang(app));
  return i18n::fill_placeholder(texts.get("organized"), fmt::format("{}", count));
}

}  // namespace

std::string render_notification_message(std::string_view message_template, std::string_view file,
                                        std::string_view rule, std::string_view destination) {
  std::string text(message_template);
  common::replace_all(text, "{file}", file);
  common::replace_all(text, "{rule}", rule);
  common::replace_all(text, "{destination}", destination);
  return text;
}

Worker::Worker(std::shared_ptr<lib::AppHandle> app, std::shared_ptr<GraceQueue> grace_queue,
               std::shared_ptr<const common::Clock> clock, std::chrono::milliseconds interval)
    : app_(std::move(app)),
      grace_queue_(std::move(grace_queue)),
      clock_(std::move(clock)),
      interval_(interval),
      thread_([this] { run(); }) {}

Worker::~Worker() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  thread_.join();
}

void Worker::run() {
  std::unique_lock lock(stop_mutex_);
  while (!stop_signal_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    tick();
    lock.lock();
  }
}

std::unordered_set<std::string> Worker::unanswered_folders(const std::vector<PendingFile>& due) {
  std::unordered_set<std::string> unanswered;
  std::vector<std::string> folders;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
  std::vector<std::function<void()>> looks;
  {
    std::lock_guard lock(looks_mutex_);
    std::erase_if(unanswered_looks_, [](const auto& look) { return look.second->load(); });
    std::unordered_set<std::string> looked_at;
    for (const PendingFile& file : due) {
      std::string folder = parent_text(file.path);
      if (unanswered_looks_.contains(folder)) {
        unanswered.insert(std::move(folder));
        continue;
      }
      if (!looked_at.insert(folder).second) continue;
      auto look_ended = std::make_shared<std::atomic<bool>>(false);
      looks.emplace_back([path = file.path, look_ended] {
        common::look_at_file(path);
        *look_ended = true;
      });
      ended.push_back(std::move(look_ended));
      folders.push_back(std::move(folder));
    }
  }
  if (looks.empty()) return unanswered;
  const std::vector<bool> answered = common::looks_in_time(std::move(looks));
  const std::lock_guard lock(looks_mutex_);
  for (size_t i = 0; i < folders.size(); ++i) {
    if (answered[i]) continue;
    // A tick on another thread may have found the same folder held meanwhile.
    if (unanswered_looks_.emplace(folders[i], ended[i]).second) {
      fmt::print(stderr, "[watcher] {}; its due files wait until it answers\n",
                 common::folder_does_not_answer(folders[i]));
    }
    unanswered.insert(std::move(folders[i]));
  }
  return unanswered;
}

void Worker::tick() {
  const common::MonotonicTime now = clock_->monotonic_now();
  const auto due = grace_queue_->take_due(now);
  // An empty tick touches neither the store nor the run-id counter.
  if (due.empty()) return;
  const std::string run_id = operations::new_run_id(*clock_);
  uint64_t count = 0;
  OrganizedFile last;

  const auto settings = db::get_settings();
  // An unreadable settings row keeps the check on, as the pipeline does.
  const bool lock_check = !settings || settings->lock_check_enabled;
  const int64_t grace = settings ? settings->grace_period_seconds : 300;
  const auto wait_again = [&](const std::filesystem::path& path) {
    grace_queue_->queue(path, ready_time(now, std::min(grace, kBeingWrittenLookSeconds)), true);
  };
  rules::FilesInUse in_use;  // one look for the whole tick
  const auto unanswered = unanswered_folders(due);

  for (const auto& [path, ready_at, was_being_written] : due) {
    // Its folder would hold the worker, and the operation lock with it: the file is left
    // as it is until the folder answers again.
    if (!unanswered.empty() && unanswered.contains(parent_text(path))) {
      wait_again(path);
      continue;
    }
    if (!still_automatic(path)) continue;
    if (operations::suspicious_name(path)) {
      app_->emit(lib::events::kFileWarning, Json(common::path_text(path)));
      continue;
    }
    // A file the mover left because it was being written is watched for its writers
    // even where the user lets the pipeline move files in use: it cannot be copied to
    // another device while it is written.
    if (rules::being_written(path, in_use, lock_check || was_being_written)) {
      wait_again(path);
      continue;
    }
    if (was_being_written) {
      grace_queue_->queue(path, ready_time(now, grace));
      continue;
    }
    auto outcome = rules::process_file_in_run(path, run_id, "automatic", *clock_, in_use);
    if (!outcome && outcome.error().try_again) {
      wait_again(path);
      continue;
    }
    if (!outcome) {
      app_->emit(lib::events::kFileOrganized, Json{{"error", outcome.error().text},
                                                   {"file", common::path_text(path)},
                                                   {"success", false}});
      // Without a record no file may be touched: the rest of the batch stays where it is.
      if (outcome.error().stops_run) break;
      continue;
    }
    if (!*outcome) continue;
    ++count;
    last = report_organized(*app_, path, **outcome);
  }

  // Nothing is left to open later: the folder opens only when the user clicks this
  // notification, never on its own at the next focus of a window.
  if (count == 0) return;
  std::string body = notification_body(*app_, count, last);
  // File names come from anywhere, the internet included: a server that reads markup
  // must show "<b>" in a name as it is.
  if (app_->notifications_use_markup()) body = lib::escape_body_markup(body);
  app_->notify(lib::Notification{std::string(kNotificationTitle), std::move(body),
                                 Json{{"destFolder", last.folder}}});
}

}  // namespace watcher
