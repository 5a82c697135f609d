// An action and its record: the record goes first, the action second, and a start after
// a crash settles the actions and undos that were in flight.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

namespace fs = std::filesystem;

bool same_inode(const common::FileIdentity& a, const common::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool same_size_and_time(const common::FileLook& a, const common::FileLook& b) {
  return a.size == b.size && a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// Whether the file at `to` is a finished copy of the file at `from`: a copy across file
// systems carries the source's size, modification time and bytes.
bool holds_copy_of(const fs::path& to, const common::FileLook& at_to, const fs::path& from,
                   const common::FileLook& at_from) {
  if (!at_to.regular || !same_size_and_time(at_to, at_from)) return false;
  const auto copied = fingerprint(to);
  const auto original = fingerprint(from);
  return copied && original && *copied == *original;
}

// Finishes the move of `file` from `from` to `to` (no `to`: into the trash) that a
// process was killed in, where only the old name is left to go, and answers whether it
// happened. It did not happen only while `from` still holds that very file; then it is
// finished when `to` holds the file too (a link) or a finished copy of it, and did not
// happen otherwise.
bool finish_killed_move(const fs::path& from, const std::optional<fs::path>& to,
                        const common::FileIdentity& file) {
  const auto at_from = common::look_at(from);
  if (!at_from || !same_inode(at_from->identity, file)) return true;
  const auto at_to = to ? common::look_at(*to) : common::Result<common::FileLook>();
  const bool linked = to && at_to && same_inode(at_to->identity, at_from->identity);
  // The number is in use at `from`, so only the recorded file can hold it at both names;
  // its change time has moved with the link, so it is not asked.
  if (!linked) {
    if (!common::is_recorded_file(at_from->identity, file)) return true;
    if (!to || !at_to || !holds_copy_of(*to, *at_to, from, *at_from)) return false;
  }
  // Should the name stay, the file simply has both; nothing is lost either way.
  (void)::unlink(from.c_str());
  return true;
}

// A file written between its fingerprint and its link is moved as it is by then, so its
// record takes the content actually moved. A copy across file systems was compared with
// its source already, and lands on another device.
void record_what_was_moved(int64_t id, const fs::path& target,
                           const common::FileLook& fingerprinted, const std::string& recorded) {
  const auto moved = common::look_at(target);
  if (!moved || moved->identity.device != fingerprinted.identity.device) return;
  if (same_inode(moved->identity, fingerprinted.identity) &&
      same_size_and_time(*moved, fingerprinted)) {
    return;
  }
  const auto content = fingerprint(target);
  if (!content || *content == recorded) return;
  (void)db::correct_recorded_fingerprint(id, common::path_text(target), *content);
}

// Another process on the store may have moved the file between this one's look at it and
// the moves lock: once it holds the lock, the file must still be at its source, or the
// action is not begun. Its record written ahead would otherwise be of a move that can no
// longer happen, which a kill before its withdrawal would leave standing beside the
// other process's record. The system's error text when nothing is at the source, as the
// mover would give.
common::Status still_at_source(const fs::path& source, const common::FileIdentity& file) {
  TARNU_ASSIGN_OR_RETURN(const common::FileLook now, common::look_at(source));
  if (!same_inode(now.identity, file)) {
    return common::fail(fmt::format("Another file took the place of {} before it was moved",
                                    common::path_text(source)));
  }
  return {};
}

// How a mark in flight is settled: nothing to look at (the record was cleared from the
// log, or the mark is an older version's without its file), or the move it was about
// and the file that was to go, finished as finish_killed_move does.
bool finish_marked_move(const db::ActionInFlight& mark) {
  const auto& record = *mark.record;
  if (mark.kind == db::InFlight::kUndo) {
    if (!record.destination_path) return true;
    return finish_killed_move(fs::path(*record.destination_path), fs::path(record.source_path),
                              *mark.file);
  }
  std::optional<fs::path> to;
  if (record.destination_path) to = fs::path(*record.destination_path);
  return finish_killed_move(fs::path(record.source_path), to, *mark.file);
}

// The folder the mark's file was to go to, where a copy under way may be left.
std::optional<fs::path> target_folder(const db::ActionInFlight& mark) {
  const auto& record = mark.record;
  if (!record) return std::nullopt;
  if (mark.kind == db::InFlight::kUndo) return common::parent_of(fs::path(record->source_path));
  if (!record->destination_path) return std::nullopt;
  return common::parent_of(fs::path(*record->destination_path));
}

}  // namespace

std::optional<db::MovedBetween> moved_between(const db::Rule& rule, const fs::path& source,
                                              const std::optional<fs::path>& target) {
  if (!rule.action.moves_file() || !target) return std::nullopt;
  return moved_between(source, *target);
}

std::optional<db::MovedBetween> moved_between(const fs::path& source, const fs::path& target) {
  const auto from = common::parent_of(source);
  const auto to = common::parent_of(target);
  if (!from || !to) return std::nullopt;
  return db::MovedBetween{*to, *from};
}

bool another_process_runs(const common::ProcessIdentity& process) {
  // This process's id names this process, or one that ran before it.
  if (process.pid == common::this_process().pid) return false;
  return common::process_runs(process);
}

bool another_process_runs(int64_t pid) {
  return another_process_runs(common::ProcessIdentity{pid, std::nullopt, std::nullopt});
}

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
                                        const db::ActionLog& record,
                                        const common::FileLook& fingerprinted) {
  auto moving = db::FileMoveLock::take();
  if (!moving) return tl::unexpected(rules::RunError{std::move(moving.error()), true});
  if (auto still = still_at_source(source, fingerprinted.identity); !still) {
    return tl::unexpected(rules::RunError{std::move(still.error()), false});
  }
  auto id = db::log_action_ahead(record, fingerprinted.identity);
  if (!id) {
    return tl::unexpected(
        rules::RunError{fmt::format("History could not be saved: {}", id.error()), true});
  }
  auto done = execute_destination(source, rule, target);
  if (!done) {
    // A mark that cannot be withdrawn now stays in flight: the next start finds the file
    // at its source and withdraws the record then.
    const bool withdrawn = db::withdraw_action(*id).has_value();
    const bool try_again = std::ranges::any_of(
        kLeftWhileWritten, [&](std::string_view end) { return done.error().ends_with(end); });
    return tl::unexpected(rules::RunError{std::move(done.error()), !withdrawn, try_again});
  }
  db::note_action_ended(*id, moved_between(rule, source, target));
  if (target && record.fingerprint) {
    record_what_was_moved(*id, *target, fingerprinted, *record.fingerprint);
  }
  return {};
}

common::Result<size_t> recover_interrupted_actions() {
  TARNU_ASSIGN_OR_RETURN(const auto marks, db::get_actions_in_flight());
  size_t settled = 0;
  for (const db::ActionInFlight& mark : marks) {
    if (another_process_runs(mark.process)) continue;
    if (const auto folder = target_folder(mark)) remove_unfinished_copies(*folder);
    const auto& record = mark.record;
    // A record cleared from the log leaves nothing to settle, and one undone since its
    // action has been settled by its user.
    const bool settled_by_user = !record || (mark.kind == db::InFlight::kAction && record->undone);
    // Without the file's identity (a mark of an older version) nothing tells a new file
    // at the source from the recorded one, so the record stays and no file is touched.
    const bool happened = settled_by_user || !mark.file || finish_marked_move(mark);
    TARNU_RETURN_IF_FAILED(happened ? db::forget_action_in_flight(mark.log_id)
                                    : db::withdraw_action(mark.log_id));
    ++settled;
  }
  // Every mark of an ended process's batch is settled now.
  TARNU_ASSIGN_OR_RETURN(const auto batches, db::get_flight_batches());
  for (const db::FlightBatch& batch : batches) {
    if (another_process_runs(batch.process)) continue;
    TARNU_RETURN_IF_FAILED(db::forget_flight_batch(batch.key));
  }
  return settled;
}

}  // namespace operations
