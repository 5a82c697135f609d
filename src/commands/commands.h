// The command layer: the named commands through which the page reaches the native
// side. handle_command looks a call's name up in the command table, decodes the call's
// JSON arguments in the table's order, runs the command and answers the call once, with
// the command's value in its JSON form or its error text unchanged. An exception that
// escapes a command's work, on the calling thread or on the pool, goes no further: the
// call is answered with "The command `{name}` failed: {what}".
//
// Threads: handle_command runs on the UI thread (in the headless command tool, the
// thread that reads the calls). Every command runs there too, except preview_cmd and
// apply_preview_cmd, whose work runs on the BlockingPool; they answer through the
// responder when their job has ended and released every lock. The responder decides on
// which thread the answer is delivered.
//
// Locks: handle_command takes none of its own; each command takes what its contract
// says (operations::OPERATION_LOCK, the watcher mutex of the application state, the
// store connection), in the program's lock order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/common.h"
#include "db/db.h"
#include "lib/app_handle.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace lib {
struct AppState;
}

namespace commands {

// A command's value as the call answers it: a JSON value, or the compact text of one,
// which a command whose answer runs to tens of thousands of records writes straight out
// instead of building the value first. Either way the text is db::compact_text's.
class AnswerValue {
 public:
  AnswerValue() : AnswerValue(nullptr) {}
  AnswerValue(common::Json value) : value_(std::move(value)) {}
  AnswerValue(std::nullptr_t) : value_(common::Json(nullptr)) {}
  // A value already written as compact text, which the caller vouches for.
  [[nodiscard]] static AnswerValue written(std::string compact_text);

  // Appends the compact text, to put it into a larger text without copying it twice.
  void append_text(std::string& out) const;
  [[nodiscard]] std::string text() const&;
  // The compact text; a written one is handed over without a copy.
  [[nodiscard]] std::string text() &&;
  // The value itself; a written one is read back from its text.
  [[nodiscard]] common::Json json() const&;
  [[nodiscard]] common::Json json() &&;

 private:
  struct Written {
    std::string text;
  };
  explicit AnswerValue(Written written) : value_(std::move(written)) {}

  std::variant<common::Json, Written> value_;
};

// An empty text to write a large answer into, record by record (a history or a preview of
// tens of thousands of files), with room for tens of mebibytes reserved at once. The
// system hands out the pages of so large a block only as they are written, so the room
// costs address space alone; a text grown by doubling instead is copied into ever larger
// blocks, each of them fresh pages to fault in, which took a history of 10,000 records
// twice as long to write.
[[nodiscard]] std::string large_answer_text();

// What a call answers: a value, or an error text that the page receives as it is.
using Answer = tl::expected<AnswerValue, std::string>;
// Answers one call. Called exactly once per call that handle_command took.
using Responder = std::function<void(Answer)>;

// An answer whose text is this long or longer (a preview or a history of many files)
// leaves many freed blocks behind: the work that built it, its value and its text, in
// the arena of the pool thread that made it and of the thread that sent it. The caller
// that sent it calls give_back_after_answer with the text's size once it has dropped
// both, so that those pages go back to the system instead of staying with the process.
inline constexpr size_t kLargeAnswerText = 1024 * 1024;
void give_back_after_answer(size_t text_size);

// A fixed pool of threads for blocking work, so that long previews and applies never
// hold the UI thread. Jobs run in the order they were submitted, several at a time.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = 4);
  ~BlockingPool();  // runs the jobs already submitted, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

// What the shell supplies to every call besides the page's arguments.
struct Services {
  std::shared_ptr<lib::AppHandle> app;
  lib::AppState* state = nullptr;  // nullptr until the application state is registered
  BlockingPool* pool = nullptr;
  // The label of the window whose page made the call; empty where there is none (the
  // headless command tool). The plans a preview makes belong to that window.
  std::string window;
};

// Runs the named command. False when the name is not a command (the call is then not
// answered: the shell answers it with command_not_found_text); true when the call was
// answered or handed to a job that will answer it.
bool handle_command(std::string_view name, const common::Json& args, const Services& services,
                    Responder respond);

// Every name of the command table, in the table's order. The page names the commands it
// calls in its own list (ui/src/commands.ts); a test compares the two.
[[nodiscard]] std::vector<std::string_view> command_names();

// The shell's texts for calls that never reach a command.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// The loop of the headless command tool: one call per line of `input`, {"cmd": NAME,
// "args": {...}} (no "args" stands for {}), blank lines passed over. Each call goes to
// `handle` (handle_command with the tool's services), which answers it through
// `respond`; a line that is no call, or names no command, is answered through `respond`
// with its error. Reads to the end of the input and gives 0. An exception that escapes
// a line ends the loop instead: the line is answered with "tarnu-invoke failed: {what}",
// the lines after it are not read, and it gives 1.
// "tarnu-invoke failed: {what}", the tool's last answer when an exception escapes.
[[nodiscard]] std::string tool_failed_text(std::string_view what);
using CallHandler =
    std::function<bool(std::string_view name, const common::Json& args, Responder respond)>;
[[nodiscard]] int serve_call_lines(std::istream& input, const CallHandler& handle,
                                   const Responder& respond);

// ---- Rules ---------------------------------------------------------------------------
// Rule edits hold operations::OPERATION_LOCK around their store call. A rule added or
// changed is checked first: rules::check_rule_size's error as it is, then
// rules::validate_rule's code as "Invalid parameter name: {code}".

[[nodiscard]] common::Result<std::vector<db::Rule>> get_rules_cmd();
[[nodiscard]] common::Result<int64_t> add_rule_cmd(const db::Rule& rule);
[[nodiscard]] common::Status update_rule_cmd(const db::Rule& rule);
[[nodiscard]] common::Status delete_rule_cmd(int64_t id);
// Writes every rule as the pretty JSON array; the file is replaced as a whole.
[[nodiscard]] common::Status export_rules_cmd(const std::string& path);
// The largest rules file an import reads: the built-in rules export to about 3 KB, and
// db::kMaxRulesInFile rules of ordinary size to well under 1 MiB, while a file read whole
// and parsed takes several times its size in memory.
inline constexpr size_t kMaxRulesFileBytes = 4 << 20;
// Reads the file (at most one byte past kMaxRulesFileBytes: "A rules file may hold at
// most 4194304 bytes (4 MiB); this one holds more"), parses it (db::rules_from_text),
// checks every rule (rules::check_rule_size, then rules::validate_rule, whose bare code
// is the error) and only then stores them: a refused file changes no rule.
[[nodiscard]] common::Result<int64_t> import_rules_cmd(const std::string& path, bool replace);
// Watches the Downloads folder ("silent") and inserts the built-in rules.
[[nodiscard]] common::Status initialize_defaults_cmd();

// ---- Watched folders -----------------------------------------------------------------
// The edits keep the watcher in step with a refresh; removal, mode and only-new changes
// hold operations::OPERATION_LOCK for the whole command, then the watcher mutex.

[[nodiscard]] common::Result<std::vector<db::WatchedFolder>> get_folders_cmd();
// Stores the folder's canonical path. Errors: "Invalid folder mode", the system's text
// of the path, "Select an existing folder", the refusal of a folder on one of the
// kernel's own file systems (common::refuse_system_file_system), "The folder does not
// answer: {path}" when its file system does not answer these checks within
// common::kFolderAnswerLimit (they run where a hung file system holds no command), "This
// folder is already watched", the store's. A stored folder that does not answer is not
// compared with it.
[[nodiscard]] common::Result<int64_t> add_folder_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                                     const std::string& path,
                                                     const std::string& mode, lib::AppState& state);
[[nodiscard]] common::Status remove_folder_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                               int64_t id, lib::AppState& state);
// From "manual" or "suggest" to "silent", the folder's waiting files join the grace queue.
[[nodiscard]] common::Status update_folder_mode_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                                    int64_t id, const std::string& mode,
                                                    lib::AppState& state);
// The only folder edit that reports the refresh's failure.
[[nodiscard]] common::Status set_only_new_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                              int64_t id, bool enabled, lib::AppState& state);
[[nodiscard]] common::Status refresh_watcher_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                                 lib::AppState& state);
// [folder path, file name] of every file waiting for the user, as the JSON array of
// those pairs (watcher::FolderWatcher::get_pending_files), written pair by pair into the
// answer's text with no value built. A watched folder that does not answer holds it at
// most common::kFolderAnswerLimit, and only once while it does not.
[[nodiscard]] AnswerValue get_pending_files_cmd(lib::AppState& state);

// ---- Undo ----------------------------------------------------------------------------
// Each holds operations::OPERATION_LOCK for its whole run and notes every record's source
// path as restored just now, so that the watcher leaves the restored file alone.

[[nodiscard]] common::Result<bool> undo_action_cmd(int64_t id, lib::AppState& state);
// One result per distinct id, newest id first; never fails as a whole.
[[nodiscard]] std::vector<operations::OperationResult> undo_selected_cmd(
    const std::vector<int64_t>& ids, lib::AppState& state);
// Undoes every move and rename not yet undone: their number, or, when any of them
// fails, an error text that is the JSON array of all the results.
[[nodiscard]] common::Result<int32_t> undo_all_cmd(lib::AppState& state);

// ---- Review and hand-over --------------------------------------------------------------

// Leaves the paths to review (empty: every waiting file), shows the settings window and
// tells every window "open-review".
void show_review_cmd(lib::AppHandle& app, const std::vector<std::string>& paths,
                     lib::AppState& state);
[[nodiscard]] std::optional<std::vector<std::string>> take_review_request_cmd(lib::AppState& state);
[[nodiscard]] std::optional<std::string> take_add_folder_request_cmd(lib::AppState& state);
[[nodiscard]] std::optional<std::string> get_pending_open_folder_cmd();

// ---- Organizing on request -----------------------------------------------------------

// What an archive import extracted and organized. Its JSON keys are camel case:
// "extractedCount", "sortedCount", "stagingPath", "results".
struct ArchiveImportSummary {
  uint64_t extracted_count = 0;
  uint64_t sorted_count = 0;
  std::string staging_path;
  std::vector<rules::ScanResult> results;

  bool operator==(const ArchiveImportSummary&) const = default;
};
[[nodiscard]] common::Json to_json(const ArchiveImportSummary& summary);

// The scans and the import read the time (run ids, records, destination dates, the
// staging folder's name) from the application state's clock.
//
// Organizes every file lying directly in the folder (trigger "manual"); nothing for a
// watched folder that is paused; a folder on one of the kernel's own file systems is
// refused (common::refuse_system_file_system).
[[nodiscard]] common::Result<std::vector<rules::ScanResult>> scan_folder_cmd(
    const std::string& path, const common::Clock& clock);
// Organizes the files that lie directly in an enabled "manual" or "suggest" folder, each
// under its own run id; the first file that fails ends the command with its error.
[[nodiscard]] common::Result<std::vector<rules::ScanResult>> scan_selected_files_cmd(
    const std::vector<std::string>& paths, const common::Clock& clock);
// Unpacks the archive into a staging folder and organizes it (trigger "archive").
[[nodiscard]] common::Result<ArchiveImportSummary> import_archive_cmd(const std::string& path,
                                                                      const common::Clock& clock);
// The application state's plans. The first two run on the blocking pool by the command
// table. A preview is answered as the JSON form of operations::Preview, written entry by
// entry into the answer's text with no value built.
[[nodiscard]] common::Result<AnswerValue> preview_cmd(
    lib::AppState& state, const std::optional<std::vector<std::string>>& paths,
    const std::string& window);
[[nodiscard]] common::Result<std::vector<operations::OperationResult>> apply_preview_cmd(
    lib::AppState& state, const std::string& id, const std::vector<std::string>& selected);
void discard_preview_cmd(lib::AppState& state, const std::string& id);

// ---- Settings, schedule, log ---------------------------------------------------------

[[nodiscard]] common::Result<db::AppSettings> get_settings_cmd();
// Stores the settings; the tray menu follows the stored language at once.
[[nodiscard]] common::Status update_settings_cmd(lib::AppHandle& app,
                                                 const db::AppSettings& settings);
[[nodiscard]] common::Result<db::ScheduleSettings> get_schedule_cmd();
// Writes the schedule fields into the stored record, times per day clamped to 1..4.
[[nodiscard]] common::Status update_schedule_cmd(const db::ScheduleSettings& schedule);
// The latest records, newest first, written as text like the history's answer.
[[nodiscard]] common::Result<AnswerValue> get_logs_cmd(int64_t limit);
[[nodiscard]] common::Status clear_logs_cmd();
// The matching action-log records, newest first (operations::visit_history), as the
// JSON array of their JSON forms: written record by record into the answer's text, with
// no value built for a record and no list of them held.
[[nodiscard]] common::Result<AnswerValue> history_cmd(const operations::HistoryFilter& filter);
// The weekly statistics up to the clock's now.
[[nodiscard]] common::Result<std::vector<std::pair<std::string, int64_t>>> get_stats_cmd(
    const common::Clock& clock);

// ---- Ignore files --------------------------------------------------------------------

// The editor's list and its saving: ignore::load_tarnuignore and ignore::save_tarnuignore,
// whose bound (ignore::kMaxTarnuignoreBytes) refuses a list too long to be read whole.
[[nodiscard]] std::vector<std::string> load_tarnuignore_cmd(const std::string& folder_path);
[[nodiscard]] common::Status save_tarnuignore_cmd(const std::string& folder_path,
                                                  const std::vector<std::string>& patterns);

// ---- Windows, notifications, login item, opener --------------------------------------

void close_popup(lib::AppHandle& app);
void close_settings(lib::AppHandle& app);
void show_popup_cmd(lib::AppHandle& app);
void show_notification(lib::AppHandle& app, const std::string& title, const std::string& body);
[[nodiscard]] common::Status enable_autostart_cmd(lib::AppHandle& app);
[[nodiscard]] common::Status disable_autostart_cmd(lib::AppHandle& app);
[[nodiscard]] common::Result<bool> is_autostart_enabled_cmd(lib::AppHandle& app);
// Hands the path (a folder, a file or a web address) to the desktop opener through the
// application handle, which does not wait for it.
[[nodiscard]] common::Status open_folder_cmd(lib::AppHandle& app, const std::string& path);

// ---- Environment ---------------------------------------------------------------------

[[nodiscard]] std::string greet(const std::string& name);
[[nodiscard]] std::pair<bool, bool> explorer_integration_status_cmd();
[[nodiscard]] common::Status explorer_integration_cmd(bool enabled);
[[nodiscard]] std::pair<std::string, std::string> get_version_cmd();
// The Downloads folder of the XDG user directories, else $HOME, else "/tmp". An entry
// comes in the form of common::folder_text ("$HOME/Downloads/" without its "/").
[[nodiscard]] std::string get_downloads_folder();
// The user's Downloads folder only when it really is one that exists: the XDG user
// directories' entry, or ~/Downloads; never the home folder itself or "/tmp". In the
// form of common::folder_text, as it is stored.
[[nodiscard]] std::optional<std::string> existing_downloads_folder();
// One of the eleven language codes of the page, from the system locale; "en" otherwise.
[[nodiscard]] std::string get_system_language();

}  // namespace commands
