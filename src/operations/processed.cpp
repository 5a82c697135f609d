// The processed-file lookup: is the file at a path one the program put there, unchanged?
#include <optional>
#include <string>

#include "db/sqlite_statement.h"
#include "operations/operations.h"

namespace operations {
namespace {

// The recorded fingerprint of the path, if any.
common::Result<std::optional<std::string>> fingerprint_on_record(sqlite3* connection,
                                                                 const std::string& path,
                                                                 bool include_restored) {
  auto statement = db::sql::Statement::prepare(
      connection, "SELECT fingerprint FROM processed_files WHERE path=?1 AND (restored=0 OR ?2=1)");
  if (!statement) return tl::unexpected(std::move(statement.error()));
  statement->bind(1, path).bind(2, int64_t{include_restored ? 1 : 0});
  std::optional<std::string> recorded;
  for (;;) {
    auto row = statement->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) return recorded;
    // The path is the table's key, so there is at most one row; the first one counts.
    if (recorded) continue;
    auto text = statement->text(0);
    if (!text) return tl::unexpected(std::move(text.error()));
    recorded = std::move(*text);
  }
}

}  // namespace

common::Result<std::optional<std::string>> recorded_fingerprint(const db::ReadTransaction& reads,
                                                                const std::filesystem::path& path,
                                                                bool include_restored) {
  return fingerprint_on_record(reads.connection(), path_key(path), include_restored);
}

common::Result<bool> processed_as_recorded(const std::optional<std::string>& recorded,
                                           const std::filesystem::path& path) {
  if (!recorded) return false;
  auto current = fingerprint(path);
  if (!current) return common::fail(std::move(current.error()));
  return *current == *recorded;
}

common::Result<bool> processed(const std::filesystem::path& path, bool include_restored) {
  auto recorded = [&] {
    // Held only for the query: a large file never holds up other store users.
    db::StoreLock store;
    return db::as_text(fingerprint_on_record(store.connection(), path_key(path), include_restored));
  }();
  if (!recorded) return common::fail(std::move(recorded.error()));
  return processed_as_recorded(*recorded, path);
}

}  // namespace operations
