// The organizing engine's view of one file: its facts (intake), the names that are
// never organized, rule validation, rule matching, and the per-file pipeline of a run
// with the folder scan built on it.
//
// Only the pipeline takes a program lock: process_file_in_run holds
// operations::OPERATION_LOCK for the whole file, and scan_folder_in_run lets each file
// take it in turn. find_matching_rule reads the store (its connection mutex only, for
// each read). The compiled name patterns are kept in one process-wide table behind a
// mutex of its own, a leaf: it is held only to look a pattern up or to keep one, never
// while a pattern compiles or matches, and nothing else is locked while it is held.
// Everything else touches only the file system or nothing at all, so any thread may
// call it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/common.h"
#include "common/unique_fd.h"
#include "db/db.h"

namespace re2 {
class RE2;
}

namespace rules {

// One candidate file as the engine sees it.
struct FileInfo {
  std::filesystem::path path;
  std::string name;       // the final component as text (invalid UTF-8 replaced)
  std::string extension;  // lower case; from the content when the name has none
  uint64_t size = 0;

  bool operator==(const FileInfo&) const = default;
};

// ---- File intake ---------------------------------------------------------------------

// The facts of one regular file, or nothing when the path is not a regular file (a
// symbolic link is not one, whatever it points to), its name is never organized, or it
// cannot be read. The extension is the name's own, lower-cased; only when that is
// missing or empty is the content asked. Reads the path's own status once (links not
// followed: for a regular file that is no link, following them would find the same
// file), and opens the file only when the content is asked.
[[nodiscard]] std::optional<FileInfo> scan_file(const std::filesystem::path& path);
// The same with the path's own status as an earlier step of this same file read it
// (LockCheck, or the preview's first look at the file), instead of a look of its own.
[[nodiscard]] std::optional<FileInfo> scan_file(const std::filesystem::path& path,
                                                const struct stat& own);
// The endings of temporary files and of downloads under way: browsers (".part",
// ".crdownload", ".download"), download tools (".aria2", the resume state of aria2c)
// and programs that write a temporary file before they give it its name (".tmp").
inline constexpr std::array<std::string_view, 5> kUnfinishedSuffixes = {
    ".tmp", ".part", ".download", ".crdownload", ".aria2"};
// True when the final component is a hidden name (leading "."), an operating-system
// file ("thumbs.db", "desktop.ini", ...) or a temporary or unfinished download (one of
// kUnfinishedSuffixes), compared after Unicode lower-casing. A name that is not valid
// UTF-8 is never one of these. Looks at the name only.
[[nodiscard]] bool should_ignore_file(const std::filesystem::path& path);
// An extension guessed from one read of at most the first 16 bytes: "exe" for DOS,
// Windows, ELF and Mach-O programs, else the conventional lower-case extension of a
// known content type ("jpg", "png", "pdf", ...), else nothing. Never waits on a pipe.
[[nodiscard]] std::optional<std::string> extension_from_magic_bytes(
    const std::filesystem::path& path);

// ---- Files in use ------------------------------------------------------------------
//
// "In use by another process" means, on Linux: a process other than this one, among
// those whose /proc entries this user may read (another user's are not), holds the file
// open for writing (the access mode of its descriptor's open flags, /proc/PID/fdinfo)
// or holds a lock on it (flock, POSIX or open-file-description locks, as /proc/locks
// lists them). Files are matched by device and inode, so a file renamed or moved since
// it was opened is still known. A download paused longer than the quiet period is such a
// file: its writer still holds it open.
//
// One look reads every such process once, for all the files of a run: a scan, a preview,
// an apply or a tick of the watcher's worker asks one FilesInUse about all its files. A
// look costs about a system call per descriptor of every process (tens of milliseconds
// in a desktop session), so it is taken at the first question and again only when it is
// older than kFreshFor and than kLookShare times what it took: a run that takes long
// (copies to another device) does not decide by an old look, and spends at most a
// kLookShare-th of its time looking. A run that asks when its look has an eighth of its
// lifetime left begins the next look then, on a thread of its own, so that the run's
// own thread seldom waits for one (reading /proc/locks alone waits for the kernel's
// read-copy-update grace period, milliseconds); a file is still never judged by a look
// begun longer ago than the above allows. When /proc cannot be read, nothing can be
// examined, and every file counts as in use. Another Tarnu process counts as any other
// program: its lock check opens a file for writing for a moment (a preview's while it
// reads the file), and a look that comes just then leaves that file for later. One
// object serves one thread; the look begun ahead uses nothing of it but what it hands
// back, and the object waits for that look when it goes.
class FilesInUse {
 public:
  static constexpr std::chrono::seconds kFreshFor{1};
  static constexpr int kLookShare = 20;
  // Whether another process holds the file (the device and inode of its status) open
  // for writing or locked.
  [[nodiscard]] bool holds(const struct stat& file);

  // Lets unfinished_download answer from a listing of the file's folder instead of five
  // looks at names that hardly ever exist, for a caller that goes through many files of
  // one folder (a scan). The listing is taken at the first question and again as the
  // look above is (kFreshFor, kLookShare), and for another folder.
  void answer_downloads_from_listings() { from_listings_ = true; }
  // rules::unfinished_download for the file whose own status (links not followed) is
  // `own`. From the listing only for a file unchanged since kFreshFor before the listing
  // began: a download begun about then or later may have a companion the listing missed,
  // and such a file is looked at as without a listing. A companion made beside an older
  // file after the listing (a download resumed) counts from the next listing on, as a
  // writer that opened the file after the last look at the processes does.
  [[nodiscard]] bool unfinished_download(const std::filesystem::path& path, const struct stat& own);

 private:
  struct Id {
    dev_t device;
    ino_t inode;
    bool operator==(const Id&) const = default;
  };
  struct IdHash {
    size_t operator()(const Id& id) const {
      return std::hash<uint64_t>()(id.inode ^ (uint64_t{id.device} << 40));
    }
  };
  // What one look at the processes found.
  struct Look {
    std::chrono::steady_clock::time_point taken;
    std::chrono::steady_clock::duration took{};
    bool examined = false;  // /proc was read
    std::unordered_set<Id, IdHash> in_use;
  };
  // Reads /proc; uses nothing of an object, so that it may run on another thread.
  static Look take_look();
  static void look_at_process(int proc, const char* pid, Look& look);
  static void note_locks(std::string_view table, pid_t self, Look& look);

  // The final names of the unfinished downloads one listing of a folder showed.
  struct DownloadsListing {
    std::filesystem::path folder;
    std::chrono::steady_clock::time_point taken;
    std::chrono::steady_clock::duration took{};
    std::chrono::system_clock::time_point began;  // on the clock of the files' times
    bool complete = false;                        // the whole folder was read
    std::unordered_set<std::string> downloads;
  };
  void list_downloads(const std::filesystem::path& folder);

  std::optional<Look> look_;
  std::future<Look> next_look_;  // the look begun ahead, if any
  bool from_listings_ = false;
  std::optional<DownloadsListing> listing_;
};
// True when the file is the final name of a download that is not finished: a name
// beside which the same name with one of kUnfinishedSuffixes added exists ("NAME.part",
// "NAME.crdownload", "NAME.download", "NAME.tmp", "NAME.aria2"). Firefox keeps an empty
// file under the final name while it writes "NAME.part", and aria2c keeps its resume
// state in "NAME.aria2" beside the file it writes. Only asks whether those names exist.
[[nodiscard]] bool unfinished_download(const std::filesystem::path& path);
// The final name of the download whose companion this path names ("/d/NAME" for
// "/d/NAME.part"), or nothing: the same test read the other way, for a caller that
// lists a folder anyway. Looks at the name only.
[[nodiscard]] std::optional<std::filesystem::path> download_of_companion(
    const std::filesystem::path& path);
// Whether the file is still being written as far as the program can tell: part of an
// unfinished download, or, when `ask_processes` is set, in use by another process. A file
// that does not exist is not being written.
[[nodiscard]] bool being_written(const std::filesystem::path& path, FilesInUse& in_use,
                                 bool ask_processes);

// ---- The lock check ----------------------------------------------------------------

// True when the file cannot be opened for writing right now (missing, no permission,
// a running program, a directory) or is in use by another process (FilesInUse, a look of
// its own). Only regular files are opened, without blocking, so a named pipe or a device
// counts as locked and is never opened for writing. The file's content and times are
// not changed.
[[nodiscard]] bool is_file_locked(const std::filesystem::path& path);
// The same test, with what it saw, for the next steps of the same file: when the file
// is not locked, its status through the open handle (links followed), and whether the
// path itself, no link, named that very file (same device and inode) when it was opened.
// Looks at the path once (twice for a link, to follow it), then opens and reads the
// open file's status, and asks `in_use` about that file.
struct LockCheck {
  bool locked = true;
  std::optional<struct stat> opened;  // set when not locked
  bool path_itself = false;           // `opened` is then also the path's own status
  common::UniqueFd readable;          // see check_lock_keeping_handle
};
[[nodiscard]] LockCheck check_lock(const std::filesystem::path& path, FilesInUse& in_use);
// The same test for a file whose bytes are read next, by a caller that has just looked
// at the path itself (`own`, its lstat status): that look is the test's first, and the
// file is opened for reading as well as writing when its permissions allow both, that
// handle staying open in `readable`, so that the reads need no open of their own. A file
// that may be written but not read is tested as check_lock tests it, with `readable`
// closed; the answer is always check_lock's.
[[nodiscard]] LockCheck check_lock_keeping_handle(const std::filesystem::path& path,
                                                  const struct stat& own, FilesInUse& in_use);
// Nothing when the whole path is valid UTF-8, else "{path} was left in place: its path
// is not valid UTF-8" (the path shown with U+FFFD). Every run leaves such a file where
// it is: the store keeps paths as text, so its move could only be recorded under
// another name, and undo could never give the file its own name back.
[[nodiscard]] common::Status ensure_text_path(const std::filesystem::path& path);
// True when the ignore file of the folder that directly holds the path lists its name
// (see ignore/ignore.h). Asks for the folder's list on every call, so an edit counts
// at once; a list read before is given again only while the file is the very same.
[[nodiscard]] bool is_file_ignored_by_tarnuignore(const std::filesystem::path& path);

// ---- Dates ---------------------------------------------------------------------------

// A date of the form "%Y-%m-%d": exactly four, two and two digits, and a real calendar
// date (no 30 February).
[[nodiscard]] std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);

// ---- Name patterns -------------------------------------------------------------------

// A name pattern is searched in the name of every file for every rule that has one, so
// its text and its compiled form (RE2's ProgramSize) are bounded: a name holds at most
// 255 bytes, and a pattern several times longer, or one of thousands of instructions, is
// no pattern a name needs, while it takes milliseconds to compile and memory to keep.
// "\p{L}+" compiles to about 1,200 instructions, "[[:alpha:]]{1,1000}" to 2,000,
// ".{1,1000}" to 9,000.
inline constexpr size_t kMaxPatternBytes = 1000;
inline constexpr int kMaxPatternProgramSize = 5000;
// The compiled patterns kept for the whole process, each under its exact text. A rule
// set rarely holds more patterns than this; a larger one has the rest compiled anew.
inline constexpr size_t kMaxKeptPatterns = 64;

// The compiled form of a name pattern (RE2 syntax, UTF-8), or null when it does not
// compile or passes kMaxPatternBytes or kMaxPatternProgramSize. The same text always
// gives the same answer: it is compiled once and kept (up to kMaxKeptPatterns texts),
// and an RE2 may match on any number of threads at once.
[[nodiscard]] std::shared_ptr<const re2::RE2> compiled_pattern(std::string_view pattern);

// ---- Rule validation -----------------------------------------------------------------

// Nothing, or the first failing check's message code ("validation.name", ...). A
// destination, rename template or extension mapping holding a NUL is refused as the
// system would cut the path or name there; a pattern must have a compiled_pattern.
[[nodiscard]] common::Status validate_rule(const db::Rule& rule);

// Each text of a rule may hold at most this many bytes: the most a path may hold on
// Linux (PATH_MAX), and far more than any name, destination or message needs, so that
// an import or an edit cannot fill the memory and the store.
inline constexpr size_t kMaxRuleTextBytes = 4096;
// Nothing, or the error naming the first text of the rule that passes kMaxRuleTextBytes
// (the extensions counted together): "A rule's destination may hold at most 4096 bytes;
// this one holds 5000". Asked before validate_rule when a rule is added, changed or
// imported, so that no long text is compiled or stored.
[[nodiscard]] common::Status check_rule_size(const db::Rule& rule);

// ---- Rule matching -------------------------------------------------------------------

// Whether the file lies directly in the folder: the folder and the file's parent
// resolve to the same canonical absolute path. False when either cannot be resolved.
[[nodiscard]] bool lies_directly_in(const std::filesystem::path& file,
                                    const std::filesystem::path& folder);

// The canonical paths that deciding about one file asks for, each resolved at its first
// use, so that one file tested against several folders and folder-bound rules resolves
// its parent and each folder once. It serves one file only: a folder's path may be or
// pass through a link that is pointed elsewhere between two files of a run, and each
// file is decided by the paths as they resolve while it is decided. A path that cannot
// be resolved is asked again at its next use. One object serves one file on one thread.
class FolderPaths {
 public:
  // lies_directly_in, with the file's parent and the folder resolved through this file's
  // paths.
  [[nodiscard]] bool lies_directly_in(const std::filesystem::path& file,
                                      const std::filesystem::path& folder);
  // The file's own look (lstat) has just succeeded, so the folder its path names
  // resolves now: the test of a file against the folder of the same text needs no look
  // of its own.
  void note_file_seen(const std::filesystem::path& file);

 private:
  // The canonical path, or null when it cannot be resolved now.
  const std::string* resolved(const std::string& folder);

  std::unordered_map<std::string, std::string> canonical_;  // by the path as given
  std::optional<std::string> seen_parent_;  // the parent text of a file seen to exist
};
// Whether an enabled rule matches the file: its extension (or "*"), its size bounds,
// its modification-date bounds (the file's UTC date, read now; both bounds whole days,
// inclusive) and its pattern (searched anywhere in the name). A stored pattern without
// a compiled_pattern (it does not compile, or passes a bound) or a date that no longer
// parses makes the rule not match; nothing here fails.
[[nodiscard]] bool matches_rule(const FileInfo& file, const db::Rule& rule);
// The first of the rules, in their order, that applies to the file's folder and matches
// the file; a rule bound to a watched folder (one of `folders`) applies only to files
// lying directly in it, as the folder's path and the file's parent resolve now (through
// this file's folder paths). Reads nothing from the store.
[[nodiscard]] std::optional<db::Rule> matching_rule(const FileInfo& file,
                                                    const std::vector<db::Rule>& rules,
                                                    const std::vector<db::WatchedFolder>& folders,
                                                    FolderPaths& folder_paths);
// The first stored rule (ascending priority, then id) that matching_rule finds among the
// stored folders. Nothing also when the store cannot be read. Takes the rules and
// folders as the store holds them at the call (db.h: reused only while unchanged); the
// caller holds OPERATION_LOCK.
[[nodiscard]] std::optional<db::Rule> find_matching_rule(const FileInfo& file,
                                                         FolderPaths& folder_paths);
// The same as a run of its own.
[[nodiscard]] std::optional<db::Rule> find_matching_rule(const FileInfo& file);
// The file as it will be named at its destination after the rule's extension mappings
// (when the rule normalises extensions). An extension taken from the content is never
// mapped. The file itself is not touched.
[[nodiscard]] FileInfo output_file_info(const FileInfo& file, const db::Rule& rule);
// The destination template with "{year}", "{month}", "{day}" (the UTC date of `now`),
// "{extension}" and "{filename}" expanded, in that order; other text is kept.
[[nodiscard]] std::string resolve_destination(std::string_view destination_template,
                                              const FileInfo& file, common::UtcTime now);

// ---- Per-file pipeline and folder scans ----------------------------------------------

// What the pipeline did with a file it organized.
struct Organized {
  db::Rule rule;                           // the matching rule as it was read
  std::optional<std::string> destination;  // the target as text; none for "delete"

  bool operator==(const Organized&) const = default;
};

// One organized file of a scan: its name, the rule's name and the destination text
// (empty for "delete"). Its JSON form is an array of these three texts.
struct ScanResult {
  std::string file_name;
  std::string rule_name;
  std::string destination;

  bool operator==(const ScanResult&) const = default;
};
[[nodiscard]] common::Json to_json(const ScanResult& result);

// Why a file of a run was not organized.
struct RunError {
  std::string text;
  // The file's record could not be written, so the file was left untouched; the store
  // takes no more history, and the run stops before its next file.
  bool stops_run = false;
  // The file was left where it was because it was still being written, or changed while
  // it was copied to another device: a later run may take it once it is quiet.
  bool try_again = false;

  bool operator==(const RunError&) const = default;
};
template <class T>
using RunResult = tl::expected<T, RunError>;
// The error's text alone, for the callers that answer texts.
template <class T>
[[nodiscard]] common::Result<T> as_text(RunResult<T> result) {
  if (!result) return common::fail(std::move(result.error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// One file from start to end, without a quiet period: the folder test (only for the
// triggers "automatic" and "scheduled": the file must lie directly in an enabled
// "silent" watched folder), the only-new baseline, the lock check (unless the settings
// turn it off; another process's writers and locks asked of `in_use`), the final name of
// an unfinished download (whatever the settings say), the ignore file, the file facts, the
// processed-file lookup, the rule (an "ignore" rule and a suspicious name leave the file alone),
// the fingerprint, then the action with its action-log record under the given run id and trigger,
// the record first (operations::execute_recorded). Nothing when a check left the file alone;
// otherwise what was done, or an error: "Cannot read file metadata", "No matching rule", the
// lookup's, fingerprint's, planner's or mover's text, or "History could not be saved: {store
// error}" (the file untouched, stops_run set). Takes and holds OPERATION_LOCK until it returns; the
// store is read for every file as it stands then (its reads in one read transaction,
// operations::read_file_store), so edits count from the next file, and the watched
// folders' paths are resolved anew for every file (one FolderPaths for the file). The
// record's time is the clock's reading just before the action.
[[nodiscard]] RunResult<std::optional<Organized>> process_file_in_run(
    const std::filesystem::path& path, std::string_view run_id, const db::RunTrigger& trigger,
    const common::Clock& clock, FilesInUse& in_use);
// The same for a file on its own, with a look at the files in use of its own.
[[nodiscard]] RunResult<std::optional<Organized>> process_file_in_run(
    const std::filesystem::path& path, std::string_view run_id, const db::RunTrigger& trigger,
    const common::Clock& clock);
// Plans the rule's target for the one file (a fresh reserved set), its date placeholders
// at the record's time, and carries the action out without overwriting, with the record
// (its destination filled in here): the target as text, or nothing for a rule without
// one. `fingerprinted` is the look at the file taken with the record's fingerprint
// (operations::fingerprint_file). The caller holds OPERATION_LOCK.
[[nodiscard]] RunResult<std::optional<std::string>> execute_rule(
    const FileInfo& file, const db::Rule& rule, db::ActionLog record,
    const common::FileLook& fingerprinted);
// Runs the pipeline over every regular file lying directly in the folder (links
// followed; subfolders are never entered), in listing order, under one run id. Each
// file is reported as one "[manual_scan] ..." line on standard error; a file's error
// does not stop the scan, unless its record could not be written (stops_run). The
// organized files in listing order, or the error: the system's text when the folder
// cannot be listed or read to its end, or the file's that stopped the run. Holds no lock between
// files: each file's pipeline takes OPERATION_LOCK for itself. One FilesInUse serves
// every file of the scan. Given `answers`, it is asked about each file just before the
// file's pipeline whether the file's file system answers; at the first no the scan ends
// there, the files left as they are, with the files organized so far.
[[nodiscard]] RunResult<std::vector<ScanResult>> scan_folder_in_run(
    const std::filesystem::path& folder, std::string_view run_id, const db::RunTrigger& trigger,
    const common::Clock& clock,
    const std::function<bool(const std::filesystem::path&)>& answers = nullptr);

}  // namespace rules
