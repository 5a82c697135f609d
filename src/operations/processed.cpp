// The processed-file lookup: is the file at a path one the program put there, unchanged?
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "operations/operations.h"

namespace operations {
namespace {

constexpr const char* kRecordedFingerprint =
    "SELECT fingerprint FROM processed_files WHERE path=?1 AND (restored=0 OR ?2=1)";

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

std::string store_error_text(sqlite3* connection) {
  return db::StoreError::sqlite(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection))
      .message;
}

// The recorded fingerprint of the path, if any. Holds the store only for the query.
common::Result<std::optional<std::string>> recorded_fingerprint(const std::string& path,
                                                                bool include_restored) {
  db::StoreLock store;
  sqlite3* connection = store.connection();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection, kRecordedFingerprint, -1, &raw, nullptr) != SQLITE_OK) {
    return common::fail(store_error_text(connection));
  }
  const Statement statement(raw);
  if (sqlite3_bind_text(raw, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_bind_int(raw, 2, include_restored ? 1 : 0) != SQLITE_OK) {
    return common::fail(store_error_text(connection));
  }
  std::optional<std::string> recorded;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    if (recorded) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    recorded.emplace(text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes(raw, 0)));
  }
  if (step != SQLITE_DONE) return common::fail(store_error_text(connection));
  return recorded;
}

}  // namespace

common::Result<bool> processed(const std::filesystem::path& path, bool include_restored) {
  auto recorded = recorded_fingerprint(path_key(path), include_restored);
  if (!recorded) return common::fail(std::move(recorded.error()));
  if (!*recorded) return false;
  // The store is free again: a large file never holds up other store users.
  auto current = fingerprint(path);
  if (!current) return common::fail(std::move(current.error()));
  return *current == **recorded;
}

}  // namespace operations
