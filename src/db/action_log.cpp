// The action log, the processed-file rows it keeps in step, and the weekly statistics.
#include <cstdio>
#include <limits>
#include <variant>

#include "db/sqlite_statement.h"

namespace db {
namespace {

// A row whose timestamp is not RFC 3339 cannot come from this program; another program
// may have written it. Such a row is left out of every listing (with a diagnostic line)
// so that the log stays usable; every other unreadable column fails the listing.
struct Unreadable {};

tl::expected<ActionLog, std::variant<StoreError, Unreadable>> read_log(const sql::Statement& r) {
  using Failure = std::variant<StoreError, Unreadable>;
  const auto failed = [](StoreError e) { return tl::unexpected(Failure(std::move(e))); };
  ActionLog log;
  auto id = r.i64(0);
  if (!id) return failed(id.error());
  log.id = *id;
  auto timestamp_text = r.text(1);
  if (!timestamp_text) return failed(timestamp_text.error());
  auto timestamp = common::parse_rfc3339(*timestamp_text);
  if (!timestamp) {
    std::fprintf(stderr, "[store] action-log row %lld left out: %s\n", static_cast<long long>(*id),
                 timestamp.error().c_str());
    return tl::unexpected(Failure(Unreadable{}));
  }
  log.timestamp = *timestamp;
  auto source = r.text(2);
  if (!source) return failed(source.error());
  log.source_path = std::move(*source);
  auto destination = r.optional_text(3);
  if (!destination) return failed(destination.error());
  log.destination_path = std::move(*destination);
  auto action = r.text(4);
  if (!action) return failed(action.error());
  log.action = std::move(*action);
  auto name = r.text(5);
  if (!name) return failed(name.error());
  log.file_name = std::move(*name);
  auto type = r.text(6);
  if (!type) return failed(type.error());
  log.file_type = std::move(*type);
  auto undone = r.boolean(7);
  if (!undone) return failed(undone.error());
  log.undone = *undone;
  auto run_id = r.optional_text(8);
  if (!run_id) return failed(run_id.error());
  log.run_id = std::move(*run_id);
  auto trigger = r.text(9);
  if (!trigger) return failed(trigger.error());
  log.trigger = std::move(*trigger);
  auto extension = r.text(10);
  if (!extension) return failed(extension.error());
  log.file_extension = std::move(*extension);
  auto size = r.u64(11);
  if (!size) return failed(size.error());
  log.file_size = *size;
  auto fingerprint = r.optional_text(12);
  if (!fingerprint) return failed(fingerprint.error());
  log.fingerprint = std::move(*fingerprint);
  return log;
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

StoreResult<std::vector<ActionLog>> get_recent_logs(int64_t limit) {
  StoreLock store;
  auto select = sql::Statement::prepare(
      store.connection(),
      "SELECT id, timestamp, source_path, destination_path, action, file_name, file_type, undone, "
      "run_id, trigger, file_extension, file_size, fingerprint FROM action_logs ORDER BY id DESC "
      "LIMIT ?1");
  if (!select) return tl::unexpected(select.error());
  select->bind(1, limit);
  std::vector<ActionLog> logs;
  while (true) {
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return logs;
    auto log = read_log(*select);
    if (log) {
      logs.push_back(std::move(*log));
    } else if (auto* error = std::get_if<StoreError>(&log.error())) {
      return tl::unexpected(std::move(*error));
    }
  }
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
