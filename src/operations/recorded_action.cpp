// An action and its record: the record goes first, the action second, and a start after
// a crash settles the actions that were in flight.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

namespace fs = std::filesystem;

// A process that another user runs answers EPERM: it lives all the same.
bool still_runs(int64_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the interrupted action happened, finishing it where only the source's name
// is left to go. The source still holding the recorded content is the one sign that it
// did not, unless the target holds the very same file: the link of a move on one file
// system (the same inode), or the published copy of a move across file systems (the
// same content and modification time).
bool action_happened(const db::ActionLog& record) {
  if (!record.fingerprint) return true;
  const fs::path source(record.source_path);
  struct stat at_source;
  if (::lstat(source.c_str(), &at_source) != 0 || !S_ISREG(at_source.st_mode)) return true;
  const auto content = fingerprint(source);
  if (!content || *content != *record.fingerprint) return true;
  if (!record.destination_path) return false;

  const fs::path target(*record.destination_path);
  struct stat at_target;
  if (::lstat(target.c_str(), &at_target) != 0 || !S_ISREG(at_target.st_mode)) return false;
  bool placed = same_file(at_source, at_target);
  if (!placed && same_time(at_source, at_target)) {
    const auto copied = fingerprint(target);
    placed = copied && *copied == *record.fingerprint;
  }
  if (!placed) return false;
  // Should the name stay, the file simply has both; nothing is lost either way.
  (void)::unlink(source.c_str());
  return true;
}

}  // namespace

db::ActionLog action_record(const rules::FileInfo& file, const db::Rule& rule,
                            std::string fingerprint, std::string_view run_id,
                            const db::RunTrigger& trigger, common::UtcTime now) {
  db::ActionLog record;
  record.timestamp = now;
  record.source_path = common::path_text(file.path);
  record.action = rule.action;
  record.file_name = file.name;
  record.file_type = rule.name;
  record.run_id = std::string(run_id);
  record.trigger = trigger;
  record.file_extension = file.extension;
  record.file_size = file.size;
  record.fingerprint = std::move(fingerprint);
  return record;
}

rules::RunResult<void> execute_recorded(const fs::path& source, const db::Rule& rule,
                                        const std::optional<fs::path>& target,
                                        const db::ActionLog& record) {
  auto id = db::log_action_ahead(record);
  if (!id) {
    return tl::unexpected(
        rules::RunError{fmt::format("History could not be saved: {}", id.error()), true});
  }
  auto done = execute_destination(source, rule, target);
  if (done) return {};
  // A record left behind here is withdrawn by the next start, which finds the file at
  // its source.
  const bool withdrawn = db::withdraw_action(*id).has_value();
  return tl::unexpected(rules::RunError{std::move(done.error()), !withdrawn});
}

common::Result<size_t> recover_interrupted_actions() {
  TARNU_ASSIGN_OR_RETURN(const auto actions, db::get_actions_in_flight());
  size_t settled = 0;
  for (const db::ActionInFlight& action : actions) {
    if (still_runs(action.pid)) continue;
    const auto& record = action.record;
    if (record && record->destination_path) {
      if (const auto folder = common::parent_of(fs::path(*record->destination_path))) {
        remove_unfinished_copies(*folder);
      }
    }
    // An undone record, or one cleared from the log, has been settled by its user.
    const bool happened = !record || record->undone || action_happened(*record);
    TARNU_RETURN_IF_FAILED(happened ? db::forget_action_in_flight(action.log_id)
                                    : db::withdraw_action(action.log_id));
    ++settled;
  }
  return settled;
}

}  // namespace operations
