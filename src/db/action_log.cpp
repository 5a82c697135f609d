// The action log, the processed-file rows it keeps in step, and the weekly statistics.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "db/sqlite_statement.h"

namespace db {
namespace {

// A row whose timestamp is not RFC 3339, or lies outside the times UtcTime holds,
// cannot come from this program; another program may have written it. Such a row is
// left out of every listing (with a diagnostic line) so that the log stays usable; every
// other unreadable column fails the listing.
common::Result<std::optional<ActionLog>> read_log(const sql::Statement& row) {
  using S = sql::Statement;
  ActionLog log;
  std::string timestamp;
  sql::RowReader in(row);
  in.read(0, log.id, &S::i64)
      .read(1, timestamp, &S::text)
      .read(2, log.source_path, &S::text)
      .read(3, log.destination_path, &S::optional_text)
      .read(4, log.action, &S::word<RuleAction>)
      .read(5, log.file_name, &S::text)
      .read(6, log.file_type, &S::text)
      .read(7, log.undone, &S::boolean)
      .read(8, log.run_id, &S::optional_text)
      .read(9, log.trigger, &S::word<RunTrigger>)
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

using RowFilter = std::function<bool(const LogRowPeek&)>;
constexpr const char* kRowFilterType = "db.LogRowFilter";

// A value's text as SQLite holds it, or nothing when it is not text.
std::optional<std::string_view> text_of(sqlite3_value* value) {
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(bytes != nullptr ? bytes : "",
                          static_cast<size_t>(sqlite3_value_bytes(value)));
}

// log_row_wanted(filter, timestamp, file_name, file_type, file_extension, run_id): 1 for
// a row the filter wants. A row whose texts are not all text (a null run id aside) is
// wanted, so that its column error is reported as for any other listing.
void log_row_wanted(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* wanted =
      static_cast<const RowFilter*>(sqlite3_value_pointer(values[0], kRowFilterType));
  if (wanted == nullptr) {
    sqlite3_result_error(context, "log_row_wanted without its filter", -1);
    return;
  }
  std::string_view texts[4];
  for (int k = 0; k < 4; ++k) {
    const auto text = text_of(values[k + 1]);
    if (!text) return sqlite3_result_int(context, 1);
    texts[k] = *text;
  }
  const auto run_id = text_of(values[5]);
  if (!run_id && sqlite3_value_type(values[5]) != SQLITE_NULL) {
    return sqlite3_result_int(context, 1);
  }
  // An exception must not pass through SQLite's frames.
  try {
    sqlite3_result_int(context,
                       (*wanted)({texts[0], texts[1], texts[2], texts[3], run_id}) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

constexpr const char* kLogColumns =
    "id, timestamp, source_path, destination_path, action, file_name, file_type, undone, "
    "run_id, trigger, file_extension, file_size, fingerprint";

// Every record of the listing in turn, highest id first; the caller holds the store.
// With `wanted`, SQLite hands it each row's texts first and reads the other columns only
// of the rows it wants; with `run_id`, only that run's rows are read, through its index.
common::Status read_logs(const StoreLock& store, int64_t limit,
                         std::optional<std::string_view> run_id, const RowFilter& wanted,
                         const std::function<void(ActionLog&&)>& visit) {
  static const std::string kEvery =
      fmt::format("SELECT {} FROM action_logs ORDER BY id DESC LIMIT ?1", kLogColumns);
  static const std::string kWanted = fmt::format(
      "SELECT {} FROM action_logs WHERE log_row_wanted(?2, timestamp, file_name, file_type, "
      "file_extension, run_id) ORDER BY id DESC LIMIT ?1",
      kLogColumns);
  static const std::string kWantedOfRun = fmt::format(
      "SELECT {} FROM action_logs WHERE run_id = ?3 AND log_row_wanted(?2, timestamp, "
      "file_name, file_type, file_extension, run_id) ORDER BY id DESC LIMIT ?1",
      kLogColumns);
  const std::string& text = !wanted ? kEvery : run_id ? kWantedOfRun : kWanted;
  TARNU_ASSIGN_OR_RETURN(sql::Statement select, sql::Statement::kept(store, text));
  select.bind(1, limit);
  if (wanted) select.bind_pointer(2, &wanted, kRowFilterType);
  if (wanted && run_id) select.bind(3, *run_id);
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return {};
    TARNU_ASSIGN_OR_RETURN(auto log, read_log(select));
    if (log) visit(std::move(*log));
  }
}

common::Status run_path(const StoreLock& store, const char* statement, const std::string& path) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement prepared, sql::Statement::kept(store, statement));
  return prepared.bind(1, path).run();
}

common::Status run_with_id(const StoreLock& store, const char* statement, int64_t id) {
  TARNU_ASSIGN_OR_RETURN(sql::Statement prepared, sql::Statement::kept(store, statement));
  return prepared.bind(1, id).run();
}

// A processed-file row: the fingerprint of the file the program left at the path, and
// whether undo put it there.
struct ProcessedRow {
  std::string fingerprint;
  bool restored = false;
};

common::Result<std::optional<ProcessedRow>> processed_row(const StoreLock& store,
                                                          const std::string& path) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(store,
                           "SELECT fingerprint, restored FROM processed_files WHERE path=?1"));
  select.bind(1, path);
  TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
  if (!row) return std::optional<ProcessedRow>();
  ProcessedRow found;
  sql::RowReader in(select);
  in.read(0, found.fingerprint, &sql::Statement::text)
      .read(1, found.restored, &sql::Statement::boolean);
  TARNU_ASSIGN_OR_RETURN(found, in.finish(std::move(found)));
  return std::optional(std::move(found));
}

// Sets the path's row to what it held, or removes it when it held none.
common::Status put_processed_row(const StoreLock& store, const std::string& path,
                                 const std::optional<ProcessedRow>& row) {
  if (!row) return run_path(store, "DELETE FROM processed_files WHERE path=?1", path);
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement put,
      sql::Statement::kept(
          store,
          "INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES (?1,?2,?3)"));
  return put.bind(1, path).bind(2, row->fingerprint).bind(3, int64_t{row->restored ? 1 : 0}).run();
}

// A mark in flight kept in its record: the batch it belongs to and the file that was to go.
struct RecordMark {
  int64_t batch = 0;
  common::FileIdentity file;
};

// The record (with its mark in flight, if any) and its processed-file rows; the caller
// holds the store inside a transaction. Device and inode numbers are unsigned; SQLite
// keeps them in its signed integers bit for bit, and they are read back the same way.
common::Result<int64_t> append_record(const StoreLock& store, const ActionLog& log,
                                      const std::optional<RecordMark>& mark = std::nullopt) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement insert,
      sql::Statement::kept(
          store,
          "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
          "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint, "
          "flight_batch, flight_file_device, flight_file_inode, flight_file_born_ns, "
          "flight_file_changed_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, ?12, "
          "?13, ?14, ?15, ?16)"));
  // A size above the signed range cannot be stored; binding it as negative would
  // store a wrong value, so the insert is refused instead.
  if (log.file_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return common::fail("Integer out of range for the file size");
  }
  insert.bind(1, common::format_rfc3339(log.timestamp, common::UtcSuffix::kZeroOffset))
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
  if (mark) {
    insert.bind(12, mark->batch)
        .bind(13, static_cast<int64_t>(mark->file.device))
        .bind(14, static_cast<int64_t>(mark->file.inode))
        .bind(15, mark->file.born_ns)
        .bind(16, mark->file.changed_ns);
  }
  TARNU_RETURN_IF_FAILED(insert.run());
  const int64_t id = sqlite3_last_insert_rowid(store.connection());

  if (log.destination_path && log.fingerprint) {
    TARNU_RETURN_IF_FAILED(
        put_processed_row(store, *log.destination_path, ProcessedRow{*log.fingerprint, false}));
  }
  TARNU_RETURN_IF_FAILED(
      run_path(store, "DELETE FROM processed_files WHERE path=?1", log.source_path));
  return id;
}

// The recorded fingerprint of the path, if any.
common::Result<std::optional<std::string>> processed_fingerprint_of(const StoreLock& store,
                                                                    const std::string& path_text,
                                                                    bool include_restored) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement statement,
      sql::Statement::kept(
          store, "SELECT fingerprint FROM processed_files WHERE path=?1 AND (restored=0 OR ?2=1)"));
  statement.bind(1, path_text).bind(2, int64_t{include_restored ? 1 : 0});
  std::optional<std::string> recorded;
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return recorded;
    // The path is the table's key, so there is at most one row; the first one counts.
    if (recorded) continue;
    TARNU_ASSIGN_OR_RETURN(recorded, statement.text(0));
  }
}

// The word of an undo's mark in the column `kind`; an action's is "action".
constexpr std::string_view kUndoMark = "undo";

// What the processed-file rows of an action's two paths held before it.
struct RowsBefore {
  std::optional<ProcessedRow> source;
  std::optional<ProcessedRow> destination;
};

common::Result<RowsBefore> rows_before(const StoreLock& store, const std::string& source,
                                       const std::optional<std::string>& destination) {
  RowsBefore before;
  TARNU_ASSIGN_OR_RETURN(before.source, processed_row(store, source));
  if (destination) {
    TARNU_ASSIGN_OR_RETURN(before.destination, processed_row(store, *destination));
  }
  return before;
}

std::optional<int64_t> started_of(const common::ProcessIdentity& process) {
  if (!process.started) return std::nullopt;
  return static_cast<int64_t>(*process.started);
}

// Writes this process's batch row (OwnFlightBatch) covering the records from `first` on;
// a new row (no key) covers them from the log's last record on. Its key.
common::Result<int64_t> put_flight_batch(const StoreLock& store, std::optional<int64_t> key,
                                         std::optional<int64_t> first) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement put,
      sql::Statement::kept(
          store,
          "INSERT OR REPLACE INTO flight_batches (batch, pid, process_started, process_boot, "
          "first_log_id) VALUES (?1, ?2, ?3, ?4, "
          "IFNULL(?5, (SELECT IFNULL(MAX(id), 0) FROM action_logs)))"));
  const common::ProcessIdentity& process = common::this_process();
  put.bind(1, key).bind(2, process.pid).bind(3, started_of(process)).bind(4, process.boot);
  put.bind(5, first);
  TARNU_RETURN_IF_FAILED(put.run());
  return sqlite3_last_insert_rowid(store.connection());
}

common::Result<int64_t> begin_flight_batch(const StoreLock& store) {
  return put_flight_batch(store, std::nullopt, std::nullopt);
}

// A mark in a row of its own. An undo's mark takes the place of its action's mark, which
// another process may not have cleared yet: the undo has just found the action finished.
common::Status mark_in_flight(const StoreLock& store, int64_t id, InFlight kind,
                              const RowsBefore& before, const common::FileIdentity& file) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement in_flight,
      sql::Statement::kept(
          store,
          "INSERT OR REPLACE INTO actions_in_flight (log_id, pid, source_fingerprint, "
          "source_restored, "
          "destination_fingerprint, destination_restored, kind, file_device, file_inode, "
          "file_born_ns, file_changed_ns, process_started, process_boot) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  const auto fingerprint_of = [](const std::optional<ProcessedRow>& row) {
    return row ? std::optional(row->fingerprint) : std::nullopt;
  };
  const auto restored_of = [](const std::optional<ProcessedRow>& row) {
    return row ? std::optional<int64_t>(row->restored ? 1 : 0) : std::nullopt;
  };
  const common::ProcessIdentity& process = common::this_process();
  in_flight.bind(1, id)
      .bind(2, process.pid)
      .bind(3, fingerprint_of(before.source))
      .bind(4, restored_of(before.source))
      .bind(5, fingerprint_of(before.destination))
      .bind(6, restored_of(before.destination))
      .bind(7, kind == InFlight::kUndo ? kUndoMark : std::string_view("action"))
      .bind(8, static_cast<int64_t>(file.device))
      .bind(9, static_cast<int64_t>(file.inode))
      .bind(10, file.born_ns)
      .bind(11, file.changed_ns)
      .bind(12, started_of(process))
      .bind(13, process.boot);
  TARNU_RETURN_IF_FAILED(in_flight.run());
  // An undo's mark replaces its action's, which must not go with the ended ones.
  std::erase(store.ended_actions(), id);
  return {};
}

// What withdraw_action needs of a mark in flight: the record's two paths, what their
// processed-file rows held before, and whether the mark is an undo's.
struct MarkToWithdraw {
  std::string source;
  std::optional<std::string> destination;
  RowsBefore before;
  bool undo = false;
};

// The mark of the record, from its row of its own or else from the record itself (where
// the rows held nothing before); "Query returned no rows" when it has neither.
common::Result<MarkToWithdraw> mark_to_withdraw(const StoreLock& store, int64_t id) {
  using S = sql::Statement;
  MarkToWithdraw mark;
  {
    TARNU_ASSIGN_OR_RETURN(
        S select,
        S::kept(store,
                "SELECT a.source_path, a.destination_path, f.source_fingerprint, "
                "f.source_restored, f.destination_fingerprint, f.destination_restored, f.kind "
                "FROM actions_in_flight f JOIN action_logs a ON a.id = f.log_id WHERE "
                "f.log_id=?1"));
    select.bind(1, id);
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (row) {
      std::string kind;
      std::optional<std::string> source_print, destination_print;
      std::optional<int64_t> source_restored, destination_restored;
      sql::RowReader in(select);
      in.read(0, mark.source, &S::text)
          .read(1, mark.destination, &S::optional_text)
          .read(2, source_print, &S::optional_text)
          .read(3, source_restored, &S::optional_i64)
          .read(4, destination_print, &S::optional_text)
          .read(5, destination_restored, &S::optional_i64)
          .read(6, kind, &S::text);
      TARNU_ASSIGN_OR_RETURN(mark, in.finish(std::move(mark)));
      const auto held = [](const std::optional<std::string>& print,
                           const std::optional<int64_t>& restored) {
        return print ? std::optional(ProcessedRow{*print, restored.value_or(0) != 0})
                     : std::nullopt;
      };
      mark.before = {held(source_print, source_restored),
                     held(destination_print, destination_restored)};
      mark.undo = kind == kUndoMark;
      return mark;
    }
  }
  TARNU_ASSIGN_OR_RETURN(S select,
                         S::kept(store,
                                 "SELECT a.source_path, a.destination_path FROM action_logs a JOIN "
                                 "flight_batches b ON b.batch = a.flight_batch WHERE a.id=?1 AND "
                                 "a.id >= b.first_log_id"));
  select.bind(1, id);
  TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
  if (!row) return sql::no_rows();
  sql::RowReader in(select);
  in.read(0, mark.source, &S::text).read(1, mark.destination, &S::optional_text);
  return in.finish(std::move(mark));
}

// Flushes a folder that ended moves changed; one removed since has no entries to keep.
bool flushed(const std::filesystem::path& folder) {
  if (common::flush_folder(folder)) return true;
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Flushes the unflushed folders in the order of note_action_ended: every folder linked
// into, in the order first linked into, then the folders only unlinked from. Whether
// all of them are flushed; the list is kept whole until they are.
bool flush_unflushed_folders(UnflushedFolders& folders) {
  for (const auto& folder : folders.linked_into) {
    if (!flushed(folder)) return false;
  }
  for (const auto& folder : folders.unlinked_from) {
    if (std::ranges::find(folders.linked_into, folder) == folders.linked_into.end() &&
        !flushed(folder)) {
      return false;
    }
  }
  folders.linked_into.clear();
  folders.unlinked_from.clear();
  return true;
}

void add_once(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder) {
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
}

void note_unflushed_move(const StoreLock& store, const MovedBetween& moved) {
  UnflushedFolders& folders = store.unflushed_folders();
  // Unlinking from a folder that an earlier move linked into would make that folder's
  // flush carry this unlink before this move's link is flushed: the batch goes first.
  if (moved.unlinked_from != moved.linked_into &&
      std::ranges::find(folders.linked_into, moved.unlinked_from) != folders.linked_into.end()) {
    (void)flush_unflushed_folders(folders);
  }
  add_once(folders.linked_into, moved.linked_into);
  add_once(folders.unlinked_from, moved.unlinked_from);
}

// The thread that writes the marks of ended actions away when no other write comes
// (note_action_ended): started by the first mark that waits, it ends once no mark waits
// any more, so that it holds nothing while the program rests. Never joined: the process
// may end while it waits.
class EndedMarksWriter {
 public:
  // Asks for the write kEndedMarksWait from now, unless one is due already.
  void write_soon() {
    std::lock_guard lock(mutex_);
    if (due_) return;
    due_ = std::chrono::steady_clock::now() + kEndedMarksWait;
    // A process forked from one whose thread ran has no such thread.
    if (running_in_ == ::getpid()) return;
    running_in_ = ::getpid();
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    sql::keep_no_blocks_on_this_thread();
    std::unique_lock lock(mutex_);
    while (due_) {
      const auto due = *due_;
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      due_.reset();
      lock.unlock();
      // A write that took the marks meanwhile leaves nothing to write.
      if (auto forgotten = forget_ended_actions(); !forgotten) {
        std::fprintf(stderr, "[store] marks of ended actions left: %s\n",
                     forgotten.error().c_str());
      }
      lock.lock();
    }
    running_in_ = 0;
  }

  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
  pid_t running_in_ = 0;  // guarded by mutex_: the process whose thread runs, 0 for none
};

void forget_ended_actions_soon() {
  static EndedMarksWriter* writer = new EndedMarksWriter();  // lives until the process ends
  writer->write_soon();
}

std::optional<uint64_t> started_from(const std::optional<int64_t>& stored) {
  if (!stored) return std::nullopt;
  return static_cast<uint64_t>(*stored);
}

// The file of a mark as stored; none without its device, inode or change time (a mark of
// an older version).
std::optional<common::FileIdentity> identity_from(const std::optional<int64_t>& device,
                                                  const std::optional<int64_t>& inode,
                                                  const std::optional<int64_t>& born,
                                                  const std::optional<int64_t>& changed) {
  if (!device || !inode || !changed) return std::nullopt;
  return common::FileIdentity{static_cast<uint64_t>(*device), static_cast<uint64_t>(*inode), born,
                              *changed};
}

// The batches of marks in the records, with or without this process's own.
common::Result<std::vector<FlightBatch>> flight_batches(const StoreLock& store, bool only_others) {
  using S = sql::Statement;
  TARNU_ASSIGN_OR_RETURN(
      S select, S::kept(store,
                        "SELECT batch, pid, process_started, process_boot FROM flight_batches "
                        "WHERE batch IS NOT ?1 ORDER BY batch"));
  if (only_others) select.bind(1, store.flight_batch().key);
  std::vector<FlightBatch> batches;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return batches;
    FlightBatch batch;
    std::optional<int64_t> started;
    sql::RowReader in(select);
    in.read(0, batch.key, &S::i64)
        .read(1, batch.process.pid, &S::i64)
        .read(2, started, &S::optional_i64)
        .read(3, batch.process.boot, &S::optional_text);
    TARNU_ASSIGN_OR_RETURN(batch, in.finish(std::move(batch)));
    batch.process.started = started_from(started);
    batches.push_back(std::move(batch));
  }
}

// Appends the marks in the records of the batch, but for those of the records in
// `skipped`.
common::Status read_marks_of_batch(const StoreLock& store, const FlightBatch& batch,
                                   const std::vector<int64_t>& skipped,
                                   std::vector<ActionInFlight>& actions) {
  using S = sql::Statement;
  static const std::string kMarked = fmt::format(
      "SELECT {}, flight_file_device, flight_file_inode, flight_file_born_ns, "
      "flight_file_changed_ns FROM action_logs WHERE id >= (SELECT first_log_id FROM "
      "flight_batches WHERE batch=?1) AND flight_batch=?1 ORDER BY id",
      kLogColumns);
  TARNU_ASSIGN_OR_RETURN(S select, S::kept(store, kMarked));
  select.bind(1, batch.key);
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return {};
    ActionInFlight action;
    std::optional<int64_t> device, inode, born, changed;
    sql::RowReader in(select);
    in.read(0, action.log_id, &S::i64)
        .read(13, device, &S::optional_i64)
        .read(14, inode, &S::optional_i64)
        .read(15, born, &S::optional_i64)
        .read(16, changed, &S::optional_i64);
    TARNU_ASSIGN_OR_RETURN(action, in.finish(std::move(action)));
    if (std::ranges::find(skipped, action.log_id) != skipped.end()) continue;
    action.process = batch.process;
    action.file = identity_from(device, inode, born, changed);
    TARNU_ASSIGN_OR_RETURN(action.record, read_log(select));
    actions.push_back(std::move(action));
  }
}

}  // namespace

common::Result<std::optional<std::string>> get_processed_fingerprint(const std::string& path_text,
                                                                     bool include_restored) {
  StoreLock store;
  return processed_fingerprint_of(store, path_text, include_restored);
}

common::Result<std::optional<std::string>> get_processed_fingerprint(const ReadTransaction& reads,
                                                                     const std::string& path_text,
                                                                     bool include_restored) {
  return processed_fingerprint_of(reads.lock(), path_text, include_restored);
}

common::Result<std::vector<std::optional<std::string>>> get_processed_fingerprints(
    const std::vector<std::string_view>& path_texts, bool include_restored) {
  std::vector<std::optional<std::string>> recorded(path_texts.size());
  if (path_texts.empty()) return recorded;
  // The paths go in as one JSON array, each looked up in the table's key from it: one
  // statement for thousands of paths costs a fraction of one statement run for each.
  std::string paths = "[";
  for (const auto text : path_texts) {
    if (paths.size() > 1) paths += ',';
    append_compact_text(paths, text);
  }
  paths += ']';
  StoreLock store;
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(store,
                           "SELECT asked.key, processed.fingerprint FROM json_each(?1) AS asked "
                           "CROSS JOIN processed_files AS processed "
                           "ON processed.path = asked.value "
                           "WHERE processed.restored = 0 OR ?2 = 1"));
  select.bind(1, paths).bind(2, int64_t{include_restored ? 1 : 0});
  for (;;) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return recorded;
    TARNU_ASSIGN_OR_RETURN(const int64_t at, select.i64(0));
    TARNU_ASSIGN_OR_RETURN(recorded.at(static_cast<size_t>(at)), select.text(1));
  }
}

common::Result<UndoableAction> get_undoable_action(int64_t id) {
  StoreLock store;
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(store,
                           "SELECT source_path,destination_path,fingerprint FROM action_logs "
                           "WHERE id=?1 AND undone=0 AND action IN ('move','rename')"));
  select.bind(1, id);
  TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
  if (!row) return sql::no_rows();
  UndoableAction action;
  sql::RowReader in(select);
  in.read(0, action.source_path, &sql::Statement::text)
      .read(1, action.destination_path, &sql::Statement::text)
      .read(2, action.fingerprint, &sql::Statement::optional_text);
  return in.finish(std::move(action));
}

common::Result<int64_t> log_action(const ActionLog& log) {
  StoreLock store;
  return sql::in_write_transaction(store, [&] { return append_record(store, log); });
}

common::Result<int64_t> log_action_ahead(const ActionLog& log, const common::FileIdentity& file) {
  StoreLock store;
  OwnFlightBatch& batch = store.flight_batch();
  std::optional<int64_t> marked_under;  // the batch the record is marked under, if it is
  auto id = sql::in_record_ahead_transaction(store, [&]() -> common::Result<int64_t> {
    marked_under.reset();
    TARNU_ASSIGN_OR_RETURN(const RowsBefore before,
                           rows_before(store, log.source_path, log.destination_path));
    // Rows held before must be given back should the action not happen: only a row of
    // the mark's own has room for them.
    if (before.source || before.destination) {
      TARNU_ASSIGN_OR_RETURN(const int64_t id, append_record(store, log));
      TARNU_RETURN_IF_FAILED(mark_in_flight(store, id, InFlight::kAction, before, file));
      return id;
    }
    if (batch.key) {
      marked_under = batch.key;
    } else {
      TARNU_ASSIGN_OR_RETURN(marked_under, begin_flight_batch(store));
    }
    return append_record(store, log, RecordMark{*marked_under, file});
  });
  if (id && marked_under) {
    batch.key = marked_under;
    batch.last_marked = *id;
    batch.in_flight.push_back(*id);
  }
  return id;
}

common::Status log_undo_ahead(int64_t id, const UndoableAction& action,
                              const common::FileIdentity& file) {
  StoreLock store;
  return sql::in_record_ahead_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(const RowsBefore before,
                           rows_before(store, action.source_path, action.destination_path));
    // Only a record still not undone: an undo of another process that came first has
    // settled it, and taking it again would let this undo's withdrawal reset it. The
    // action's mark in the record, should it still be there, goes for the undo's.
    TARNU_RETURN_IF_FAILED(run_with_id(
        store, "UPDATE action_logs SET undone=1, flight_batch=NULL WHERE id=?1 AND undone=0", id));
    if (sqlite3_changes(store.connection()) == 0) return sql::no_rows();
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement restored,
        sql::Statement::kept(
            store,
            "INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES (?1,?2,1)"));
    TARNU_RETURN_IF_FAILED(restored.bind(1, action.source_path).bind(2, action.fingerprint).run());
    TARNU_RETURN_IF_FAILED(
        run_path(store, "DELETE FROM processed_files WHERE path=?1", action.destination_path));
    return mark_in_flight(store, id, InFlight::kUndo, before, file);
  });
}

common::Status withdraw_action(int64_t id) {
  StoreLock store;
  auto withdrawn = sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(const MarkToWithdraw mark, mark_to_withdraw(store, id));
    // The reverse of the record's own steps: its destination row first, then its source.
    if (mark.destination) {
      TARNU_RETURN_IF_FAILED(put_processed_row(store, *mark.destination, mark.before.destination));
    }
    TARNU_RETURN_IF_FAILED(put_processed_row(store, mark.source, mark.before.source));
    // An action that did not happen leaves no record; an undo that did not happen leaves
    // the record as it was before the undo.
    TARNU_RETURN_IF_FAILED(run_with_id(store,
                                       mark.undo ? "UPDATE action_logs SET undone=0 WHERE id=?1"
                                                 : "DELETE FROM action_logs WHERE id=?1",
                                       id));
    return run_with_id(store, "DELETE FROM actions_in_flight WHERE log_id=?1", id);
  });
  if (withdrawn) std::erase(store.flight_batch().in_flight, id);
  return withdrawn;
}

common::Status forget_action_in_flight(int64_t id) {
  StoreLock store;
  auto forgotten = sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_RETURN_IF_FAILED(run_with_id(store, "DELETE FROM actions_in_flight WHERE log_id=?1", id));
    return run_with_id(
        store, "UPDATE action_logs SET flight_batch=NULL WHERE id=?1 AND flight_batch IS NOT NULL",
        id);
  });
  if (forgotten) std::erase(store.flight_batch().in_flight, id);
  return forgotten;
}

void note_action_ended(int64_t id, const std::optional<MovedBetween>& moved) {
  {
    StoreLock store;
    std::erase(store.flight_batch().in_flight, id);
    store.ended_actions().push_back(id);
    if (moved) note_unflushed_move(store, *moved);
  }
  forget_ended_actions_soon();
}

common::Status flush_folder_after_ended_moves(const std::filesystem::path& folder) {
  {
    const StoreLock store{StoreLock::IfOpen{}};
    if (store && !flush_unflushed_folders(store.unflushed_folders())) {
      return common::fail(fmt::format("The folders of earlier moves could not be flushed before {}",
                                      common::path_text(folder)));
    }
  }
  return common::flush_folder(folder);
}

common::Status forget_ended_actions() {
  const StoreLock store{StoreLock::IfOpen{}};
  if (!store || store.ended_actions().empty()) return {};
  return sql::in_write_transaction(store, []() -> common::Status { return {}; });
}

common::Status correct_recorded_fingerprint(int64_t id, const std::string& destination,
                                            const std::string& fingerprint) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement update,
        sql::Statement::kept(store, "UPDATE action_logs SET fingerprint=?1 WHERE id=?2"));
    TARNU_RETURN_IF_FAILED(update.bind(1, fingerprint).bind(2, id).run());
    return put_processed_row(store, destination, ProcessedRow{fingerprint, false});
  });
}

common::Result<std::vector<ActionInFlight>> get_actions_in_flight() {
  StoreLock store;
  std::vector<ActionInFlight> actions;
  {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement select,
        sql::Statement::kept(store,
                             "SELECT log_id, pid, kind, file_device, file_inode, "
                             "file_born_ns, file_changed_ns, process_started, process_boot "
                             "FROM actions_in_flight ORDER BY log_id"));
    while (true) {
      TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
      if (!row) break;
      ActionInFlight action;
      std::string kind;
      std::optional<int64_t> device, inode, born, changed, started;
      using S = sql::Statement;
      sql::RowReader in(select);
      in.read(0, action.log_id, &S::i64)
          .read(1, action.process.pid, &S::i64)
          .read(2, kind, &S::text)
          .read(3, device, &S::optional_i64)
          .read(4, inode, &S::optional_i64)
          .read(5, born, &S::optional_i64)
          .read(6, changed, &S::optional_i64)
          .read(7, started, &S::optional_i64)
          .read(8, action.process.boot, &S::optional_text);
      TARNU_ASSIGN_OR_RETURN(action, in.finish(std::move(action)));
      action.process.started = started_from(started);
      action.kind = kind == kUndoMark ? InFlight::kUndo : InFlight::kAction;
      action.file = identity_from(device, inode, born, changed);
      actions.push_back(std::move(action));
    }
  }
  static const std::string kRecordOfId =
      fmt::format("SELECT {} FROM action_logs WHERE id=?1", kLogColumns);
  for (ActionInFlight& action : actions) {
    TARNU_ASSIGN_OR_RETURN(sql::Statement select, sql::Statement::kept(store, kRecordOfId));
    select.bind(1, action.log_id);
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) continue;
    TARNU_ASSIGN_OR_RETURN(action.record, read_log(select));
  }
  // A record's mark is in one place; should it be in both, its own row holds.
  std::vector<int64_t> in_rows_of_their_own;
  for (const ActionInFlight& action : actions) in_rows_of_their_own.push_back(action.log_id);
  TARNU_ASSIGN_OR_RETURN(const auto batches, flight_batches(store, /*only_others=*/false));
  for (const FlightBatch& batch : batches) {
    TARNU_RETURN_IF_FAILED(read_marks_of_batch(store, batch, in_rows_of_their_own, actions));
  }
  std::ranges::sort(actions, {}, &ActionInFlight::log_id);
  return actions;
}

common::Result<std::vector<FlightBatch>> get_flight_batches() {
  StoreLock store;
  return flight_batches(store, /*only_others=*/true);
}

common::Status forget_flight_batch(int64_t key) {
  StoreLock store;
  if (store.flight_batch().key == key) return {};
  return sql::in_write_transaction(store, [&]() -> common::Status {
    return run_with_id(store, "DELETE FROM flight_batches WHERE batch=?1", key);
  });
}

common::Status visit_recent_logs(int64_t limit, const std::function<void(ActionLog&&)>& visit) {
  StoreLock store;
  return read_logs(store, limit, std::nullopt, nullptr, visit);
}

common::Status visit_recent_logs(int64_t limit, std::optional<std::string_view> run_id,
                                 const std::function<bool(const LogRowPeek&)>& wanted,
                                 const std::function<void(ActionLog&&)>& visit) {
  StoreLock store;
  return read_logs(store, limit, run_id, wanted, visit);
}

common::Result<std::vector<ActionLog>> get_recent_logs(int64_t limit) {
  StoreLock store;
  std::vector<ActionLog> logs;
  TARNU_RETURN_IF_FAILED(read_logs(store, limit, std::nullopt, nullptr,
                                   [&](ActionLog&& log) { logs.push_back(std::move(log)); }));
  return logs;
}

common::Result<std::string> get_log_source_path(int64_t id) {
  StoreLock store;
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(store, "SELECT source_path FROM action_logs WHERE id=?1"));
  select.bind(1, id);
  TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
  if (!row) return sql::no_rows();
  return select.text(0);
}

common::Status clear_logs() {
  StoreLock store;
  return sql::in_write_transaction(store,
                                   [&] { return sql::run_kept(store, "DELETE FROM action_logs"); });
}

common::Result<std::vector<std::pair<std::string, int64_t>>> get_weekly_stats(common::UtcTime now) {
  StoreLock store;
  // Both sides go through julianday() so that instants are compared, not texts of two
  // different forms (the stored offset against the bound "Z").
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(
          store,
          "SELECT file_type, COUNT(*) FROM action_logs WHERE undone = 0 AND julianday(timestamp) > "
          "julianday(?1, '-7 days') GROUP BY file_type"));
  select.bind(1, common::format_rfc3339(now, common::UtcSuffix::kZ));
  std::vector<std::pair<std::string, int64_t>> stats;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return stats;
    TARNU_ASSIGN_OR_RETURN(std::string type, select.text(0));
    TARNU_ASSIGN_OR_RETURN(const int64_t count, select.i64(1));
    stats.emplace_back(std::move(type), count);
  }
}

namespace sql {

common::Status add_log_row_filter(sqlite3* connection) {
  // Direct only: no trigger or view of a changed store file can call it.
  const int rc =
      sqlite3_create_function_v2(connection, "log_row_wanted", 6, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, &log_row_wanted, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error_of(connection, rc);
  return {};
}

bool ready_to_forget_ended(const StoreLock& store, EndedMarks taken) {
  const size_t ended = store.ended_actions().size();
  if (ended == 0 || (taken == EndedMarks::kBatch && ended < kEndedMarksPerWrite)) return false;
  return flush_unflushed_folders(store.unflushed_folders());
}

common::Status delete_marks_in_flight(const StoreLock& store, const std::vector<int64_t>& ids) {
  // Only this process's own marks: another process's undo of one of these actions has
  // put its own mark in the place of the action's since.
  for (const int64_t id : ids) {
    TARNU_ASSIGN_OR_RETURN(
        Statement forget,
        Statement::kept(store, "DELETE FROM actions_in_flight WHERE log_id=?1 AND pid=?2"));
    TARNU_RETURN_IF_FAILED(forget.bind(1, id).bind(2, int64_t{::getpid()}).run());
  }
  const OwnFlightBatch& batch = store.flight_batch();
  if (!batch.key) return {};
  // The batch covers the records from its first action still in flight on, or none so
  // far; written whole, so that a row lost meanwhile is made again.
  const int64_t first =
      batch.in_flight.empty() ? batch.last_marked + 1 : std::ranges::min(batch.in_flight);
  TARNU_RETURN_IF_FAILED(put_flight_batch(store, batch.key, first));
  // An action that ended after that one began is still covered: its own mark goes.
  for (const int64_t id : ids) {
    if (id < first) continue;
    TARNU_ASSIGN_OR_RETURN(
        Statement forget,
        Statement::kept(
            store, "UPDATE action_logs SET flight_batch=NULL WHERE id=?1 AND flight_batch=?2"));
    TARNU_RETURN_IF_FAILED(forget.bind(1, id).bind(2, *batch.key).run());
  }
  return {};
}

}  // namespace sql
}  // namespace db
