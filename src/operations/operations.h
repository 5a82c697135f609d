// Planning and carrying out file operations safely: destination names, the one
// no-overwrite mover, the trash, content fingerprints, the processed-file lookup, and
// the review road of run ids and preview plans that are applied or discarded.
//
// Nothing is ever overwritten: every move or rename goes through move_without_overwrite,
// which lets the file system refuse an occupied name (link, exclusive create) instead of
// testing first, and removes the old name only once the file is safe at the new one.
//
// Locking: OPERATION_LOCK serialises everything that moves files or changes what would
// be moved (preview, apply, the per-file pipeline, undo, rule and folder edits) within
// this process; inside it, each move of a file with its record (execute_recorded,
// undo_one) holds db::FileMoveLock, which keeps the other processes on the same store out
// (lock order: lib/app_state.h). Only
// PlanStore's preview() and apply() take it themselves, for their whole run; the other
// functions declared here leave it to their callers that plan or move files.
// processed() takes the store connection for its reads only (one read transaction for
// all the files it is given), and fingerprints the files after releasing it. The preview
// plans sit in a PlanStore behind its own mutex (see there). Everything else keeps no
// state, so any thread may call it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/common.h"
#include "common/unique_fd.h"
#include "db/db.h"
#include "rules/rules.h"

namespace operations {

// Taken first wherever locks nest: before the watcher mutex and the store connection.
// Guards no data of its own.
extern std::mutex OPERATION_LOCK;

// Path keys already handed out as targets in one planning pass (one file of the
// pipeline, or a whole preview), so that two files never plan the same free name.
using ReservedSet = std::unordered_set<std::string>;

// ---- Names ---------------------------------------------------------------------------

// Whether the final component looks like a disguised executable: at least three
// dot-separated parts, the last an executable type (exe, js, scr, ...) and an earlier
// one a document or picture type ("invoice.pdf.exe", "a.JPG.js"). Case-insensitive.
[[nodiscard]] bool suspicious_name(const std::filesystem::path& path);
// The text by which the engine compares paths: the path text (invalid UTF-8 replaced by
// U+FFFD), compared byte for byte, without case folding or normalisation.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);
// Success or "validation.template".
[[nodiscard]] common::Status validate_template(std::string_view rename_template);
// Whether a produced file name may be used.
[[nodiscard]] bool safe_filename(std::string_view name);

// ---- Destination planning ------------------------------------------------------------

// Where the file goes under the rule: no path for "delete" and "ignore"; for "rename"
// the rendered template in the file's folder; for "move" the expanded destination
// folder (relative to the file's folder unless absolute) plus the file's mapped name.
// A taken name gives the first free "stem (n).ext", n = 1 to 9999, its stem (then the
// end of its extension) cut short when the clash name would pass 255 bytes
// (common::fitted_name); the chosen target
// is added to `reserved`, which is extended only on success. Touches no file: it only
// asks whether names exist. Errors: the rule's validation code, "Missing parent
// folder", "validation.template", "preview.unchanged" (the target is the file itself),
// the system's error text of a failed existence test, "Too many destination conflicts".
// The date placeholders take the given moment (UTC), read once by the caller.
[[nodiscard]] common::Result<std::optional<std::filesystem::path>> destination_for(
    const rules::FileInfo& file, const db::Rule& rule, ReservedSet& reserved, common::UtcTime now);
// The same with the rule's validation (rules::validate_rule of this very rule) as the
// caller asked it once for the many files it plans by the same rule.
[[nodiscard]] common::Result<std::optional<std::filesystem::path>> destination_for(
    const rules::FileInfo& file, const db::Rule& rule, const common::Status& validation,
    ReservedSet& reserved, common::UtcTime now);

// ---- Safe execution ------------------------------------------------------------------

// Carries out the rule's action on the source: "move" and "rename" through
// move_without_overwrite to the target ("Missing destination" without one), "delete"
// into the desktop trash through GIO (the target is ignored; GIO's error text on
// failure, and "{path} was left in place: its volume has no trash (...)" on a volume
// without one, such as a tmpfs), "ignore" does nothing. Any other action:
// "validation.action".
[[nodiscard]] common::Status execute_destination(
    const std::filesystem::path& source, const db::Rule& rule,
    const std::optional<std::filesystem::path>& target);
// Moves a regular file (never a link, folder or device) to the target name, creating
// missing folders, each flushed into its parent. An occupied target fails with "File
// exists (os error 17)" and nothing changes. On one file system: a hard link, then the
// old name is removed.
// Otherwise: a copy under a hidden name in the target folder (see below) with the
// source's modification time and permission bits, flushed to storage, then given the
// target name by a rename that never replaces one, and verified by fingerprint before
// the source goes; a failed copy is removed again and the source stays untouched. A
// crash during the copy leaves at most the hidden copy, never a short file under the
// target name; leftovers are swept before each copy into the folder and at start-up
// (recover_interrupted_actions). Partly done
// outcomes have their own texts ("File retained at both ...", "File changed during
// copy. Both copies were retained: ...", "Copy created at ...; source could not be
// removed: ...") and always leave the file at both places rather than at none. Right
// before a copied source is removed it must still be the file whose copy was begun,
// unchanged (size, modification and change time), and no other process may write it or
// hold a lock on it (rules::FilesInUse), whatever the lock-check setting says: else the
// copy is removed, the source stays as it was, a "[move] ..." line goes to standard
// error, and the error is "{source} was left in place: it is still being written" or
// "...: it changed while it was copied" (kLeftWhileWritten).
[[nodiscard]] common::Status move_without_overwrite(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// The ends of the mover's texts for a source left in place to be tried again later.
inline constexpr std::array<std::string_view, 2> kLeftWhileWritten = {
    " was left in place: it is still being written",
    " was left in place: it changed while it was copied"};
// ---- Actions with their records -------------------------------------------------------
//
// A file is never acted on without its record, no record outlives an action that did
// not happen, and no finished action loses its record, whenever the process is killed.
// The record is written first, in the one store transaction that every organized file
// costs anyway, marked as in flight with what the processed-file rows held before and
// with the identity of the file that is to go (common::FileIdentity: device, inode,
// birth or change time); then the action is carried out. A failed action withdraws its
// record again. A finished one's mark goes with the process's next store write, or its
// normal end (a signal to end included), or else with a write of its own within
// db::kEndedMarksWait (db::note_action_ended), so no disk flush is added per file while
// files follow one another, and no finished action stays marked while the user may act
// on its file. An undo is written ahead the same way: marked undone first, moved back
// second.
//
// The ordering of flushes, so that what survives a power cut follows the same rule: the
// record's commit reaches the storage device before the file is touched (db.h); a folder
// the mover makes is flushed into its parent, level by level, before anything is moved
// into it; a copy across file systems is flushed, file and folder, before its source is
// removed; and the mark of a finished move goes only in a write after the folders it
// linked into and unlinked from are flushed, batched one flush per folder for the marks
// that write takes along (db::note_action_ended, moved_between).
//
// The next start settles every mark a process left that no longer runs (the process is
// known by its id, start time and boot: common::ProcessIdentity), by the file's
// identity, never by content: what was marked did not happen only when its file is
// still the very file that was recorded, at the place it was to leave. A new file at that
// place, even one with the same bytes and times (a download of the same file, a copy
// made back with "cp -p"), is the user's: the record stays and the file is left alone.
// When the recorded file is at both places (a link made, or a copy published, before
// the old name went), the old name goes; the copy must hold the same bytes and times.
// So even a power cut leaves at worst a mark that the next start settles.

// The record of an action about to be carried out on the file under the rule, at `now`,
// under the run id and trigger: the file's facts as read before the action (its old
// name, its extension, its size), the rule's action and name, and the content
// fingerprint taken before the action. Its destination is the caller's to fill in.
[[nodiscard]] db::ActionLog action_record(const rules::FileInfo& file, const db::Rule& rule,
                                          std::string fingerprint, std::string_view run_id,
                                          const db::RunTrigger& trigger, common::UtcTime now);
// Carries out the rule's action on the source as execute_destination does, with its
// record (db::log_action_ahead first, db::withdraw_action when the action fails).
// `fingerprinted` is the look at the source taken with the record's fingerprint: it names
// the file recorded as in flight, and when the file that was moved no longer has its
// size and modification time (it was written meanwhile), the record takes the
// fingerprint of what was moved. A record that cannot be written leaves the file
// untouched and fails with "History could not be saved: {store error}" and stops_run
// set; a failed action answers its own text (with stops_run set too when its record
// could then not be withdrawn: the next start withdraws it, and with try_again set when
// the mover left the file in place as kLeftWhileWritten says). The record is written
// under the moves lock (db::FileMoveLock), once the file is seen there still at its
// source: a file another process moved meanwhile fails with the system's text ("No such
// file or directory (os error 2)") or "Another file took the place of {source} before
// it was moved", with nothing written. A moves lock that cannot be taken leaves the file
// untouched with its error and stops_run set. The caller holds OPERATION_LOCK.
[[nodiscard]] rules::RunResult<void> execute_recorded(
    const std::filesystem::path& source, const db::Rule& rule,
    const std::optional<std::filesystem::path>& target, const db::ActionLog& record,
    const common::FileLook& fingerprinted);
// The folders a move of the file from `source` to `target` changes, for the flush before
// its mark goes (db::note_action_ended): the target's, then the source's. None where
// either path has no folder, and for an action that moves no file (the trash, whose
// folders the desktop's trash keeps, is not flushed here).
[[nodiscard]] std::optional<db::MovedBetween> moved_between(const std::filesystem::path& source,
                                                            const std::filesystem::path& target);
[[nodiscard]] std::optional<db::MovedBetween> moved_between(
    const db::Rule& rule, const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& target);
// Settles every action and undo that a process ended before it could finish (see
// above), except those of another process that still runs (the same id, start time and
// boot: a mark of a process that ended, even one whose id another program has now, is
// settled; a mark of an older version, without start time and boot, is settled once no
// process has its id), and sweeps the unfinished
// copies out of their target folders; the batches of marks of processes that ended go
// (db::forget_flight_batch) once their marks are settled. Called once at start-up,
// before any file is organized. Takes no lock: nothing else acts on files yet. The
// number of marks settled, or the store's text.
[[nodiscard]] common::Result<size_t> recover_interrupted_actions();

// The hidden name of a copy under way: ".tarnu-copy-{pid}-{n}.part". Scans and the
// watcher pass over it as a hidden, unfinished file.
inline constexpr std::string_view kUnfinishedCopyPrefix = ".tarnu-copy-";
inline constexpr std::string_view kUnfinishedCopySuffix = ".part";
// Removes the copies under way in the folder that nobody is writing any more: their
// writer holds a lock on them while it lives, and a copy named after another process
// that still runs is left to it, since its writer takes the lock only a moment after it
// creates the copy. Never fails: a folder that cannot be read is left as it is.
void remove_unfinished_copies(const std::filesystem::path& folder);
// Whether a process other than this one still runs (another user's too; see
// common::process_runs): a mark's process, known by its id, start and boot.
[[nodiscard]] bool another_process_runs(const common::ProcessIdentity& process);
// The same for a process known by its id alone (a copy under way is named by it).
[[nodiscard]] bool another_process_runs(int64_t pid);
// SHA-256 of a regular file's bytes, 64 lower-case hexadecimal characters. Links are
// not followed: anything but a regular file is "Only regular files are supported".
[[nodiscard]] common::Result<std::string> fingerprint(const std::filesystem::path& path);
// The fingerprint with the look at the file taken right before its bytes were read:
// which file it was, and its size and modification time then.
struct Fingerprint {
  std::string digest;
  common::FileLook look;
};
[[nodiscard]] common::Result<Fingerprint> fingerprint_file(const std::filesystem::path& path);
// The same for the file a handle opened for reading holds, from its start: for a caller
// that opened the path for a test of its own and made sure it holds the path's own file.
[[nodiscard]] common::Result<Fingerprint> fingerprint_file(int fd);
// The fingerprint of a regular file already open for reading, its bytes read from the
// handle's offset (its start, once opened) to its end; `size` is its size as the opener
// saw it, a hint for the reads. For a caller that opened the file for a test of its own
// and read the file's status through the same handle.
[[nodiscard]] common::Result<std::string> fingerprint_open_file(int fd, uint64_t size);
// Whether the file at the path is one the program placed (or, with include_restored,
// restored by undo) there and still has the recorded content. False without reading the
// file when the store has no record for the path; an unreadable file with a record is
// its error text, a failed query the store's error text.
[[nodiscard]] common::Result<bool> processed(const std::filesystem::path& path,
                                             bool include_restored);
// The second half of processed(), for a caller that read the recorded fingerprint with
// the file's other reads (db::get_processed_fingerprint or get_processed_fingerprints,
// none without a record): the file compared with it once the store is released.
[[nodiscard]] common::Result<bool> processed_as_recorded(const std::optional<std::string>& recorded,
                                                         const std::filesystem::path& path);

// ---- What one file reads of the store ------------------------------------------------

// What a run or the review of one file reads of the store, for every file as the store
// stands then (the rules, folders and settings reused only while it has not changed, see
// db.h) and together, in one read transaction (db::ReadTransaction): the watched folders (for the
// folder test and the rules bound to a folder), whether the file belongs to an only-new
// baseline (true also when the store cannot answer), the settings and the file's
// processed-file record when asked for, and the rules. Takes the store for the reads
// only: the caller compares, matches and acts with it released.
struct FileStoreView {
  common::Result<std::vector<db::WatchedFolder>> folders;
  bool in_baseline = true;
  common::Result<db::AppSettings> settings;  // the defaults when not asked for
  common::Result<std::optional<std::string>> recorded = std::nullopt;  // none when not asked for
  common::Result<db::SharedRules> rules;
};
// Which processed-file record a reader asks for: none, the record of a file the program
// placed at the path, or also one that undo restored there.
enum class RecordWanted { kNone, kPlaced, kPlacedOrRestored };
[[nodiscard]] FileStoreView read_file_store(const std::filesystem::path& path, RecordWanted record,
                                            bool with_settings);
// read_file_store for many files at once (the settings not asked for): the folders and
// rules, and each file's baseline answer and record, all read in one read transaction
// when it is made, with the store released again before it returns. For a plan of many
// files, where one snapshot of the store serves them all.
class FilesStoreView {
 public:
  FilesStoreView(const std::vector<std::filesystem::path>& paths, RecordWanted record);
  // What read_file_store(paths[index], record, false) would have read at that moment.
  // The same view for every index, made to hold the index's own answers: valid until the
  // next call, whose answers replace them.
  [[nodiscard]] FileStoreView& of(size_t index);

 private:
  FileStoreView view_;
  std::vector<bool> in_baseline_;
  std::vector<common::Result<std::optional<std::string>>> recorded_;
};
// The rule that decides about the file now (rules::matching_rule) among the rules and
// folders read for it; nothing also when either could not be read.
[[nodiscard]] std::optional<db::Rule> rule_for(const rules::FileInfo& file, FileStoreView& view,
                                               rules::FolderPaths& folder_paths);

// ==== Runs: run ids, watched files, preview plans, apply and discard ==================

// ---- Run ids -------------------------------------------------------------------------

// Counts the run ids this process made, so that two ids never repeat, whatever thread
// made them.
extern std::atomic<uint64_t> NEXT_ID;
// "{microseconds since the Unix epoch}-{process id}-{counter}": the id of a run, a
// preview and a preview entry alike, the time read from the clock. Compared only as text.
[[nodiscard]] std::string new_run_id(const common::Clock& clock);

// Whether the folder directly holding the file is one of the folders, enabled and of a
// mode other than "paused" (rules::lies_directly_in, through the file's folder paths).
[[nodiscard]] bool watched_file(const std::filesystem::path& path,
                                const std::vector<db::WatchedFolder>& folders,
                                rules::FolderPaths& folder_paths);
// The same among the stored folders, with folder paths of its own. False when the store
// cannot be read.
[[nodiscard]] bool watched_file(const std::filesystem::path& path);

// ---- Preview records -----------------------------------------------------------------

// One planned file as the page shows it. An entry with an error is shown but can never
// be applied.
struct PreviewEntry {
  std::string id;
  std::string source;                      // path text
  std::optional<std::string> destination;  // none for "delete", a locked file, or no target
  std::string rule;
  db::RuleAction action;
  uint64_t size = 0;
  bool warning = false;  // suspicious_name
  std::optional<std::string> error;

  bool operator==(const PreviewEntry&) const = default;
};

struct Preview {
  std::string id;
  std::vector<PreviewEntry> entries;  // by path, component by component

  bool operator==(const Preview&) const = default;
};

// The outcome of one applied entry (or one undone action-log record).
struct OperationResult {
  std::string id;
  std::string source;
  bool success = false;
  std::optional<std::string> error;

  bool operator==(const OperationResult&) const = default;
};

// Keys in field order, null for what is not set.
[[nodiscard]] common::Json to_json(const PreviewEntry& entry);
[[nodiscard]] common::Json to_json(const Preview& preview);
[[nodiscard]] common::Json to_json(const OperationResult& result);
// The compact text of a preview appended to `out`: byte for byte
// db::compact_text(to_json(preview)), written straight into the text without building the
// JSON value, for previews of tens of thousands of files.
void append_compact_json(std::string& out, const Preview& preview);

// ---- Preview plans -------------------------------------------------------------------

// A modification time to the nanosecond, as stat reports it.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;

  bool operator==(const FileTime&) const = default;
};

// At most this many plans are held; a preview beyond it is refused.
inline constexpr size_t kMaxOpenPreviews = 32;
// A plan this old is dropped by the next preview and refused by apply.
inline constexpr std::chrono::seconds kPreviewLifetime{1800};

// The preview plans in memory, by preview id, never written to disk, and the review road
// that makes, applies and discards them. The clock is the program's (the application
// state's): its monotonic reading dates and ages the plans, its UTC reading gives the
// date placeholders of a preview and the times of the records an apply writes.
//
// Any thread may call any method. preview() and apply() take OPERATION_LOCK for their
// whole run; the plans' own mutex is taken inside it (or alone, by discard()) only
// around the map of plans, never while the store connection is held, and never across
// the destruction of a plan. The memory of a plan that goes (discarded, expired, taken
// out by apply, or refused) is given back to the system once it is gone, when the plan
// was large enough to matter (a thousand entries). For that, the first plan store made
// fixes the allocator's trim threshold for the whole process.
class PlanStore {
 public:
  explicit PlanStore(std::shared_ptr<const common::Clock> clock);
  PlanStore(const PlanStore&) = delete;
  PlanStore& operator=(const PlanStore&) = delete;

  // Plans every eligible file without touching any: the given paths (even an empty
  // list), or else every regular file lying directly in an enabled, non-paused watched
  // folder. Files outside such folders, of an only-new baseline, with system, hidden or
  // temporary names, listed in the ignore file, placed by the program and unchanged,
  // without a rule, or with an "ignore" rule get no entry. Every other file gets one, in
  // path order, with an error when it is locked ("preview.locked", whatever the
  // lock-check setting), cannot be planned, or cannot be read; two entries never plan
  // the same target. The store is read once for all the files, before the first of them
  // is looked at (FilesStoreView), and released before any file is read: a plan, whose
  // every entry apply tests again. The applicable entries are
  // kept under the new preview id, each rule once per plan, and under the name of its
  // owner (the window whose page asked for it; "" for none).
  // Errors: the store's text, "{folder}: {system error}" for a folder that cannot be
  // listed, the processed-file lookup's text, "Too many open previews. Close an older
  // preview." (nothing is stored then).
  [[nodiscard]] common::Result<Preview> preview(
      const std::optional<std::vector<std::filesystem::path>>& paths, std::string owner = {});
  // Takes the plan out (a plan is applied at most once) and carries out the selected
  // entries in plan order under one new run id with the trigger "approved". Each entry
  // is tested again first: "preview.changed" when it left its watched folder, joined a
  // baseline or the ignore file, can no longer be read, has another rule or a changed
  // one, or another content or modification time; "preview.locked" when it cannot be
  // opened for writing. Selected ids that name no planned entry give no result. The
  // whole call fails with "preview.expired" for an unknown id or a plan older than
  // 1800 s, and with "History could not be saved: {store error}" when an entry's record
  // cannot be written (that entry and the ones after it are left untouched; the ones
  // before stand in the log).
  [[nodiscard]] common::Result<std::vector<OperationResult>> apply(
      std::string_view preview_id, const std::vector<std::string>& selected_ids);
  // Forgets the plan; an id without one is no error.
  void discard(std::string_view preview_id);
  // Forgets every plan of the owner, whose page is gone and can neither apply nor discard
  // them. The empty name owns nothing.
  void discard_owned_by(std::string_view owner);

  // One applicable entry with what the preview saw, checked again before it is applied.
  // Its texts lie one after the other in its plan's text block, from `texts` on: the
  // entry's id, its source, its destination (when it has one) and its fingerprint.
  struct Planned {
    size_t texts = 0;
    uint32_t id_size = 0;
    uint32_t source_size = 0;
    uint32_t destination_size = 0;
    uint32_t fingerprint_size = 0;
    bool has_destination = false;
    uint32_t rule = 0;  // in the plan's rules
    FileTime modified;
  };
  // A plan's entries hold no memory of their own: a plan is a few large blocks (the
  // entries, their texts, the rules), which the allocator maps one by one and hands back
  // whole when the plan goes, and which leave no small blocks among the many that
  // planning and the answer free again.
  struct Plan {
    std::vector<Planned> planned;  // in preview order
    std::string texts;
    std::vector<db::Rule> rules;  // each once, however many entries it decides
    common::MonotonicTime created;
    std::string owner;

    // Adds an entry decided by the rule, which the plan holds once.
    void add(std::string_view id, std::string_view source,
             const std::optional<std::string>& destination, std::string_view fingerprint,
             const db::Rule& rule, FileTime modified);
    [[nodiscard]] std::string_view id(const Planned& entry) const;
    [[nodiscard]] std::string_view source(const Planned& entry) const;
    [[nodiscard]] std::optional<std::string_view> destination(const Planned& entry) const;
    [[nodiscard]] std::string_view fingerprint(const Planned& entry) const;
  };

 private:
  const std::shared_ptr<const common::Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Plan> plans_;  // guarded by mutex_
};

// ==== Undo and history ================================================================
//
// Undo puts a recorded move or rename back only when nothing can be lost: the record
// carries a fingerprint, nothing occupies the old place, and the file at the new place
// still has exactly the recorded content. It is written ahead as an action is (see
// "Actions with their records"), so a kill at any moment leaves the file at one place
// and its record saying which. The store connection is held only around the record's
// query and around the bookkeeping transactions, never while files are read or moved;
// callers hold OPERATION_LOCK. History takes no lock of its own besides the store
// connection for its one read of the whole log, so any thread may call it.

// Puts the file of an action-log record that is not undone and whose action is "move"
// or "rename" back at its source path (missing folders are made again). First, in one
// transaction, the record is marked undone, the restored path recorded with the
// recorded fingerprint and restored = 1, the destination path forgotten, and the undo
// marked in flight; then the file is moved back, and a failed move takes all of that
// back. True on success; it never returns false. Errors, checked in this order: the
// store's text ("Query returned no rows" for an id that names no undoable record), then
// "history.unverified" (no fingerprint recorded), the system's error text of the
// existence test or "history.conflict" (something exists at the source path), the
// fingerprint's text or "history.changed" (the content differs), the store's text when
// the bookkeeping cannot be written (the file is not moved), the mover's text. The
// record is read again under the moves lock (db::FileMoveLock; its error when it cannot
// be taken), so that of two processes undoing one record at once the second answers
// "Query returned no rows" and leaves the first one's undo as it is.
[[nodiscard]] common::Result<bool> undo_one(int64_t id);

// The filter of a history query. Every field is text; the empty text means not set.
struct HistoryFilter {
  std::string query{};      // contained in file_name, both lower-cased (full Unicode)
  std::string rule{};       // contained in file_type (the rule name), the same way
  std::string extension{};  // without leading dots, equal to file_extension (ASCII case)
  std::string from{};       // RFC 3339 with offset; timestamp at or after it
  std::string to{};         // RFC 3339 with offset; timestamp at or before it
  std::string run_id{};     // equal to run_id, byte for byte

  bool operator==(const HistoryFilter&) const = default;
};

// Every action-log record that passes every set field, newest (highest id) first. A
// `from` or `to` that is not RFC 3339 with an offset is "validation.date", checked
// before anything is read; a store error is the store's text. Bounds after one another
// give an empty list, not an error. Any year 0000 to 9999 is a bound: one beyond the
// times a record can hold (1677-09-21 to 2262-04-11) leaves every record in or none,
// as its place says (a `from` in 9999 or a `to` in 0001 gives an empty list without
// reading the store).
[[nodiscard]] common::Result<std::vector<db::ActionLog>> history(const HistoryFilter& filter);
// The same records handed one at a time to `visit`, newest first, none of them held:
// for an answer written record by record. The errors are history's, and a `from` or `to`
// that is not RFC 3339 fails before `visit` is called. The store is held throughout:
// `visit` must not use the store.
[[nodiscard]] common::Status visit_history(const HistoryFilter& filter,
                                           const std::function<void(db::ActionLog&&)>& visit);

// Reads the filter from a JSON value: an object keyed by the field names (absent keys
// are empty, other keys are ignored) or an array of at most six strings in field order
// (missing trailing ones are empty). Every present value must be a string, null
// included. Errors are the reader's reason, as for the record readers of the store.
[[nodiscard]] common::Result<HistoryFilter> history_filter_from_json(const common::Json& value);
// The same from JSON text, read strictly: a key given twice is refused, which a parsed
// value can no longer show.
[[nodiscard]] common::Result<HistoryFilter> history_filter_from_text(std::string_view text);

}  // namespace operations
