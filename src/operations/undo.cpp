// Undo of one recorded move or rename: checks that nothing can be lost, moves the file
// back and records the restored path.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "db/sqlite_statement.h"
#include "operations/operations.h"

namespace operations {
namespace {

struct UndoableRecord {
  std::string source_path;
  std::string destination_path;
  std::optional<std::string> fingerprint;
};

common::Result<UndoableRecord> read_undoable(int64_t id) {
  db::StoreLock store;
  auto select = db::sql::Statement::prepare(
      store.connection(),
      "SELECT source_path,destination_path,fingerprint FROM action_logs WHERE id=?1 AND undone=0 "
      "AND action IN ('move','rename')");
  if (!select) return tl::unexpected(std::move(select.error()));
  select->bind(1, id);
  auto row = select->step();
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return db::sql::no_rows();
  UndoableRecord record;
  db::sql::RowReader in(*select);
  in.read(0, record.source_path, &db::sql::Statement::text)
      .read(1, record.destination_path, &db::sql::Statement::text)
      .read(2, record.fingerprint, &db::sql::Statement::optional_text);
  return in.finish(std::move(record));
}

// Whether an entry exists at the path, links followed. Only "no such entry" means free:
// any other failure (a file where a folder should be, no permission) is reported rather
// than taken for an empty place, which std::filesystem::exists would do for ENOTDIR.
common::Result<bool> occupied(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return common::fail(common::last_os_error());
}

common::Status run(sqlite3* connection, const char* sql, int64_t id) {
  auto statement = db::sql::Statement::prepare(connection, sql);
  if (!statement) return tl::unexpected(std::move(statement.error()));
  return statement->bind(1, id).run();
}

common::Status record_restored(int64_t id, const UndoableRecord& record) {
  db::StoreLock store;
  sqlite3* connection = store.connection();
  return db::sql::in_transaction(connection, [&]() -> common::Status {
    if (auto done = run(connection, "UPDATE action_logs SET undone=1 WHERE id=?1", id); !done) {
      return done;
    }
    auto restored = db::sql::Statement::prepare(
        connection,
        "INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES (?1,?2,1)");
    if (!restored) return tl::unexpected(std::move(restored.error()));
    if (auto done = restored->bind(1, record.source_path).bind(2, record.fingerprint).run();
        !done) {
      return done;
    }
    auto left =
        db::sql::Statement::prepare(connection, "DELETE FROM processed_files WHERE path=?1");
    if (!left) return tl::unexpected(std::move(left.error()));
    return left->bind(1, record.destination_path).run();
  });
}

}  // namespace

common::Result<bool> undo_one(int64_t id) {
  auto record = db::as_text(read_undoable(id));
  if (!record) return common::fail(std::move(record.error()));
  // The page offers no undo for an empty fingerprint either: no content can match it.
  if (!record->fingerprint || record->fingerprint->empty())
    return common::fail("history.unverified");

  auto taken = occupied(record->source_path);
  if (!taken) return common::fail(std::move(taken.error()));
  if (*taken) return common::fail("history.conflict");

  auto current = fingerprint(record->destination_path);
  if (!current) return common::fail(std::move(current.error()));
  if (*current != *record->fingerprint) return common::fail("history.changed");

  // Should something appear at the old place after the test above, the mover's link
  // or exclusive create refuses it: nothing is overwritten either way.
  if (auto moved = move_without_overwrite(record->destination_path, record->source_path); !moved) {
    return common::fail(std::move(moved.error()));
  }
  if (auto recorded = db::as_text(record_restored(id, *record)); !recorded) {
    return common::fail(std::move(recorded.error()));
  }
  return true;
}

}  // namespace operations
