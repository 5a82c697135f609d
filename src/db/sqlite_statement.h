// Inside the store: prepared statements, typed column reads with the store's error
// texts, statement batches and transactions. Used only by the store's own files (and
// by tests and benchmarks that look beneath the store's operations).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "db/db.h"

namespace db::sql {

// The store's error texts, built here and nowhere else. A store error reaches its caller
// as this text, unchanged, in a common::Result.
//
// The connection's message for its last failure (SQLite's text for the code when there
// is no connection).
[[nodiscard]] tl::unexpected<std::string> error_of(sqlite3* connection, int code);
// "Query returned no rows": a query that had to find a row found none.
[[nodiscard]] tl::unexpected<std::string> no_rows();
// invalid_parameter_name, the rule commands' text, is declared in db/db.h.

class StatementCache;

class Statement {
 public:
  // A statement of its own, finalized at its end.
  [[nodiscard]] static common::Result<Statement> prepare(sqlite3* connection, std::string_view sql);
  // The connection's kept statement for the SQL text, prepared at its first use; at its
  // end it is reset, its bindings are cleared and it is kept again. The statement must
  // end before the store is let go, as a local of the operation holding it does. When
  // the kept one is in use already, a statement of its own.
  [[nodiscard]] static common::Result<Statement> kept(const StoreLock& store, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positional parameters, 1-based like ?1.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class Word, class Kind>
  Statement& bind(int index, const StoredWord<Word, Kind>& word) {
    return bind(index, word.text());
  }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<int64_t>& value);
  Statement& bind_null(int index);
  // A pointer that only an SQL function asking for the same `type` can read
  // (sqlite3_bind_pointer); it must outlive the statement's steps.
  Statement& bind_pointer(int index, const void* pointer, const char* type);

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] common::Result<bool> step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] common::Status run();
  // Makes the statement ready to run again from its start; its parameters keep their
  // values until they are bound anew.
  void reset();

  // Typed reads of the current row. Each fails with the store's column errors.
  int type(int column) const;
  [[nodiscard]] common::Result<int64_t> i64(int column) const;
  [[nodiscard]] common::Result<int32_t> i32(int column) const;
  [[nodiscard]] common::Result<uint64_t> u64(int column) const;
  [[nodiscard]] common::Result<bool> boolean(int column) const;  // any non-zero integer
  [[nodiscard]] common::Result<std::string> text(int column) const;
  [[nodiscard]] common::Result<std::optional<std::string>> optional_text(int column) const;
  [[nodiscard]] common::Result<std::optional<int64_t>> optional_i64(int column) const;
  // A word (db.h) kept as text.
  template <class Word>
  [[nodiscard]] common::Result<Word> word(int column) const {
    return text(column).map([](const std::string& text) { return Word::from_text(text); });
  }
  // The raw text of a TEXT column, or nothing for any other storage class.
  [[nodiscard]] std::optional<std::string> text_if_text(int column) const;
  // The same bytes as they stand in the row, valid until the next step.
  [[nodiscard]] std::optional<std::string_view> text_view(int column) const;

  [[nodiscard]] tl::unexpected<std::string> column_type_error(int column) const;

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement, bool* kept_in_use = nullptr)
      : connection_(connection), statement_(statement), kept_in_use_(kept_in_use) {}
  sqlite3* connection_;
  sqlite3_stmt* statement_;
  bool* kept_in_use_;  // the kept statement's mark in use, or null for one of its own
};

// The statements kept on the connection, by their SQL text; finalized with the cache,
// before the connection closes. Guarded by the connection mutex.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

 private:
  friend class Statement;
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Elements keep their place when the map grows, so a statement in use keeps its mark.
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;
};

// What tells this connection's commits that can change the kept rows (the rules, the
// watched folders, the settings) from those that cannot (a record, a processed-file row,
// a mark in flight): triggers of the connection's own, after every insert, update and
// delete on the three tables, whatever statement makes it (a kept one, a batch, another
// trigger), a REPLACE's insert and a delete of every row included, since a table with a
// trigger is never truncated at once. The triggers set `changed`; the commit hook counts
// the commits that found it set. They are made once the schema is up to date, and trusted
// only while the schema version is the one they were made under.
struct KeptRowsWatch {
  // Every commit of this connection (Store::generation) and PRAGMA data_version, which
  // counts those of the others: a schema that was seen unchanged with both at the same
  // counts is unchanged still.
  struct Commits {
    uint64_t own = 0;
    int64_t data_version = 0;
    bool operator==(const Commits&) const = default;
  };
  std::optional<int64_t> schema_version;  // none when the triggers could not be made
  std::optional<Commits> schema_seen_at;  // when the schema was last seen to be that one
  bool changed = false;
  uint64_t changing_commits = 0;
};

// The reads that the store hands out again while it has not changed (db.h, locking),
// with the state of the store they were read in. Guarded by the connection mutex.
struct ReusedReads {
  struct State {
    // The commits of this connection that changed kept rows, or, without a watch, all of
    // its commits: the two are never compared with each other.
    uint64_t generation = 0;
    bool kept_rows_only = false;
    int64_t data_version = 0;
    bool operator==(const State&) const = default;
  };
  // None when the state could not be told: nothing is kept then.
  std::optional<State> state;
  // The state was told inside the read transaction that is open now (ReadTransaction),
  // whose reads all see the store as its first read found it: the later reads of the
  // same transaction need not ask again.
  bool told_in_read_transaction = false;
  std::optional<SharedRules> rules;
  std::optional<std::vector<WatchedFolder>> folders;
  std::optional<AppSettings> settings;
  KeptRowsWatch watch;
};

// The kept reads, emptied first when the store has changed since they were made. Inside
// a write transaction, whose changes no commit has counted yet, none: the caller reads
// afresh and keeps nothing.
[[nodiscard]] ReusedReads* current_reads(const StoreLock& store);

// The kept copy of one of the reused reads, or else `read(store)`, kept when it
// succeeded.
template <class Value, class Read>
[[nodiscard]] common::Result<Value> reuse_or_read(const StoreLock& store,
                                                  std::optional<Value> ReusedReads::*kept,
                                                  Read&& read) {
  ReusedReads* reads = current_reads(store);
  if (reads != nullptr && reads->*kept) return *(reads->*kept);
  common::Result<Value> value = read(store);
  if (value && reads != nullptr && reads->state) reads->*kept = *value;
  return value;
}

// Reads the columns of one row into a record's fields, keeping the first error; after
// an error the remaining reads do nothing.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  template <class Field, class Value>
  RowReader& read(int column, Field& field, common::Result<Value> (Statement::*getter)(int) const) {
    if (error_) return *this;
    auto value = (row_.*getter)(column);
    if (value) {
      field = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
    return *this;
  }
  bool failed() const { return error_.has_value(); }

  template <class Record>
  common::Result<Record> finish(Record record) {
    if (error_) return tl::unexpected(std::move(*error_));
    return record;
  }

 private:
  const Statement& row_;
  std::optional<std::string> error_;
};

// Gives SQLite an allocator that keeps small freed blocks on the thread that freed them,
// for that thread's next request of their size (sqlite_memory.cpp); no lock is taken.
// Works only before SQLite's first use in the process, as every SQLite setting does;
// afterwards SQLite refuses it and keeps its own.
void use_recycling_allocator();
// Blocks freed on the calling thread go straight back to the C allocator: for a thread
// that writes now and then and may still be running when the process ends, whose kept
// blocks would be given back by nobody.
void keep_no_blocks_on_this_thread();

// Adds to the connection the SQL function log_row_wanted(filter, timestamp, file_name,
// file_type, file_extension, run_id), by which a listing of the action log tests each
// row's texts before SQLite reads its other columns (action_log.cpp). `filter` is a
// pointer bound with bind_pointer to a std::function<bool(const LogRowPeek&)>.
[[nodiscard]] common::Status add_log_row_filter(sqlite3* connection);

// Runs a batch of one or more statements.
[[nodiscard]] common::Status exec(sqlite3* connection, const char* batch);

// The names of a table's columns, from PRAGMA table_info.
[[nodiscard]] common::Result<std::vector<std::string>> column_names(sqlite3* connection,
                                                                    std::string_view table);

// Deletes the marks in flight of the actions with these ids, and moves this process's
// batch of marks in the records past them (action_log.cpp).
[[nodiscard]] common::Status delete_marks_in_flight(const StoreLock& store,
                                                    const std::vector<int64_t>& ids);

// Which marks of ended actions a write takes along: all of them, or (a write that records
// an action ahead) only a batch of at least kEndedMarksPerWrite.
enum class EndedMarks { kAll, kBatch };
// Whether the write takes the ended actions' marks along: there are some (enough of
// them for a batch), and the folders their moves changed have been flushed now, in the
// order of note_action_ended (action_log.cpp).
[[nodiscard]] bool ready_to_forget_ended(const StoreLock& store, EndedMarks taken);

// Runs one of the kept statements that take no parameters and give no rows.
[[nodiscard]] common::Status run_kept(const StoreLock& store, std::string_view sql);

// Runs `body` as one write of the store: between "BEGIN IMMEDIATE" and "COMMIT", after
// the marks of the actions this process has seen end, when it takes them along (which
// are forgotten from the list once the commit succeeds). When the body or the commit
// fails, the transaction is rolled back (only while it is still open), the list is kept,
// and the first error is returned.
template <class Body>
auto in_write_transaction(const StoreLock& store, Body&& body, EndedMarks taken = EndedMarks::kAll)
    -> decltype(body()) {
  sqlite3* connection = store.connection();
  // Flushed before the write lock is taken, so that no other process waits for it.
  const bool forgetting = ready_to_forget_ended(store, taken);
  TARNU_RETURN_IF_FAILED(run_kept(store, "BEGIN IMMEDIATE"));
  const auto roll_back = [&] {
    if (sqlite3_get_autocommit(connection) == 0) (void)run_kept(store, "ROLLBACK");
  };
  std::vector<int64_t>& ended = store.ended_actions();
  if (forgetting) {
    if (auto forgotten = delete_marks_in_flight(store, ended); !forgotten) {
      roll_back();
      return tl::unexpected(forgotten.error());
    }
  }
  auto result = body();
  if (!result) {
    roll_back();
    return result;
  }
  if (auto committed = run_kept(store, "COMMIT"); !committed) {
    roll_back();
    return tl::unexpected(committed.error());
  }
  if (forgetting) ended.clear();
  return result;
}

// A write that records an action or undo ahead: in_write_transaction taking the ended
// marks along only as a batch.
template <class Body>
auto in_record_ahead_transaction(const StoreLock& store, Body&& body) -> decltype(body()) {
  return in_write_transaction(store, std::forward<Body>(body), EndedMarks::kBatch);
}

}  // namespace db::sql
