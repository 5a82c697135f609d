// Undo of one recorded move or rename: checks that nothing can be lost, records the undo
// ahead, moves the file back, and takes the record back if the move fails.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "operations/operations.h"

namespace operations {
namespace {

// Whether an entry exists at the path, links followed. Only "no such entry" means free:
// any other failure (a file where a folder should be, no permission) is reported rather
// than taken for an empty place, which std::filesystem::exists would do for ENOTDIR.
common::Result<bool> occupied(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return common::fail(common::last_os_error());
}

}  // namespace

common::Result<bool> undo_one(int64_t id) {
  TARNU_ASSIGN_OR_RETURN(const db::UndoableAction record, db::get_undoable_action(id));
  // The page offers no undo for an empty fingerprint either: no content can match it.
  if (!record.fingerprint || record.fingerprint->empty()) return common::fail("history.unverified");

  TARNU_ASSIGN_OR_RETURN(const bool taken, occupied(record.source_path));
  if (taken) return common::fail("history.conflict");

  TARNU_ASSIGN_OR_RETURN(const Fingerprint current, fingerprint_file(record.destination_path));
  if (current.digest != *record.fingerprint) return common::fail("history.changed");

  // Recorded first, as every move is: a kill during the move back leaves the mark for the
  // next start, which finds the file at one of the two places and the record says which.
  TARNU_ASSIGN_OR_RETURN(const db::FileMoveLock moving, db::FileMoveLock::take());
  // Another process may have undone the record since it was read above: read again under
  // the lock, its loser answers as for a record already undone.
  TARNU_RETURN_IF_FAILED(db::get_undoable_action(id));
  TARNU_RETURN_IF_FAILED(db::log_undo_ahead(id, record, current.look.identity));
  // Should something appear at the old place after the test above, the mover's link
  // or exclusive create refuses it: nothing is overwritten either way.
  if (auto moved = move_without_overwrite(record.destination_path, record.source_path); !moved) {
    // Left in flight when this fails too: the next start finds the file where it was.
    (void)db::withdraw_action(id);
    return tl::unexpected(std::move(moved.error()));
  }
  db::note_action_ended(id, moved_between(record.destination_path, record.source_path));
  return true;
}

}  // namespace operations
