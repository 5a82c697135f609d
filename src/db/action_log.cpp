// The action log, the processed-file rows it keeps in step, and the weekly statistics.
#include <cstdio>
#include <functional>
#include <limits>

#include "db/sqlite_statement.h"

namespace db {
namespace {

// A row whose timestamp is not RFC 3339 cannot come from this program; another program
// may have written it. Such a row is left out of every listing (with a diagnostic line)
// so that the log stays usable; every other unreadable column fails the listing.
StoreResult<std::optional<ActionLog>> read_log(const sql::Statement& row) {
  using S = sql::Statement;
  ActionLog log;
  std::string timestamp;
  sql::RowReader in(row);
  in.read(0, log.id, &S::i64)
      .read(1, timestamp, &S::text)
      .read(2, log.source_path, &S::text)
      .read(3, log.destination_path, &S::optional_text)
      .read(4, log.action, &S::text)
      .read(5, log.file_name, &S::text)
      .read(6, log.file_type, &S::text)
      .read(7, log.undone, &S::boolean)
      .read(8, log.run_id, &S::optional_text)
      .read(9, log.trigger, &S::text)
      .read(10, log.file_extension, &S::text)
      .read(11, log.file_size, &S::u64)
      .read(12, log.fingerprint, &S::optional_text);
  if (in.failed()) return tl::unexpected(in.finish(std::move(log)).error());
  auto instant = common::parse_rfc3339(timestamp);
  if (!instant) {
    std::fprintf(stderr, "[store] action-log row %lld left out: %s\n",
                 static_cast<long long>(log.id.value_or(0)), instant.error().c_str());
    return std::optional<ActionLog>();
  }
  log.timestamp = *instant;
  return std::optional<ActionLog>(std::move(log));
}

// Every record of the listing in turn, highest id first; the caller holds the store.
// A row whose peeked columns are not all text is built anyway, so that its column error
// is reported as for any other listing.
bool row_wanted(const sql::Statement& row, const std::function<bool(const LogRowPeek&)>& wanted) {
  if (!wanted) return true;
  const auto name = row.text_view(5);
  const auto type = row.text_view(6);
  const auto extension = row.text_view(10);
  const bool run_id_null = row.type(8) == SQLITE_NULL;
  const auto run_id = row.text_view(8);
  if (!name || !type || !extension || (!run_id && !run_id_null)) return true;
  return wanted({*name, *type, *extension, run_id});
}

StoreStatus read_logs(sqlite3* connection, int64_t limit,
                      const std::function<bool(const LogRowPeek&)>& wanted,
                      const std::function<void(ActionLog&&)>& visit) {
  auto select = sql::Statement::prepare(
      connection,
      "SELECT id, timestamp, source_path, destination_path, action, file_name, file_type, undone, "
      "run_id, trigger, file_extension, file_size, fingerprint FROM action_logs ORDER BY id DESC "
      "LIMIT ?1");
  if (!select) return tl::unexpected(select.error());
  select->bind(1, limit);
  while (true) {
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
    if (!row_wanted(*select, wanted)) continue;
    auto log = read_log(*select);
    if (!log) return tl::unexpected(std::move(log.error()));
    if (*log) visit(std::move(**log));
  }
}

}  // namespace

StoreResult<int64_t> log_action(const ActionLog& log) {
  StoreLock store;
  sqlite3* connection = store.connection();
  return sql::in_transaction(connection, [&]() -> StoreResult<int64_t> {
    auto insert = sql::Statement::prepare(
        connection,
        "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
        "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11)");
    if (!insert) return tl::unexpected(insert.error());
    // A size above the signed range cannot be stored; binding it as negative would
    // store a wrong value, so the insert is refused instead.
    if (log.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return tl::unexpected(StoreError{StoreError::Kind::kIntegerRange, 0,
                                       "Integer out of range for the file size"});
    }
    insert->bind(1, common::format_rfc3339(log.timestamp, common::UtcSuffix::kZeroOffset))
        .bind(2, log.source_path)
        .bind(3, log.destination_path)
        .bind(4, log.action)
        .bind(5, log.file_name)
        .bind(6, log.file_type)
        .bind(7, log.run_id)
        .bind(8, log.trigger)
        .bind(9, log.file_extension)
        .bind(10, static_cast<int64_t>(log.file_size))
        .bind(11, log.fingerprint);
    if (auto done = insert->run(); !done) return tl::unexpected(done.error());
    const int64_t id = sqlite3_last_insert_rowid(connection);

    if (log.destination_path && log.fingerprint) {
      auto placed = sql::Statement::prepare(
          connection, "INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES (?1,?2,0)");
      if (!placed) return tl::unexpected(placed.error());
      if (auto done = placed->bind(1, *log.destination_path).bind(2, *log.fingerprint).run(); !done) {
        return tl::unexpected(done.error());
      }
    }
    auto left = sql::Statement::prepare(connection, "DELETE FROM processed_files WHERE path=?1");
    if (!left) return tl::unexpected(left.error());
    if (auto done = left->bind(1, log.source_path).run(); !done) return tl::unexpected(done.error());
    return id;
  });
}

StoreStatus visit_recent_logs(int64_t limit, const std::function<void(ActionLog&&)>& visit) {
  StoreLock store;
  return read_logs(store.connection(), limit, nullptr, visit);
}

StoreStatus visit_recent_logs(int64_t limit, const std::function<bool(const LogRowPeek&)>& wanted,
                              const std::function<void(ActionLog&&)>& visit) {
  StoreLock store;
  return read_logs(store.connection(), limit, wanted, visit);
}

StoreResult<std::vector<ActionLog>> get_recent_logs(int64_t limit) {
  StoreLock store;
  std::vector<ActionLog> logs;
  auto read = read_logs(store.connection(), limit, nullptr,
                        [&](ActionLog&& log) { logs.push_back(std::move(log)); });
  if (!read) return tl::unexpected(std::move(read.error()));
  return logs;
}

StoreStatus clear_logs() {
  StoreLock store;
  return sql::exec(store.connection(), "DELETE FROM action_logs");
}

StoreResult<std::vector<std::pair<std::string, int64_t>>> get_weekly_stats() {
  StoreLock store;
  // Both sides go through julianday() so that instants are compared, not texts of two
  // different forms (the stored "T" and offset against SQLite's blank-separated form).
  auto select = sql::Statement::prepare(
      store.connection(),
      "SELECT file_type, COUNT(*) FROM action_logs WHERE undone = 0 AND julianday(timestamp) > "
      "julianday('now', '-7 days') GROUP BY file_type");
  if (!select) return tl::unexpected(select.error());
  std::vector<std::pair<std::string, int64_t>> stats;
  while (true) {
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return stats;
    auto type = select->text(0);
    if (!type) return tl::unexpected(type.error());
    auto count = select->i64(1);
    if (!count) return tl::unexpected(count.error());
    stats.emplace_back(std::move(*type), *count);
  }
}

}  // namespace db
