// The store handle, the schema of a new file and the migrations of earlier ones.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "db/sqlite_statement.h"

namespace db {
namespace {

// The handle db::DB: empty until init_db publishes the one connection; never replaced.
struct Handle {
  std::mutex mutex;
  std::shared_ptr<Store> store;  // guarded by mutex (the pointer, not the connection)
};
Handle& DB() {
  static Handle* handle = new Handle();  // lives until the process ends, like the connection
  return *handle;
}

std::shared_ptr<Store> published_store() {
  Handle& handle = DB();
  std::lock_guard lock(handle.mutex);
  return handle.store;
}

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS watched_folders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path TEXT NOT NULL UNIQUE, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "mode TEXT NOT NULL DEFAULT 'silent')",

    "CREATE TABLE IF NOT EXISTS rules ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "priority INTEGER NOT NULL DEFAULT 0, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "extensions TEXT NOT NULL, "
    "pattern TEXT, "
    "destination TEXT NOT NULL, "
    "action TEXT NOT NULL DEFAULT 'move', "
    "folder_id INTEGER NOT NULL DEFAULT 0, "
    "notification_message TEXT, "
    "normalize_extensions INTEGER NOT NULL DEFAULT 0, "
    "extension_mappings TEXT NOT NULL DEFAULT 'jpeg:jpg')",

    "CREATE TABLE IF NOT EXISTS action_logs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "source_path TEXT NOT NULL, "
    "destination_path TEXT, "
    "action TEXT NOT NULL, "
    "file_name TEXT NOT NULL, "
    "file_type TEXT NOT NULL, "
    "undone INTEGER NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS settings ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "language TEXT NOT NULL DEFAULT 'en', "
    "theme TEXT NOT NULL DEFAULT 'system', "
    "telemetry_enabled INTEGER NOT NULL DEFAULT 0, "
    "first_run INTEGER NOT NULL DEFAULT 1, "
    "autostart INTEGER NOT NULL DEFAULT 1)",
};

struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

// Columns that files of earlier versions may lack, in the order they are added.
constexpr AddedColumn kSettingsAndRulesColumns[] = {
    {"settings", "autostart", "INTEGER NOT NULL DEFAULT 1"},
    {"settings", "grace_period_seconds", "INTEGER NOT NULL DEFAULT 300"},
    {"settings", "lock_check_enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"settings", "auto_update_enabled", "INTEGER NOT NULL DEFAULT 1"},
    {"settings", "schedule_enabled", "INTEGER NOT NULL DEFAULT 0"},
    {"settings", "schedule_times_per_day", "INTEGER NOT NULL DEFAULT 1"},
    {"settings", "schedule_time_1", "TEXT"},
    {"settings", "schedule_time_2", "TEXT"},
    {"settings", "schedule_time_3", "TEXT"},
    {"settings", "schedule_time_4", "TEXT"},
    {"rules", "notification_message", "TEXT"},
    {"rules", "normalize_extensions", "INTEGER NOT NULL DEFAULT 0"},
    {"rules", "extension_mappings", "TEXT NOT NULL DEFAULT 'jpeg:jpg'"},
};

constexpr AddedColumn kLaterColumns[] = {
    {"rules", "options", "TEXT NOT NULL DEFAULT '{}'"},
    {"watched_folders", "only_new", "INTEGER NOT NULL DEFAULT 0"},
    {"action_logs", "run_id", "TEXT"},
    {"action_logs", "trigger", "TEXT NOT NULL DEFAULT 'legacy'"},
    {"action_logs", "file_extension", "TEXT NOT NULL DEFAULT ''"},
    {"action_logs", "file_size", "INTEGER NOT NULL DEFAULT 0"},
    {"action_logs", "fingerprint", "TEXT"},
};

// The marks in flight of earlier versions lack what the file was and whether the mark is
// an undo's; such a mark reads as an action's without a file.
constexpr AddedColumn kInFlightColumns[] = {
    {"actions_in_flight", "kind", "TEXT NOT NULL DEFAULT 'action'"},
    {"actions_in_flight", "file_device", "INTEGER"},
    {"actions_in_flight", "file_inode", "INTEGER"},
    {"actions_in_flight", "file_born_ns", "INTEGER"},
    {"actions_in_flight", "file_changed_ns", "INTEGER"},
    // The process that wrote the mark beside its id (common::ProcessIdentity).
    {"actions_in_flight", "process_started", "INTEGER"},
    {"actions_in_flight", "process_boot", "TEXT"},
};

// An action recorded ahead of a new file to a new name keeps its mark in flight in its
// own record: the batch of the process that wrote it (flight_batches) and the identity
// of the file that was to go (see OwnFlightBatch).
constexpr AddedColumn kRecordMarkColumns[] = {
    {"action_logs", "flight_batch", "INTEGER"},
    {"action_logs", "flight_file_device", "INTEGER"},
    {"action_logs", "flight_file_inode", "INTEGER"},
    {"action_logs", "flight_file_born_ns", "INTEGER"},
    {"action_logs", "flight_file_changed_ns", "INTEGER"},
};

common::Status add_missing_column(sqlite3* connection, const AddedColumn& added) {
  TARNU_ASSIGN_OR_RETURN(const auto names, sql::column_names(connection, added.table));
  if (std::find(names.begin(), names.end(), added.column) != names.end()) return {};
  const std::string statement =
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column, added.definition);
  return sql::exec(connection, statement.c_str());
}

// Rewrites every rule's extension text into its normal form. All rows are read before
// the first write; each update commits on its own.
common::Status rewrite_rule_extensions(sqlite3* connection) {
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    TARNU_ASSIGN_OR_RETURN(sql::Statement select,
                           sql::Statement::prepare(connection, "SELECT id, extensions FROM rules"));
    while (true) {
      TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
      if (!row) break;
      TARNU_ASSIGN_OR_RETURN(const int64_t id, select.i64(0));
      TARNU_ASSIGN_OR_RETURN(std::string extensions, select.text(1));
      rows.emplace_back(id, std::move(extensions));
    }
  }
  for (const auto& [id, extensions] : rows) {
    const std::string normal =
        fmt::format("{}", fmt::join(normalize_extensions({extensions}), ","));
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement update,
        sql::Statement::prepare(connection, "UPDATE rules SET extensions=?1 WHERE id=?2"));
    TARNU_RETURN_IF_FAILED(update.bind(1, normal).bind(2, id).run());
  }
  return {};
}

common::Status insert_settings_row_when_missing(sqlite3* connection) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement count,
                         sql::Statement::prepare(connection, "SELECT COUNT(*) FROM settings"));
  TARNU_RETURN_IF_FAILED(count.step());
  TARNU_ASSIGN_OR_RETURN(const int64_t rows, count.i64(0));
  if (rows != 0) return {};
  TARNU_RETURN_IF_FAILED(sql::exec(connection,
                                   "INSERT INTO settings (language, theme, telemetry_enabled, "
                                   "first_run, autostart) VALUES ('en', 'system', 0, 1, 1)"));
  // A beta build starts without the login item and without automatic updates.
  if (std::string_view(TARNU_VERSION).find("beta") != std::string_view::npos) {
    return sql::exec(connection, "UPDATE settings SET autostart=0, auto_update_enabled=0");
  }
  return {};
}

// The tables whose rows the connection keeps for reuse (sql::ReusedReads).
constexpr const char* kKeptTables[] = {"rules", "watched_folders", "settings"};

// Makes the connection's triggers on the kept tables (sql::KeptRowsWatch). They live in
// the connection's own temporary schema, so the store file and every other connection
// stay as they are. Without them every commit counts as one that changed kept rows.
void watch_kept_rows(sqlite3* connection, sql::KeptRowsWatch& watch) {
  const auto note_change = [](sqlite3_context* context, int, sqlite3_value**) {
    static_cast<sql::KeptRowsWatch*>(sqlite3_user_data(context))->changed = true;
  };
  if (sqlite3_create_function_v2(connection, "tarnu_kept_rows_changed", 0,
                                 SQLITE_UTF8 | SQLITE_INNOCUOUS, &watch, note_change, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return;
  }
  for (const char* table : kKeptTables) {
    for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
      const std::string trigger = fmt::format(
          "CREATE TEMP TRIGGER IF NOT EXISTS tarnu_kept_{0}_{1} AFTER {1} ON {0} "
          "BEGIN SELECT tarnu_kept_rows_changed(); END",
          table, change);
      if (!sql::exec(connection, trigger.c_str())) return;
    }
  }
  auto version = sql::Statement::prepare(connection, "PRAGMA schema_version");
  if (!version) return;
  if (auto row = version->step(); !row || !*row) return;
  if (auto value = version->i64(0)) watch.schema_version = *value;
}

common::Status migrate_beta_schema(sqlite3* connection);

// The file's schema version (PRAGMA user_version). A later version's schema may mean
// what this one cannot know: such a file is refused before anything is written to it.
common::Result<int64_t> stored_schema_version(sqlite3* connection,
                                              const std::filesystem::path& file) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement read,
                         sql::Statement::prepare(connection, "PRAGMA user_version"));
  TARNU_RETURN_IF_FAILED(read.step());
  TARNU_ASSIGN_OR_RETURN(const int64_t version, read.i64(0));
  if (version <= kSchemaVersion) return version;
  return common::fail(fmt::format(
      "{} was written by a newer version of Tarnu (schema version {}; this version knows up to "
      "{}), and is left as it is",
      common::path_text(file), version, kSchemaVersion));
}

common::Status bring_up_to_date(sqlite3* connection) {
  for (const char* create : kCreateTables) TARNU_RETURN_IF_FAILED(sql::exec(connection, create));
  for (const AddedColumn& added : kSettingsAndRulesColumns) {
    TARNU_RETURN_IF_FAILED(add_missing_column(connection, added));
  }
  TARNU_RETURN_IF_FAILED(migrate_beta_schema(connection));
  return insert_settings_row_when_missing(connection);
}

}  // namespace

Store::Store(sqlite3* connection, int moves_lock)
    : connection_(connection),
      moves_lock_(moves_lock),
      statements_(std::make_unique<sql::StatementCache>()),
      reused_reads_(std::make_unique<sql::ReusedReads>()) {
  // Every commit of this connection, whatever wrote it, runs the hook under the
  // connection mutex (or before the store is published).
  if (connection_ != nullptr) {
    sqlite3_commit_hook(
        connection_,
        [](void* data) {
          Store& store = *static_cast<Store*>(data);
          ++store.generation_;
          sql::KeptRowsWatch& watch = store.reused_reads_->watch;
          if (std::exchange(watch.changed, false)) ++watch.changing_commits;
          return 0;
        },
        this);
  }
}

Store::~Store() {
  statements_.reset();  // finalized before the connection closes
  sqlite3_close_v2(connection_);
  if (moves_lock_ >= 0) ::close(moves_lock_);
}

common::Result<FileMoveLock> FileMoveLock::take() {
  auto store = published_store();
  if (!store || store->moves_lock() < 0) return FileMoveLock(std::move(store));
  const int fd = store->moves_lock();
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  // Tried without waiting in the kernel, so that a process that holds the lock and is
  // stopped (or hangs) costs this one a bounded wait; the pause between tries grows to
  // 20 ms, short beside a file's move.
  std::chrono::microseconds pause{100};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return common::fail(fmt::format("The moves lock (tarnu.db-moves) could not be taken: {}",
                                      common::last_os_error()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::fail(fmt::format(
          "Another Tarnu process has held the moves lock (tarnu.db-moves) for more than {} "
          "seconds; the file is left for the next run",
          std::chrono::duration_cast<std::chrono::seconds>(kBusyTimeout).count()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds{20'000});
  }
  return FileMoveLock(std::move(store));
}

FileMoveLock::~FileMoveLock() {
  if (store_ && store_->moves_lock() >= 0) (void)::flock(store_->moves_lock(), LOCK_UN);
}

void Store::lock(Holder holder) {
  // Relaxed is enough: a thread only asks whether it holds the mutex itself, and its own
  // stores are seen by its own loads.
  if (holding_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    common::fatal(holder_ == Holder::kReadTransaction
                      ? "store called on a thread that holds a read transaction; pass the "
                        "transaction"
                      : "store called inside a store operation on the same thread; a visitor "
                        "must not use the store");
  }
  mutex_.lock();
  holding_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  holder_ = holder;
}

void Store::unlock() {
  holding_thread_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

StoreLock::StoreLock(Store::Holder holder) : store_(published_store()) {
  if (!store_) common::fatal("Database not initialized");
  store_->lock(holder);
}

StoreLock::StoreLock(IfOpen) : store_(published_store()) {
  if (store_) store_->lock(Store::Holder::kOperation);
}

StoreLock::~StoreLock() {
  if (store_) store_->unlock();
}

// Without the transaction every read takes the file lock for itself and still reads
// what the store holds, so a failed begin changes nothing but the cost.
ReadTransaction::ReadTransaction() : store_(Store::Holder::kReadTransaction) {
  store_.store().reused_reads().told_in_read_transaction = false;
  (void)sql::run_kept(store_, "BEGIN DEFERRED");
}

ReadTransaction::~ReadTransaction() {
  store_.store().reused_reads().told_in_read_transaction = false;
  if (sqlite3_get_autocommit(store_.connection()) != 0) return;
  if (!sql::run_kept(store_, "COMMIT")) (void)sql::run_kept(store_, "ROLLBACK");
}

namespace sql {

ReusedReads* current_reads(const StoreLock& lock) {
  Store& store = lock.store();
  sqlite3* connection = store.connection();
  if (sqlite3_txn_state(connection, "main") == SQLITE_TXN_WRITE) return nullptr;
  ReusedReads& reads = store.reused_reads();
  // Asked again only once the transaction is gone (a failed read can roll it back, and
  // each read then sees the store of its own moment).
  const auto in_read_transaction = [&] {
    return sqlite3_get_autocommit(connection) == 0 &&
           sqlite3_txn_state(connection, "main") == SQLITE_TXN_READ;
  };
  if (reads.told_in_read_transaction && in_read_transaction()) return &reads;
  const auto pragma = [&](std::string_view sql) -> std::optional<int64_t> {
    auto statement = Statement::kept(lock, sql);
    if (!statement) return std::nullopt;
    if (auto row = statement->step(); !row || !*row) return std::nullopt;
    if (auto value = statement->i64(0)) return *value;
    return std::nullopt;
  };
  std::optional<ReusedReads::State> now;
  // Inside a read transaction this also begins its read, so the rows read after it
  // belong to the same state of the store.
  if (const auto data_version = pragma("PRAGMA data_version")) {
    KeptRowsWatch& watch = reads.watch;
    // The schema changes only by a commit: while neither this connection (its
    // generation) nor another (data_version) has committed since the schema was last seen
    // to be the one the triggers were made under, it still is.
    const KeptRowsWatch::Commits commits{store.generation(), *data_version};
    const bool watched =
        watch.schema_version && (watch.schema_seen_at == commits ||
                                 pragma("PRAGMA schema_version") == watch.schema_version);
    watch.schema_seen_at = watched ? std::optional(commits) : std::nullopt;
    now = watched ? ReusedReads::State{watch.changing_commits, true, *data_version}
                  : ReusedReads::State{store.generation(), false, *data_version};
  }
  if (!now || reads.state != now) {
    reads.rules.reset();
    reads.folders.reset();
    reads.settings.reset();
    reads.state = now;
  }
  reads.told_in_read_transaction = now && in_read_transaction();
  return &reads;
}

}  // namespace sql

namespace {

// The later-column and later-table steps of bring_up_to_date.
common::Status migrate_beta_schema(sqlite3* connection) {
  for (const AddedColumn& added : kLaterColumns) {
    TARNU_RETURN_IF_FAILED(add_missing_column(connection, added));
  }
  TARNU_RETURN_IF_FAILED(
      sql::exec(connection,
                "CREATE TABLE IF NOT EXISTS folder_baseline (folder_id INTEGER NOT NULL, "
                "path TEXT NOT NULL, PRIMARY KEY(folder_id,path)); CREATE INDEX IF NOT "
                "EXISTS logs_run ON action_logs(run_id);"));
  TARNU_RETURN_IF_FAILED(
      sql::exec(connection,
                "CREATE TABLE IF NOT EXISTS processed_files (path TEXT PRIMARY KEY, "
                "fingerprint TEXT NOT NULL, restored INTEGER NOT NULL DEFAULT 0)"));
  // An action (or an undo) recorded before it is carried out, with what the
  // processed-file rows of its two paths held before, so that a record of an action
  // that never happened can be taken back whole, and the identity of the file that was
  // to go, by which the next start tells whether it went.
  TARNU_RETURN_IF_FAILED(
      sql::exec(connection,
                "CREATE TABLE IF NOT EXISTS actions_in_flight (log_id INTEGER PRIMARY "
                "KEY, pid INTEGER NOT NULL, source_fingerprint TEXT, source_restored "
                "INTEGER, destination_fingerprint TEXT, destination_restored INTEGER)"));
  for (const AddedColumn& added : kInFlightColumns) {
    TARNU_RETURN_IF_FAILED(add_missing_column(connection, added));
  }
  // A process's batch of marks in its records: the process, and the first record the
  // batch still covers; a record is marked under it only from that one on.
  TARNU_RETURN_IF_FAILED(sql::exec(
      connection,
      "CREATE TABLE IF NOT EXISTS flight_batches (batch INTEGER PRIMARY KEY AUTOINCREMENT, "
      "pid INTEGER NOT NULL, process_started INTEGER, process_boot TEXT, "
      "first_log_id INTEGER NOT NULL)"));
  for (const AddedColumn& added : kRecordMarkColumns) {
    TARNU_RETURN_IF_FAILED(add_missing_column(connection, added));
  }
  return rewrite_rule_extensions(connection);
}

// A commit in the rollback journal's mode ends with the journal's deletion, and only at
// synchronous=EXTRA does SQLite flush the folder after it: without that a power cut right
// after a commit can bring the journal back, and the next open rolls the commit back
// while the files it recorded stay moved. Measured against WAL with synchronous=FULL in
// bench/README.md.
common::Status make_commits_durable(sqlite3* connection) {
  return sql::exec(connection, "PRAGMA synchronous=EXTRA");
}

}  // namespace

common::Status init_db(std::filesystem::path data_dir) {
  const std::filesystem::path file = data_dir / "tarnu.db";
  // Reads come straight from the page cache through a memory map instead of a copy of
  // every page, which makes listing a long action log much faster. SQLite takes this
  // only before its first use in the process; afterwards it is refused and nothing
  // changes.
  (void)sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{1} << 28, sqlite3_int64{1} << 30);
  // Nothing reads SQLite's allocation statistics, and keeping them takes a process-wide
  // mutex for every allocation, of which SQLite makes many.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sql::use_recycling_allocator();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A store whose lock file cannot be made still works; its processes are then not kept
  // from moving one file at once.
  const std::filesystem::path moves = data_dir / "tarnu.db-moves";
  const int moves_lock = ::open(moves.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Closes the connection and the lock file on every failure below.
  auto store = std::make_shared<Store>(raw, moves_lock);
  if (rc != SQLITE_OK) return sql::error_of(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  TARNU_RETURN_IF_FAILED(make_commits_durable(raw));
  TARNU_RETURN_IF_FAILED(sql::add_log_row_filter(raw));

  TARNU_ASSIGN_OR_RETURN(const int64_t stored_version, stored_schema_version(raw, file));
  TARNU_RETURN_IF_FAILED(bring_up_to_date(raw));
  if (stored_version < kSchemaVersion) {
    const std::string version = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
    TARNU_RETURN_IF_FAILED(sql::exec(raw, version.c_str()));
  }
  watch_kept_rows(raw, store->reused_reads().watch);

  Handle& handle = DB();
  std::lock_guard lock(handle.mutex);
  if (handle.store) {
    return common::fail("Execute returned results - did you mean to call query?");
  }
  handle.store = std::move(store);
  return {};
}

bool is_open() {
  return published_store() != nullptr;
}

void reset_for_tests() {
  Handle& handle = DB();
  std::lock_guard lock(handle.mutex);
  handle.store.reset();
}

}  // namespace db
