// The data store: one SQLite file ("tarnu.db" in the data directory), its schema and
// migrations, the stored records with their JSON forms, and every operation on them.
//
// Locking: the process has one connection, published once by init_db in the handle
// db::DB and guarded by one mutex. Every store operation takes that mutex for exactly
// its own statements and never calls another store operation while holding it, so the
// connection mutex is always the innermost lock of the program. Any thread may call
// any operation. Using the store before init_db succeeded ends the program with
// "Database not initialized".
//
// The mutex is not recursive, and a thread that holds it (in a ReadTransaction, or in the
// visitor of visit_recent_logs) and calls an operation that takes it again would wait for
// itself forever. The store records which thread holds it, so that such a call ends the
// program at once instead, naming the reason: "store called on a thread that holds a read
// transaction; pass the transaction", or "store called inside a store operation on the
// same thread; a visitor must not use the store". The check is one atomic load per lock.
//
// Every write is one transaction begun with "BEGIN IMMEDIATE": it takes SQLite's write
// lock before its first read, waiting for another process's writer under the busy
// timeout. A transaction that read under a shared lock first would instead be refused
// at once when another process writes at the same moment. Each write also forgets the
// actions this process has seen end (note_action_ended), so that their marks in flight
// cost no write of their own, once the folders their moves changed are flushed (a write
// that records an action ahead only once a batch of them has gathered); when no write
// takes them, one thread of the store's own writes them away kEndedMarksWait after the
// first of them ended. Every commit is durable before it answers, the deleted rollback
// journal included (synchronous=EXTRA): a committed record survives a power cut.
//
// What the connection keeps between operations, all of it guarded by the connection
// mutex and reached only under it (StoreLock), so that it changes nothing but the cost:
// - Its prepared statements, kept for the connection's life by their SQL text: each is
//   reset and its bindings cleared at the end of every use, before the mutex is let go,
//   so a kept statement never holds a lock of the database file or a value of an
//   earlier call. A statement asked for while its kept one is in use is prepared for
//   that use alone.
// - The rules, the watched folders and the settings row as last read, handed out again
//   while the store has not changed since (as copies; the rules of a read transaction as
//   the one list read, shared and never changed): a read first asks the store's state,
//   the connection's generation together with PRAGMA data_version, and reads the rows
//   afresh whenever either moved. The reads of one read transaction all see the state
//   its first read found, so only that one asks. The generation counts the commits of
//   this connection that changed a row of the rules, the watched folders or the
//   settings, by a commit hook and triggers of the connection's own on those three
//   tables (sql::KeptRowsWatch), which see every insert, update and delete however it is
//   made (a rule imported, a REPLACE, a delete of every row, another trigger, a test's
//   own SQL), so that the records that every organized file writes leave the rows in
//   use. Should the schema change after the triggers were made, or they could not be
//   made, every commit of the connection counts instead; the schema is asked again only
//   after a commit of any connection, since nothing else changes it. PRAGMA data_version
//   moves with every commit of any other connection, in this process or another. A
//   failed read keeps nothing, and inside a write transaction nothing is reused or kept.
//   So an edit of rules, folders or settings, by this process or another, counts from
//   the next read.
//
// The records and their JSON readers and writers keep no state and take no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/unique_fd.h"

struct sqlite3;

namespace db {

using common::Json;

// ---- Words ---------------------------------------------------------------------------
//
// A folder's mode, a rule's action and a run's trigger are kept in the rows, and
// exchanged with the page, as words. Each is read once, where its text comes in (a row,
// a JSON record, a command argument), and the code asks the word's kind, never its text.
// The text stays with it: a word this program does not know (written by another program
// or a later version) is listed, exported and stored again exactly as it came, and a
// row written for another reason keeps it. Such a text has one decided kind, the one
// that never moves a user's file unasked (see each word). In code a word is written as
// its kind or as a literal, which must be one of the words: any other literal does not
// compile, and a word never compares equal to a text or to a bare kind.

// Named by the compiler's error when a word literal is none of the words; never defined.
void this_text_is_not_one_of_the_words();

template <class Word, class KindOf>
class StoredWord {
 public:
  using Kind = KindOf;
  struct Spelling {
    Kind kind;
    std::string_view text;
  };

  // The empty text, which is none of the words.
  StoredWord() : kind_(Word::kOtherTexts), unknown_text_(std::in_place) {}
  constexpr StoredWord(Kind kind) : kind_(kind) {}
  consteval StoredWord(const char* word) : kind_(kind_of(word)) {}

  [[nodiscard]] static Word from_text(std::string_view text) {
    for (const Spelling& spelling : Word::kSpellings) {
      if (spelling.text == text) return Word(spelling.kind);
    }
    Word word(Word::kOtherTexts);
    word.unknown_text_ = std::string(text);
    return word;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text is one of the words.
  [[nodiscard]] bool is_known() const { return !unknown_text_ && spelled(kind_); }
  // The text as it came; a kind without a word made in code has the empty text.
  [[nodiscard]] std::string_view text() const {
    if (unknown_text_) return *unknown_text_;
    for (const Spelling& spelling : Word::kSpellings) {
      if (spelling.kind == kind_) return spelling.text;
    }
    return {};
  }

  bool operator==(const StoredWord& other) const {
    return kind_ == other.kind_ && text() == other.text();
  }
  bool operator==(const char*) const = delete;
  bool operator==(Kind) const = delete;
  // The JSON form is the text.
  friend void to_json(Json& json, const StoredWord& word) { json = word.text(); }

 private:
  static constexpr bool spelled(Kind kind) {
    for (const Spelling& spelling : Word::kSpellings) {
      if (spelling.kind == kind) return true;
    }
    return false;
  }
  static consteval Kind kind_of(std::string_view word) {
    for (const Spelling& spelling : Word::kSpellings) {
      if (spelling.text == word) return spelling.kind;
    }
    this_text_is_not_one_of_the_words();
    return {};
  }

  Kind kind_;
  std::optional<std::string> unknown_text_;  // set only when the text is none of the words
};

enum class FolderModeKind { kSilent, kManual, kSuggest, kPaused };

// How a watched folder treats its files: "silent" organizes them after the grace period
// and at the scheduled times; "manual" and "suggest" collect them for the user's review;
// "paused" leaves them alone. Any other text reads as "paused": a folder whose mode this
// program does not know is left alone until the user gives it one.
class FolderMode : public StoredWord<FolderMode, FolderModeKind> {
 public:
  using enum FolderModeKind;
  static constexpr std::array<Spelling, 4> kSpellings{
      {{kSilent, "silent"}, {kManual, "manual"}, {kSuggest, "suggest"}, {kPaused, "paused"}}};
  static constexpr Kind kOtherTexts = kPaused;

  FolderMode() = default;
  constexpr FolderMode(Kind kind) : StoredWord(kind) {}
  consteval FolderMode(const char* word) : StoredWord(word) {}

  // Its files are organized without asking: queued by the watcher, run by the scheduler.
  [[nodiscard]] bool organizes_without_asking() const { return kind() == kSilent; }
  // Its files wait on the waiting list for the user's review.
  [[nodiscard]] bool collects_for_review() const { return kind() == kManual || kind() == kSuggest; }
  // Nothing looks at its files: no watch, no preview, no scan.
  [[nodiscard]] bool is_paused() const { return kind() == kPaused; }
};

enum class RuleActionKind { kMove, kRename, kDelete, kIgnore, kUnknown };

// What a rule does with a file it matches: "move" it to the destination folder, "rename"
// it in its folder by the template, "delete" it into the trash, or "ignore" it (the file
// stays, and no later rule is tried). Any other text is kUnknown: rule validation refuses
// it ("validation.action"), so a rule with such an action never acts on a file.
class RuleAction : public StoredWord<RuleAction, RuleActionKind> {
 public:
  using enum RuleActionKind;
  static constexpr std::array<Spelling, 4> kSpellings{
      {{kMove, "move"}, {kRename, "rename"}, {kDelete, "delete"}, {kIgnore, "ignore"}}};
  static constexpr Kind kOtherTexts = kUnknown;

  RuleAction() = default;
  constexpr RuleAction(Kind kind) : StoredWord(kind) {}
  consteval RuleAction(const char* word) : StoredWord(word) {}

  // The file gets a new path through the mover, which undo can take back.
  [[nodiscard]] bool moves_file() const { return kind() == kMove || kind() == kRename; }
  // The file goes into the desktop's trash.
  [[nodiscard]] bool trashes_file() const { return kind() == kDelete; }
  // The file is left where it is, and its processing ends.
  [[nodiscard]] bool leaves_file_alone() const { return kind() == kIgnore; }
};

enum class RunTriggerKind { kAutomatic, kScheduled, kManual, kArchive, kApproved, kLegacy };

// What started a run, kept with each of its action-log records: "automatic" (the
// watcher), "scheduled" (the scheduler), "manual" (the scan commands), "archive" (an
// archive import), "approved" (an applied preview); "legacy" marks the records older
// than the column. Any other text reads as "legacy".
class RunTrigger : public StoredWord<RunTrigger, RunTriggerKind> {
 public:
  using enum RunTriggerKind;
  static constexpr std::array<Spelling, 6> kSpellings{{{kAutomatic, "automatic"},
                                                       {kScheduled, "scheduled"},
                                                       {kManual, "manual"},
                                                       {kArchive, "archive"},
                                                       {kApproved, "approved"},
                                                       {kLegacy, "legacy"}}};
  static constexpr Kind kOtherTexts = kLegacy;

  RunTrigger() = default;
  constexpr RunTrigger(Kind kind) : StoredWord(kind) {}
  consteval RunTrigger(const char* word) : StoredWord(word) {}

  // The user chose the files of the run (a scan, an archive import, an approved
  // preview). Every other run acts only on files of enabled "silent" folders.
  [[nodiscard]] bool chosen_by_user() const {
    return kind() == kManual || kind() == kArchive || kind() == kApproved;
  }
};

// ---- Records -------------------------------------------------------------------------

// "jpeg:jpg": the extension mappings of a rule that names none.
[[nodiscard]] std::string default_extension_mappings();

struct RuleOptions {
  std::optional<uint64_t> min_size;
  std::optional<uint64_t> max_size;
  std::optional<std::string> modified_after;   // "%Y-%m-%d"
  std::optional<std::string> modified_before;  // "%Y-%m-%d"
  std::string rename_template = "{stem}.{extension}";

  bool operator==(const RuleOptions&) const = default;
};

struct Rule {
  std::optional<int64_t> id;
  std::string name;
  int32_t priority = 0;
  bool enabled = true;
  std::vector<std::string> extensions;
  std::optional<std::string> pattern;
  std::string destination;
  RuleAction action;
  int64_t folder_id = 0;  // 0 = any watched folder
  std::optional<std::string> notification_message;
  bool normalize_extensions = false;
  std::string extension_mappings = default_extension_mappings();
  RuleOptions options;

  bool operator==(const Rule&) const = default;
};

struct WatchedFolder {
  std::optional<int64_t> id;
  std::string path;
  bool enabled = true;
  FolderMode mode;
  bool only_new = false;

  bool operator==(const WatchedFolder&) const = default;
};

struct ActionLog {
  std::optional<int64_t> id;
  common::UtcTime timestamp;
  std::string source_path;
  std::optional<std::string> destination_path;
  RuleAction action;
  std::string file_name;
  std::string file_type;  // the name of the rule that acted
  bool undone = false;
  std::optional<std::string> run_id;
  RunTrigger trigger;
  std::string file_extension;
  uint64_t file_size = 0;
  std::optional<std::string> fingerprint;

  bool operator==(const ActionLog&) const = default;
};

struct AppSettings {
  std::optional<int64_t> id;
  std::string language = "en";
  std::string theme = "system";
  bool telemetry_enabled = false;
  bool first_run = true;
  bool autostart = true;
  int64_t grace_period_seconds = 300;
  bool lock_check_enabled = true;
  bool auto_update_enabled = true;
  bool schedule_enabled = false;
  int64_t schedule_times_per_day = 1;
  std::optional<std::string> schedule_time_1;
  std::optional<std::string> schedule_time_2;
  std::optional<std::string> schedule_time_3;
  std::optional<std::string> schedule_time_4;

  bool operator==(const AppSettings&) const = default;
};

struct ScheduleSettings {
  bool schedule_enabled = false;
  int64_t schedule_times_per_day = 1;
  std::optional<std::string> schedule_time_1;
  std::optional<std::string> schedule_time_2;
  std::optional<std::string> schedule_time_3;
  std::optional<std::string> schedule_time_4;

  bool operator==(const ScheduleSettings&) const = default;
};

[[nodiscard]] ScheduleSettings schedule_of(const AppSettings& settings);
void set_schedule(AppSettings& settings, const ScheduleSettings& schedule);

// ---- JSON forms ----------------------------------------------------------------------
// Writers put every key in field order, null for what is not set; they never fail.

[[nodiscard]] Json to_json(const RuleOptions& options);
[[nodiscard]] Json to_json(const Rule& rule);
[[nodiscard]] Json to_json(const WatchedFolder& folder);
[[nodiscard]] Json to_json(const ActionLog& log);
[[nodiscard]] Json to_json(const AppSettings& settings);
[[nodiscard]] Json to_json(const ScheduleSettings& schedule);
template <class Record>
[[nodiscard]] Json to_json(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(to_json(record));
  return list;
}

// The compact text (no white space at all). Equal records give equal texts.
[[nodiscard]] std::string compact_text(const Json& value);
template <class Record>
[[nodiscard]] std::string to_compact_json(const Record& record) {
  return compact_text(to_json(record));
}
// The compact text of a record appended to `out`: byte for byte compact_text(to_json(log)),
// written straight into the text without building the JSON value, for answers of tens of
// thousands of records.
void append_compact_json(std::string& out, const ActionLog& log);
// One JSON object appended to a text member by member, byte for byte as compact_text writes
// the same value: for the writers of large answers that build no JSON value. Keys are
// written as given (they are this program's own, none needs an escape); texts as the
// library writes them, U+FFFD for invalid UTF-8 included. The object is closed by end().
class CompactObject {
 public:
  explicit CompactObject(std::string& out) : out_(out) {}
  CompactObject& member(std::string_view key, std::string_view text);
  CompactObject& member(std::string_view key, const std::string& text) {
    return member(key, std::string_view(text));
  }
  CompactObject& member(std::string_view key, const char* text) {
    return member(key, std::string_view(text));
  }
  CompactObject& member(std::string_view key, const std::optional<std::string>& text);
  CompactObject& member(std::string_view key, bool value);
  CompactObject& member(std::string_view key, int64_t value);
  CompactObject& member(std::string_view key, uint64_t value);
  CompactObject& member(std::string_view key, const std::optional<int64_t>& value);
  // Writes a member's key only: the caller appends its value, as compact text, to the
  // text returned, before the next member.
  std::string& open_member(std::string_view key);
  void end();

 private:
  std::string& out_;
  char separator_ = '{';
};
// A text appended as compact_text writes it as a JSON string (see CompactObject), for the
// writers of large answers made of texts.
void append_compact_text(std::string& out, std::string_view text);
// The rules export form: two-space indentation, no line break after the last bracket.
[[nodiscard]] std::string rules_to_pretty_json(const std::vector<Rule>& rules);

// Value readers of a parsed JSON value (command arguments): an object (unknown keys
// skipped, required keys named when missing) or an array of values in field order.
[[nodiscard]] common::Result<Rule> rule_from_json(const Json& value);
[[nodiscard]] common::Result<AppSettings> settings_from_json(const Json& value);
[[nodiscard]] common::Result<ScheduleSettings> schedule_from_json(const Json& value);
// Every file is tested against every rule, so the store keeps at most this many, and a
// rules file brings at most as many: far more than anyone's rules (the built-in ones are
// seven), far fewer than would make each file of a scan wait on them.
inline constexpr size_t kMaxRules = 1000;
inline constexpr size_t kMaxRulesInFile = kMaxRules;
// Text readers: a key given twice in one object is refused; errors give line and column.
// A rules file of more than kMaxRulesInFile rules is refused before any rule is read:
// "A rules file may hold at most 1000 rules; this one holds 1001".
[[nodiscard]] common::Result<std::vector<Rule>> rules_from_text(std::string_view text);
[[nodiscard]] common::Result<RuleOptions> options_from_text(std::string_view text);

// The normal form of a rule's extension list: each entry split at ",", trimmed of
// Unicode white space, leading dots removed, lower-cased; empty pieces and repeats
// dropped, the first kept. Pure.
[[nodiscard]] std::vector<std::string> normalize_extensions(
    const std::vector<std::string>& entries);
// Whether that normal form holds any of the texts, answered without building it (rule
// matching asks this of every rule for every file). Pure.
[[nodiscard]] bool normal_extensions_hold_any(const std::vector<std::string>& entries,
                                              std::initializer_list<std::string_view> texts);

// ---- Store errors --------------------------------------------------------------------

// A store operation fails with the text handed to the page: SQLite's message, "Query
// returned no rows" for a query that had to find a row, or a column that cannot be read
// into its field. The store refuses no rule for its content: a rule is stored as it is
// given (see the rules section below).

namespace sql {
// "Invalid parameter name: {code}": the text in which the rule commands refuse a rule that
// fails validation, with its validation code (as the store once refused it); the page
// reads the code out of it. Built beside the store's own error texts.
[[nodiscard]] tl::unexpected<std::string> invalid_parameter_name(std::string_view code);
}  // namespace sql

// ---- The store handle ----------------------------------------------------------------

namespace sql {
class StatementCache;
struct ReusedReads;
}  // namespace sql

// The folders whose entries the moves of ended actions changed and nobody has flushed
// yet (note_action_ended): those linked into, in the order each was
// first linked into, and those unlinked from.
struct UnflushedFolders {
  std::vector<std::filesystem::path> linked_into;
  std::vector<std::filesystem::path> unlinked_from;
};

// This process's batch of marks in flight: the actions it records ahead are marked in
// their own records under the batch's row (flight_batches), which names the process and
// the first record the batch still covers, so that a record costs no page of a table of
// its own in its commit. The row is written with the first such record and kept for the
// process's life; forgetting ended marks moves its first record past them.
struct OwnFlightBatch {
  std::optional<int64_t> key;      // the row's key, once a commit wrote it
  int64_t last_marked = 0;         // the highest record marked under it
  std::vector<int64_t> in_flight;  // records marked under it whose actions have not ended
};

// The one connection and the mutex that serialises every use of it, with what the
// connection keeps between operations (see the locking section above).
class Store {
 public:
  // What the thread holding the connection mutex holds it for.
  enum class Holder { kOperation, kReadTransaction };

  explicit Store(sqlite3* connection, int moves_lock = -1);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Takes the connection mutex for the calling thread, waiting for another thread that
  // holds it. When the calling thread holds it already, ends the program with the reason
  // (see the locking section above) instead of waiting for itself.
  void lock(Holder holder);
  void unlock();

  sqlite3* connection() const { return connection_; }
  // The ids of this process's actions in flight that have ended and are still marked;
  // guarded by the connection mutex.
  std::vector<int64_t>& ended_actions() { return ended_actions_; }
  // Guarded by the connection mutex.
  OwnFlightBatch& flight_batch() { return flight_batch_; }
  // The folders to flush before the marks of those actions go; guarded by the connection
  // mutex.
  UnflushedFolders& unflushed_folders() { return unflushed_folders_; }
  // The open file that every process using this store locks while it moves a file with
  // its record (FileMoveLock), or -1.
  int moves_lock() const { return moves_lock_; }
  // The number of commits of this connection so far; guarded by the connection mutex.
  uint64_t generation() const { return generation_; }
  // Guarded by the connection mutex.
  sql::StatementCache& statements() { return *statements_; }
  sql::ReusedReads& reused_reads() { return *reused_reads_; }

 private:
  std::mutex mutex_;
  // The thread that holds mutex_, none while it is free: set right after mutex_ is taken
  // and cleared right before it is let go, so a thread finds its own id here only while
  // it holds mutex_ itself.
  std::atomic<std::thread::id> holding_thread_;
  Holder holder_ = Holder::kOperation;  // guarded by mutex_
  sqlite3* connection_;  // guarded by mutex_: every use of the connection, not the pointer
  int moves_lock_;
  std::vector<int64_t> ended_actions_;               // guarded by mutex_
  OwnFlightBatch flight_batch_;                      // guarded by mutex_
  UnflushedFolders unflushed_folders_;               // guarded by mutex_
  uint64_t generation_ = 0;                          // guarded by mutex_
  std::unique_ptr<sql::StatementCache> statements_;  // guarded by mutex_
  std::unique_ptr<sql::ReusedReads> reused_reads_;   // guarded by mutex_
};

// How long SQLite waits for another process's lock on the store, and the moves lock for
// another process that holds it: a wait longer than this ends with an error, never in a
// hang behind a process that was stopped.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Held while one file is moved with its record (written ahead, the move, the record
// settled): every process on the same store takes it, so that two processes watching
// one folder never move one file at the same moment. Without it both could link the
// same file to two names, one of which stayed without a record. A flock on
// "tarnu.db-moves" beside the store: it excludes other processes, not other threads of
// this one (a flock is held by the open file, which all threads share), which is why it
// is taken inside OPERATION_LOCK, which excludes this process's other threads; and
// before the store's mutex, never while that mutex is held, since its holder writes the
// store. Whoever holds it re-reads, under it, what another process may have changed
// since it last looked (the file at its source, the record it undoes). Without an open
// store, or a store whose lock file could not be made, it holds nothing.
class FileMoveLock {
 public:
  // Takes the lock, waiting at most kBusyTimeout for another process that holds it.
  // Errors, on which nothing may be moved: "Another Tarnu process has held the moves lock
  // (tarnu.db-moves) for more than 5 seconds; the file is left for the next run", or
  // "The moves lock (tarnu.db-moves) could not be taken: {system error}".
  [[nodiscard]] static common::Result<FileMoveLock> take();
  FileMoveLock(FileMoveLock&& other) noexcept = default;
  FileMoveLock& operator=(FileMoveLock&&) = delete;
  ~FileMoveLock();

 private:
  explicit FileMoveLock(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;  // holds the lock while set and its lock file is open
};

// Exclusive use of the store for one operation; ends the program when the store was
// never opened, or when the calling thread holds the store already (Store::lock).
class StoreLock {
 public:
  explicit StoreLock(Store::Holder holder = Store::Holder::kOperation);
  // Holds the connection when a store is open and nothing (false) when none is, in one
  // step: the store's own thread may run after a test closed the store.
  struct IfOpen {};
  explicit StoreLock(IfOpen);
  explicit operator bool() const { return store_ != nullptr; }
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  sqlite3* connection() const { return store_->connection(); }
  std::vector<int64_t>& ended_actions() const { return store_->ended_actions(); }
  OwnFlightBatch& flight_batch() const { return store_->flight_batch(); }
  UnflushedFolders& unflushed_folders() const { return store_->unflushed_folders(); }
  // The store itself, for the store's own files.
  Store& store() const { return *store_; }

 private:
  std::shared_ptr<Store> store_;
};

// Several reads that see one state of the store, for which SQLite takes its file lock
// once instead of once per statement: holds the connection as StoreLock does, with one
// read transaction open from construction to destruction (when it cannot be begun, each
// read runs on its own, as without it). Only the reads that take it may run while it
// lives: any other store operation on its thread ends the program (Store::lock), since
// it would wait for the connection forever. Nothing is written through it.
class ReadTransaction {
 public:
  ReadTransaction();
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  sqlite3* connection() const { return store_.connection(); }
  const StoreLock& lock() const { return store_; }

 private:
  StoreLock store_;
};

// The version of the schema this program writes, kept in the file's PRAGMA user_version:
// a version that changes the schema so that this one would misread or damage it counts
// it up. A file of an earlier version holds 0.
inline constexpr int64_t kSchemaVersion = 2;
// Opens or creates "tarnu.db" in the data directory, brings the schema up to date,
// inserts the settings row when there is none and publishes the connection. Once. A file
// whose schema version is above kSchemaVersion is refused before anything is written to
// it: "{file} was written by a newer version of Tarnu (schema version {n}; this version
// knows up to {kSchemaVersion}), and is left as it is". The
// first call also sets what SQLite takes only before its first use in the process: the
// memory map, no allocation statistics, and small blocks recycled per thread without a
// lock (sql::use_recycling_allocator).
[[nodiscard]] common::Status init_db(std::filesystem::path data_dir);
// True once init_db has succeeded.
[[nodiscard]] bool is_open();
// Tests only: forget the published connection so that one process can open a new one.
void reset_for_tests();

// ---- Rules ---------------------------------------------------------------------------
// A rule is stored as it is given: whether it may be stored is for the caller to ask
// first (rules::check_rule_size, rules::validate_rule), as the rule commands do.

[[nodiscard]] common::Result<std::vector<Rule>> get_rules();
// The same list, read in the transaction and shared instead of copied: it stays exactly as
// it was read for as long as anyone holds it, whatever is stored later, so each file of a
// run can take the rules of its own moment without copying every rule.
using SharedRules = std::shared_ptr<const std::vector<Rule>>;
[[nodiscard]] common::Result<SharedRules> get_rules(const ReadTransaction& reads);
// An add or an import that would leave more than kMaxRules rules stored changes nothing
// and fails with "At most 1000 rules can be kept: 995 are kept and 12 more would pass
// that".
[[nodiscard]] common::Result<int64_t> add_rule(const Rule& rule);
[[nodiscard]] common::Status update_rule(const Rule& rule);
[[nodiscard]] common::Status delete_rule(int64_t id);
// The number of rules imported, or the store error's message. All or nothing.
[[nodiscard]] common::Result<int64_t> import_rules(const std::vector<Rule>& rules, bool replace);
// The seven built-in rules, when no rule is stored.
[[nodiscard]] common::Status insert_default_rules();

// ---- Watched folders and only-new baselines ------------------------------------------

[[nodiscard]] common::Result<std::vector<WatchedFolder>> get_watched_folders();
[[nodiscard]] common::Result<std::vector<WatchedFolder>> get_watched_folders(
    const ReadTransaction& reads);
// Stores the folder's path in the form common::folder_text gives ("/x/Downloads/" as
// "/x/Downloads"), the form in which the watcher and the commands compare folder texts
// with the folders of files; so a path that differs from a stored one only in such
// separators is refused as already stored. Rows of earlier versions may still end in a
// separator: every reader compares stored paths through common::folder_text.
[[nodiscard]] common::Result<int64_t> add_watched_folder(std::string_view path,
                                                         const FolderMode& mode);
[[nodiscard]] common::Status update_folder_mode(int64_t id, const FolderMode& mode);
[[nodiscard]] common::Status remove_watched_folder(int64_t id);
// Switches only-new, recording what lies in the folder now (or dropping the record).
[[nodiscard]] common::Status set_only_new(int64_t id, bool enabled);
// True when the path belongs to the baseline of a folder with only-new on, and also
// when the store cannot answer.
[[nodiscard]] bool is_baseline_file(const std::filesystem::path& path);
[[nodiscard]] bool is_baseline_file(const ReadTransaction& reads,
                                    const std::filesystem::path& path);
// Forgets the baseline rows of each path at which nothing exists any more, all in one
// store question (and one write when it finds any). Never fails.
void forget_removed_baseline(const std::vector<std::filesystem::path>& paths);

// ---- Settings ------------------------------------------------------------------------

[[nodiscard]] common::Result<AppSettings> get_settings();
[[nodiscard]] common::Result<AppSettings> get_settings(const ReadTransaction& reads);
[[nodiscard]] common::Status update_settings(const AppSettings& settings);

// ---- Action log, processed files, weekly statistics ---------------------------------

// Appends the record and updates the processed-file rows, in one transaction.
[[nodiscard]] common::Result<int64_t> log_action(const ActionLog& log);
// The fingerprint recorded for the file the program placed at the path (with
// include_restored, also one that undo put back there), or nothing when no row has it.
[[nodiscard]] common::Result<std::optional<std::string>> get_processed_fingerprint(
    const std::string& path_text, bool include_restored);
[[nodiscard]] common::Result<std::optional<std::string>> get_processed_fingerprint(
    const ReadTransaction& reads, const std::string& path_text, bool include_restored);
// get_processed_fingerprint for many paths in one query: one answer for each path, in
// their order. Takes the store only when there is a path to ask about.
[[nodiscard]] common::Result<std::vector<std::optional<std::string>>> get_processed_fingerprints(
    const std::vector<std::string_view>& path_texts, bool include_restored);

// What undo needs of a recorded move or rename that has not been undone.
struct UndoableAction {
  std::string source_path;
  std::string destination_path;
  std::optional<std::string> fingerprint;
};
// "Query returned no rows" when no such record has the id; a record without a
// destination fails with the column-type error.
[[nodiscard]] common::Result<UndoableAction> get_undoable_action(int64_t id);

// An action, or the undo of one, that was recorded before it was carried out and has not
// been seen to end. The record comes first, so that no file is ever moved without it;
// the mark in flight tells the next start to look at what happened (see
// operations::recover_interrupted_actions).
enum class InFlight {
  kAction,  // the record's own action: its file goes from source to destination
  kUndo,    // the record's undo: its file goes back from destination to source
};
struct ActionInFlight {
  int64_t log_id = 0;
  // The process that recorded it; only its id in a mark of an older version.
  common::ProcessIdentity process;
  InFlight kind = InFlight::kAction;
  // The file that was to go, as it was right before: at the record's source for an
  // action, at its destination for an undo. None for a mark written by an older version.
  std::optional<common::FileIdentity> file;
  std::optional<ActionLog> record;  // none once the log has been cleared
};
// Records an action that is about to be carried out on `file` (the file at the record's
// source): appends the record and updates the processed-file rows as log_action does,
// and marks it in flight with what those rows held before and the file's identity.
// One transaction, as log_action's, so the common road costs one commit per file. When
// those rows held nothing (a new file to a new name, the common road) the mark is the
// file's identity in the record itself under this process's batch (OwnFlightBatch),
// written in the page the record's insert changes anyway; otherwise it is a row of its
// own, as an undo's is.
[[nodiscard]] common::Result<int64_t> log_action_ahead(const ActionLog& log,
                                                       const common::FileIdentity& file);
// Records an undo that is about to move `file` (the file at the record's destination)
// back: in one transaction the record is marked undone, the source path gets a
// processed-file row marked restored with the recorded fingerprint, the destination
// path's row goes, and the undo is marked in flight with what those rows held before.
// "Query returned no rows", with nothing written, when the record is undone already.
[[nodiscard]] common::Status log_undo_ahead(int64_t id, const UndoableAction& action,
                                            const common::FileIdentity& file);
// What was marked in flight did not happen: an action's record goes, an undo's record is
// no longer undone, and the processed-file rows of its paths get back what they held
// before; one transaction. "Query returned no rows" when the id is not in flight.
[[nodiscard]] common::Status withdraw_action(int64_t id);
// What was marked in flight did happen: the mark goes now.
[[nodiscard]] common::Status forget_action_in_flight(int64_t id);
// The two folders whose entries a move changed without flushing them: the one it linked
// the file into and the one it unlinked it from (one folder for a rename). A copy across
// file systems has flushed its own folder already; its source's removal has not.
struct MovedBetween {
  std::filesystem::path linked_into;
  std::filesystem::path unlinked_from;
};
// At most this long after an action ended its mark is gone, by the next store write or,
// when none comes, by a write of its own: a finished action must not stay marked while
// the user may act on its file (move, rename or restore it, or link it back), which a
// start after a kill would take for the action never having happened.
inline constexpr std::chrono::milliseconds kEndedMarksWait{500};
// The action (or undo) marked in flight under the id has ended in this process: its mark
// goes with this process's next store write, or with forget_ended_actions, which a
// thread of the store's own (started when a mark waits, ended when none waits) runs
// kEndedMarksWait after this call when no write took the mark first; a failed write
// leaves it for the next. A write that records an action or undo ahead takes the marks
// along only once kEndedMarksPerWrite have gathered, so that the folders of many moves
// are flushed together. Takes the store's mutex, then that thread's leaf mutex, one
// after the other; writes nothing itself.
//
// The ordering rule: a mark goes only once the move it stands for is durable, so that a
// power cut leaves each file either where its durable record says or under a mark that
// the next start settles. Before the write that deletes marks, the folders that their
// moves (`moved`) linked into are flushed, each once and in the order first linked into,
// then those they unlinked from: a folder never reaches the disk without a file whose new
// name has not. Should a move unlink from a folder that an earlier move of the batch
// linked into, the batch is flushed first, so that the order always exists. A folder
// that cannot be flushed keeps every mark until a later write (or the next start).
void note_action_ended(int64_t id, const std::optional<MovedBetween>& moved = std::nullopt);
// Flushes a folder whose entries a move changes on its own way (the parent of a folder it
// made, the folder it copied into), after the folders of ended moves that are not flushed
// yet: this flush would otherwise make their unlinks from the folder durable before their
// links, and a power cut could leave such a file nowhere. Takes the store's mutex for the
// earlier folders, then flushes this one without it. Errors: the flush's, or "The folders
// of earlier moves could not be flushed before {folder}" (nothing flushed here then).
[[nodiscard]] common::Status flush_folder_after_ended_moves(const std::filesystem::path& folder);
inline constexpr size_t kEndedMarksPerWrite = 64;
// Forgets, in one write, the marks of every action this process has seen end, their
// folders flushed first; nothing when there are none or the store was never opened. For
// a normal end of the program, and the store's own thread above.
[[nodiscard]] common::Status forget_ended_actions();
// The file an action moved was written while it moved: the record and the processed-file
// row of its destination take the fingerprint of what was actually moved.
[[nodiscard]] common::Status correct_recorded_fingerprint(int64_t id,
                                                          const std::string& destination,
                                                          const std::string& fingerprint);
// Every action in flight, lowest id first: the marks in rows of their own and those in
// the records of every batch (this process's too).
[[nodiscard]] common::Result<std::vector<ActionInFlight>> get_actions_in_flight();
// The batches of marks in flight of other processes than this one (OwnFlightBatch), each
// by its key and the process that wrote it.
struct FlightBatch {
  int64_t key = 0;
  common::ProcessIdentity process;
};
[[nodiscard]] common::Result<std::vector<FlightBatch>> get_flight_batches();
// A batch of another process whose marks are all settled goes, with any mark left in
// its records; nothing for this process's own batch.
[[nodiscard]] common::Status forget_flight_batch(int64_t key);
// Up to `limit` records, highest id first; a negative limit gives every record. A row
// whose timestamp is not RFC 3339 or lies outside the times UtcTime holds (1677-09-21
// to 2262-04-11), which only another program can have written, is left out with a
// line on standard error; any other unreadable column fails the listing.
[[nodiscard]] common::Result<std::vector<ActionLog>> get_recent_logs(int64_t limit);
// The same records, handed one at a time to `visit`, which keeps what it wants, so that
// a query over a long log never holds every record at once. The store is held
// throughout: `visit` must not use the store.
[[nodiscard]] common::Status visit_recent_logs(int64_t limit,
                                               const std::function<void(ActionLog&&)>& visit);
// The texts of an action-log row that a filter looks at first, as stored (not yet made
// valid UTF-8); they live only during the call that receives them.
struct LogRowPeek {
  std::string_view timestamp;
  std::string_view file_name;
  std::string_view file_type;
  std::string_view file_extension;
  std::optional<std::string_view> run_id;
};
// As above, but a row for which `wanted` answers false is passed over before its record
// is built, which is most of the cost of reading a long log: SQLite reads only the
// peeked columns of such a row. With `run_id`, only the rows whose run id is that text,
// byte for byte, found through the store's index of run ids.
[[nodiscard]] common::Status visit_recent_logs(int64_t limit,
                                               std::optional<std::string_view> run_id,
                                               const std::function<bool(const LogRowPeek&)>& wanted,
                                               const std::function<void(ActionLog&&)>& visit);
// The source path of one action-log record; "Query returned no rows" when none has the id.
[[nodiscard]] common::Result<std::string> get_log_source_path(int64_t id);
[[nodiscard]] common::Status clear_logs();

// (rule name, count) of the records of the seven days before `now` that were not undone.
[[nodiscard]] common::Result<std::vector<std::pair<std::string, int64_t>>> get_weekly_stats(
    common::UtcTime now);

}  // namespace db
