// The per-file pipeline of a run: whether a file is touched at all, its rule, the
// action and its action-log record.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "operations/operations.h"
#include "rules/rules.h"

namespace rules {
namespace {

// Automatic and scheduled runs act only on files of enabled "silent" folders; the
// folder's mode may have changed since the file was queued.
bool lies_in_silent_folder(const std::filesystem::path& path,
                           const std::vector<db::WatchedFolder>& folders,
                           FolderPaths& folder_paths) {
  return std::ranges::any_of(folders, [&](const db::WatchedFolder& folder) {
    return folder.enabled && folder.mode.organizes_without_asking() &&
           folder_paths.lies_directly_in(path, folder.path);
  });
}

// An unreadable settings row keeps the check on: a file still being written is left alone.
bool lock_check_enabled(const operations::FileStoreView& view) {
  return !view.settings || view.settings->lock_check_enabled;
}

}  // namespace

common::Json to_json(const ScanResult& result) {
  return common::Json::array({result.file_name, result.rule_name, result.destination});
}

RunResult<std::optional<std::string>> execute_rule(const FileInfo& file, const db::Rule& rule,
                                                   db::ActionLog record,
                                                   const common::FileLook& fingerprinted) {
  // A single file never clashes with itself; clashes with files already in place are
  // found by the planner asking the file system.
  operations::ReservedSet reserved;
  auto target = operations::destination_for(file, rule, reserved, record.timestamp);
  if (!target) return tl::unexpected(RunError{std::move(target.error())});
  std::optional<std::string> destination;
  if (*target) destination = common::path_text(**target);
  record.destination_path = destination;
  TARNU_RETURN_IF_FAILED(
      operations::execute_recorded(file.path, rule, *target, record, fingerprinted));
  return destination;
}

RunResult<std::optional<Organized>> process_file_in_run(const std::filesystem::path& path,
                                                        std::string_view run_id,
                                                        const db::RunTrigger& trigger,
                                                        const common::Clock& clock) {
  FilesInUse in_use;
  return process_file_in_run(path, run_id, trigger, clock, in_use);
}

RunResult<std::optional<Organized>> process_file_in_run(const std::filesystem::path& path,
                                                        std::string_view run_id,
                                                        const db::RunTrigger& trigger,
                                                        const common::Clock& clock,
                                                        FilesInUse& in_use) {
  const std::lock_guard operation(operations::OPERATION_LOCK);
  FolderPaths folder_paths;
  const std::optional<Organized> skipped;
  const auto fail = [](std::string text) { return tl::unexpected(RunError{std::move(text)}); };

  operations::FileStoreView stored =
      operations::read_file_store(path, operations::RecordWanted::kPlacedOrRestored, true);

  if (!trigger.chosen_by_user()) {
    if (!stored.folders) return fail(std::move(stored.folders.error()));
    if (!lies_in_silent_folder(path, *stored.folders, folder_paths)) return skipped;
  }
  if (stored.in_baseline) return skipped;
  // One look at the path itself serves the lock check, the test of a download's
  // companions and the file facts.
  std::optional<struct stat> own;
  if (struct stat status{}; ::lstat(path.c_str(), &status) == 0) own = status;
  // The shared non-blocking test: a plain open for writing would wait forever on a
  // named pipe while every other file operation waits on this lock. Its handle, open
  // for reading too when the file's permissions allow, serves the fingerprint's reads.
  common::UniqueFd readable;
  if (lock_check_enabled(stored)) {
    if (!own) return skipped;
    LockCheck lock = check_lock_keeping_handle(path, *own, in_use);
    if (lock.locked) return skipped;
    if (lock.path_itself) readable = std::move(lock.readable);
  }
  // Whatever the setting: the empty file under a download's final name is no download.
  if (own ? in_use.unfinished_download(path, *own) : unfinished_download(path)) return skipped;
  if (is_file_ignored_by_tarnuignore(path)) return skipped;
  if (auto text = ensure_text_path(path); !text) return fail(std::move(text.error()));

  // The file facts reuse the look at the same file a moment before. Should the path
  // become a link or something else meanwhile, the fingerprint and the mover each refuse
  // anything but a regular file on their own look, just before they act.
  const auto file = own ? scan_file(path, *own) : scan_file(path);
  if (!file) return fail("Cannot read file metadata");
  if (!stored.recorded) return fail(std::move(stored.recorded.error()));
  auto already = operations::processed_as_recorded(*stored.recorded, path);
  if (!already) return fail(std::move(already.error()));
  if (*already) return skipped;

  auto rule = operations::rule_for(*file, stored, folder_paths);
  if (!rule) return fail("No matching rule");
  if (rule->action.leaves_file_alone()) return skipped;
  if (operations::suspicious_name(path)) return skipped;

  // Through the lock check's handle, which holds the path's own file (path_itself), a
  // look at it taken just before the reads; else the path is opened and looked at anew.
  auto content =
      readable ? operations::fingerprint_file(readable.get()) : operations::fingerprint_file(path);
  // Closed before the action: it would stand as a writer to another Tarnu's look.
  readable.reset();
  if (!content) return fail(std::move(content.error()));

  // Taken before the action, since the record is written before it.
  auto record = operations::action_record(*file, *rule, std::move(content->digest), run_id, trigger,
                                          clock.utc_now());
  TARNU_ASSIGN_OR_RETURN(auto destination,
                         execute_rule(*file, *rule, std::move(record), content->look));
  return std::optional<Organized>(Organized{std::move(*rule), std::move(destination)});
}

}  // namespace rules
