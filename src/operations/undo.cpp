// Undo of one recorded move or rename: checks that nothing can be lost, moves the file
// back and records the restored path.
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

  TARNU_ASSIGN_OR_RETURN(const std::string current, fingerprint(record.destination_path));
  if (current != *record.fingerprint) return common::fail("history.changed");

  // Should something appear at the old place after the test above, the mover's link
  // or exclusive create refuses it: nothing is overwritten either way.
  TARNU_RETURN_IF_FAILED(move_without_overwrite(record.destination_path, record.source_path));
  TARNU_RETURN_IF_FAILED(db::record_undone(id, record));
  return true;
}

}  // namespace operations
