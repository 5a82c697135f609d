// Automatic organizing of the watched folders: one file-system watch per active watched
// folder, the grace queue of files waiting out their quiet period, the waiting list of
// files left for the user's review, and the worker thread that hands due files to the
// per-file pipeline and reports every outcome to the page and the desktop.
//
// Road of one file: a watch's own thread (or the initial scan of a folder) runs the
// file checks (a regular file; not a system, hidden or temporary name; not listed in
// the folder's ignore file; not part of its only-new baseline), leaves a path that is
// not valid UTF-8 in place with one "[watcher] ..." line, and runs the undo guard (a
// path that undo put back less than 5 s ago is left alone). A file of a "silent" folder
// then joins the grace queue, due `grace_period_seconds` after its latest event; a file
// of a "manual" or "suggest" folder, or one with a suspicious name, joins the waiting
// list with the event "file-detected" and a new tray count. Every 500 ms the worker
// takes the due files, checks each once more against the stored folders (the file's
// folder and a stored path compared in the form of common::folder_text, so a folder
// stored with a trailing "/" by an earlier version is still organized), and runs the
// pipeline with trigger "automatic", one run id per tick. A due file that is still being
// written (rules::being_written: part of an unfinished download, or, with the lock check
// on, in use by another process; one rules::FilesInUse per tick) waits again and is
// looked at every kBeingWrittenLookSeconds; once it is no longer being written it waits
// a whole grace period more. So does a file that the mover left in place because it was
// being written or changed while it was copied (rules::RunError::try_again), whatever
// the lock-check setting says. After a tick that organized
// something it shows one desktop notification, whose extra data names the folder of
// the last organized file (the shell opens it when the user clicks the notification).
//
// Threads and locks:
// - FolderWatcher's methods run on the caller's thread, which holds the application
//   state's watcher mutex (start-up, the folder commands). They are not safe to call
//   concurrently with one another without it.
// - No method waits on a watched folder's file system: a folder on a network share or a
//   FUSE mount whose server hangs would otherwise hold the caller, and every command
//   after it, for ever. Each look at a folder's files runs on a thread of its own and is
//   waited for at most common::kFolderAnswerLimit (common::looks_in_time); the initial
//   scans are never joined while they are in a folder (see refresh).
// - All watches share one event thread, and each watch calls its handler on a thread of
//   its own; the worker has one thread; the initial scans of a watch_folders call have
//   one thread of their own. None of them ever takes the application state's watcher
//   mutex, so dropping a watch (which waits for a handler call in progress, for at most
//   common::kFolderAnswerLimit) is safe while the caller holds it. A handler call held
//   by its folder holds only that folder's later events; once its watch is dropped it
//   admits nothing (the admission gate) and ends by itself when the folder answers.
// - Before the worker runs the pipeline for a due file, it looks at the file's folder
//   (Worker: one look per folder and tick, at most common::kFolderAnswerLimit, on a
//   thread of its own). A due file of a folder that does not answer waits again, as one
//   still being written does, untouched, and its folder is passed over without another
//   look until that look ends: so the worker and operations::OPERATION_LOCK are held by
//   no such folder, and the other folders' files go on being organized. The window that
//   remains: a folder that stops answering between that look and the file's work under
//   the lock still holds both until it answers. It is accepted because the look ends
//   moments before, and closing it would take every file-system call of the pipeline off
//   the lock's thread.
// - The waits a folder that does not answer can still cause: the user's own
//   scan_folder_cmd, scan_selected_files_cmd and import_archive_cmd of that very folder,
//   which read it on the caller's thread by design; the window above; a folder that
//   stops answering between watch_folders's look at it and the start of its watch; and
//   the scheduled run's windows (see scheduler/scheduler.h), which looks at each folder
//   and file as the worker does.
// - The grace queue, the waiting list and RecentlyRestored each have their own leaf
//   mutex, held for one take, set or lookup, never two together and never while the
//   store is read or an event is emitted. An AdmissionGate's mutex is held around one
//   admission's change of the grace queue or the waiting list (order: gate, then that
//   collection). The one exception: get_pending_files holds the waiting list while it
//   asks the store, in one query for all the files, for their records (order: watcher
//   mutex, waiting list, store connection), and then while it looks at the files, one
//   look per folder, for at most common::kFolderAnswerLimit.
// - The worker holds no lock while it reads the store or runs the pipeline; the
//   pipeline takes operations::OPERATION_LOCK for each file itself. The worker's looks
//   have a leaf mutex of their own, never held while a look is waited for.
//
// Lifetime: no thread outlives what it uses. Dropping the last watch wakes and joins
// the event thread, and destroying the FolderWatcher stops the initial scans after the
// file in progress, drops every watch and stops the worker after the tick in progress.
// A watch's thread held in a handler call, and a look of the worker, own what they use
// (shared) and end by themselves.
// A scan held by a folder that does not answer owns what it uses (shared), admits
// nothing once stopped, and is joined once it ends; the destructor leaves one that is
// still held after common::kFolderAnswerLimit with a "[watcher] ..." line. A look of
// get_pending_files holds only copies. In the program the watcher lives until the
// process ends: a scan cut short there by the end of the process has only read, never
// changed, a file or the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/common.h"
#include "lib/app_handle.h"

namespace watcher {

// ---- File-change notifier ------------------------------------------------------------

// What happened to the paths of one event. Files arriving in the folder (created, moved
// in, or renamed within it) are creations; writes are modifications; deletions and
// moves out are removals. Opening, reading and closing a file (the close after writing
// too: a file opened for writing and closed unchanged gives one) are accesses.
enum class EventKind { kCreate, kModify, kRemove, kAccess, kOther };

struct WatchEvent {
  EventKind kind = EventKind::kOther;
  std::vector<std::filesystem::path> paths;  // the watched folder's path joined with names

  bool operator==(const WatchEvent&) const = default;
};

// Removals that follow one another reach a watch's handler together, as one event,
// gathered for at most this long after the first: a scan or a deletion of many files in
// the folder then costs the handler one question to the store, not one per file.
inline constexpr std::chrono::milliseconds kRemovalGathering{50};
// After each read of events the event thread waits this long before it waits for the
// next ones: a thread woken by an event costs whoever made it (a move, a deletion) a
// wake-up on another processor, which a virtual machine makes dear, so a burst of events
// (a scan moving thousands of files) gathers in the kernel's queue meanwhile and costs
// one wake-up per pause instead of one per file. An event waits at most this much
// longer; a flood (a read that fills half the thread's room) is read on without a pause.
inline constexpr std::chrono::milliseconds kEventReadPause{20};

// The kind of one inotify event mask.
[[nodiscard]] EventKind event_kind(uint32_t mask);

// Called on the watch's own thread, one result after the other.
using WatchHandler = std::function<void(const common::Result<WatchEvent>&)>;

class Notifier;
class WatchEvents;

// One non-recursive inotify watch of a directory. It asks the kernel for creations,
// writes and departures only, so accesses never reach a handler.
//
// All the watches of the process share one inotify instance and its one event thread,
// which maps each kernel watch descriptor to the folders watched through it (one folder
// may be watched twice) and posts each event to their watches. The per-user limit on
// instances (often 128) is shared with every other program; one instance per folder
// would run out of it long before the watches themselves (about 190,000 each).
// The instance and its thread come with the first started watch and go with the last.
// Each started watch calls its handler on a thread of its own ("folder-events"), one
// event after the other in the order of their arrival (removals that follow one another
// gathered into one event, kRemovalGathering): a handler held by a folder that
// stopped answering (a network share or a FUSE mount whose server hangs) holds neither
// the event thread nor another folder's events. The events of a held watch wait in
// memory, as many as the kernel's queue holds (max_queued_events); past that they
// overflow as the kernel's queue does. A handler must not drop its own watch.
//
// When the kernel's event queue overflows, events were lost, for every folder at once:
// each watch then lists its folder (one whose own queue overflows, that folder alone), on
// its own thread, and delivers one creation event
// naming every entry lying in it, so a file that arrived during the overflow is still
// seen (the file checks and the pipeline pass over what was handled before).
class DirectoryWatch {
 public:
  // A watch of `folder` that has not started yet.
  DirectoryWatch(std::filesystem::path folder, WatchHandler handler);
  // Starts watching the folder itself (IN_ONLYDIR: a path that is not a directory
  // fails) and the watch's thread. Once only. Errors: "Cannot watch {folder}: {system's
  // error text}"; the watch then stays idle.
  [[nodiscard]] common::Status start();
  // Removes the watch: no handler call starts once this returns. A call in progress is
  // waited for until it has taken common::kFolderAnswerLimit; one still held by its
  // folder then is left to end on the watch's thread, which owns the handler (and what
  // it captured), with the line "[watcher] The folder does not answer: {folder}; an
  // event of it is left unhandled" on standard error.
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

 private:
  std::filesystem::path folder_;
  WatchHandler handler_;
  std::shared_ptr<Notifier> notifier_;   // none until started
  std::shared_ptr<WatchEvents> events_;  // none until started
  std::thread thread_;                   // the handler's, once started
  int descriptor_ = -1;
  uint64_t id_ = 0;
};

// ---- Shared state with the application -----------------------------------------------

// Paths put back by undo, with the monotonic instant of the undo (read from the same
// clock as the watcher's: the system's in the program). Owned together by the
// application state (undo writes it) and the watcher (whose checks read and prune it).
class RecentlyRestored {
 public:
  // Notes that undo restored the path text now (replacing an earlier note).
  void mark(std::string path_text, common::MonotonicTime at);
  // True when the path text was restored less than 5 whole seconds before `now`: the
  // file is then left alone. A note 5 s or older is forgotten here.
  [[nodiscard]] bool guards(const std::string& path_text, common::MonotonicTime now);
  [[nodiscard]] bool contains(const std::string& path_text) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, common::MonotonicTime> paths_;  // guarded by mutex_
};

// ---- The grace queue and the waiting list ---------------------------------------------

// One entry of the grace queue.
struct PendingFile {
  std::filesystem::path path;
  common::MonotonicTime ready_at;  // when the quiet period ends
  // The file was still being written when it last fell due: at `ready_at` it is only
  // looked at again, and its quiet period starts once it is no longer being written.
  bool being_written = false;

  bool operator==(const PendingFile&) const = default;
};

// Files waiting out their quiet period, in the order in which they were (last) queued.
// A path occurs at most once. Safe from any thread.
class GraceQueue {
 public:
  // Appends the path due at `ready_at`, removing any earlier entry for it.
  void queue(const std::filesystem::path& path, common::MonotonicTime ready_at,
             bool being_written = false);
  // Takes out, in queue order, every entry due at or before `now`.
  [[nodiscard]] std::vector<PendingFile> take_due(common::MonotonicTime now);
  void clear();
  [[nodiscard]] std::vector<PendingFile> entries() const;

 private:
  mutable std::mutex mutex_;
  std::list<PendingFile> entries_;  // guarded by mutex_
  // Index of the entries by path bytes, so that re-queuing a file during a burst of
  // thousands of events stays constant time.
  std::unordered_map<std::string, std::list<PendingFile>::iterator> index_;  // guarded by mutex_
};

// The due time of a file queued at `now` with the stored grace period in seconds: a
// negative period counts as 0, and a sum past the clock's range stays at its end.
[[nodiscard]] common::MonotonicTime ready_time(common::MonotonicTime now, int64_t grace_seconds);
// The stored grace period in seconds, or five minutes when the settings cannot be read.
[[nodiscard]] int64_t stored_grace_period_seconds();
// How often a file that is still being written is looked at again: every grace period,
// but at least this often, so that its quiet period starts soon after its writer is done.
inline constexpr int64_t kBeingWrittenLookSeconds = 10;

// The files waiting for the user's review, as path texts. Safe from any thread.
class WaitingList {
 public:
  // Adds the path text (no change when present); the number of entries after it.
  uint64_t add(std::string path_text);
  // Takes out every entry whose parent folder's path text equals `folder` in the form
  // of common::folder_text.
  [[nodiscard]] std::vector<std::string> take_folder(std::string_view folder);
  void clear();
  [[nodiscard]] uint64_t size() const;
  // Which of the entries to remove: given every entry (valid during the call), it answers
  // a flag for each, true for one to remove, in the same order.
  using GoneEntries = std::function<std::vector<bool>(const std::vector<const std::string*>&)>;
  // Asks `gone` once about every entry, in no defined order (under the list's mutex,
  // which it must not take again), and removes those it flags.
  void prune(const GoneEntries& gone);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;  // guarded by mutex_
};

// ---- Admission of files ----------------------------------------------------------------

// Whether the watches and the initial scans of one watch_folders call may still admit
// files. A refresh closes it before it empties the collections, so that a scan it
// superseded, held meanwhile in a folder that did not answer, admits nothing into them
// when it goes on. Safe from any thread.
class AdmissionGate {
 public:
  // Runs `admit` (one change of the grace queue or the waiting list) under the gate's
  // mutex unless the gate is closed; whether it ran.
  template <class Admit>
  bool pass(Admit&& admit) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    admit();
    return true;
  }
  // Closes the gate, once an admission in progress is done.
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

// What a watch and the initial scan of its folder work with.
struct FolderBindings {
  std::shared_ptr<lib::AppHandle> app;
  std::shared_ptr<GraceQueue> grace_queue;
  std::shared_ptr<WaitingList> waiting_list;
  std::shared_ptr<RecentlyRestored> recently_restored;
  std::shared_ptr<const common::Clock> clock;
  bool review_mode = false;    // the folder's mode is "manual" or "suggest"
  std::string watched_folder;  // WatchedFolder.path as stored
  // The gate of the watch_folders call that made the bindings.
  std::shared_ptr<AdmissionGate> gate = std::make_shared<AdmissionGate>();
};

// The file checks: a regular file (links followed), not a name that is never organized,
// not listed in its folder's ignore file, not part of an only-new baseline (a store
// error counts as part of one).
[[nodiscard]] bool passes_file_checks(const std::filesystem::path& path);

// The undo guard, then the grace queue (due after the stored grace period, 300 s when
// the settings cannot be read), or the waiting list with "file-detected" and the tray
// count for a folder in review mode or a suspicious name; nothing once the bindings'
// gate is closed.
void admit_file(const FolderBindings& folder, const std::filesystem::path& path);

// The file checks, then admit_file. A file whose path is not valid UTF-8 is left in
// place (rules::ensure_text_path) with the line "[watcher] {why}" on standard error when
// it arrives (a creation, or the initial scan of its folder), and silently on its writes,
// so a download says it once, not once for every write.
void admit_checked_file(const FolderBindings& folder, const std::filesystem::path& path,
                        bool arrival);

// The handler of a watch: errors and events other than creations, modifications and
// removals are passed over; each path of the others first loses its baseline rows when
// nothing exists there any more, then goes through admit_checked_file. The removal of a
// download's companion ("NAME.part", "NAME.aria2", ... see rules::unfinished_download)
// admits NAME too, so that its quiet period counts from the end of its download.
void handle_watch_event(const FolderBindings& folder, const common::Result<WatchEvent>& event);

// ---- Worker ------------------------------------------------------------------------------

// The template with "{file}", then "{rule}", then "{destination}" replaced, each on the
// result of the one before.
[[nodiscard]] std::string render_notification_message(std::string_view message_template,
                                                      std::string_view file, std::string_view rule,
                                                      std::string_view destination);

// "Tarnu – click to open folder": the title of the notification after a batch.
inline constexpr std::string_view kNotificationTitle = "Tarnu \u2013 click to open folder";

// The worker: takes due files from the grace queue every tick and organizes them.
class Worker {
 public:
  // Starts the thread, which runs tick() every `interval` until the Worker is destroyed.
  Worker(std::shared_ptr<lib::AppHandle> app, std::shared_ptr<GraceQueue> grace_queue,
         std::shared_ptr<const common::Clock> clock, std::chrono::milliseconds interval);
  // Stops the thread after the tick in progress.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // One tick on the caller's thread: the due files, their checks, the pipeline, the
  // events "file-organized" and "file-warning", and the notification. The thread calls
  // it too; ticks on two threads never take the same file.
  void tick();

 private:
  void run();
  // The folders of the due files that do not answer: each folder's first due file is
  // looked at, every folder at once, each on a thread of its own, for at most
  // common::kFolderAnswerLimit together; a folder whose look has not ended since an
  // earlier tick is not looked at again. A folder found not to answer is said so once on
  // standard error.
  [[nodiscard]] std::unordered_set<std::string> unanswered_folders(
      const std::vector<PendingFile>& due);

  std::shared_ptr<lib::AppHandle> app_;
  std::shared_ptr<GraceQueue> grace_queue_;
  std::shared_ptr<const common::Clock> clock_;
  std::chrono::milliseconds interval_;
  std::mutex looks_mutex_;
  // The looks that did not end in time, by folder text, until they end (each look's own
  // flag, set as it ends).
  std::map<std::string, std::shared_ptr<std::atomic<bool>>>
      unanswered_looks_;  // guarded by looks_mutex_
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;  // guarded by stop_mutex_
  std::thread thread_;
};

// ---- The watcher ---------------------------------------------------------------------------

// The waiting files that lie in one folder, as get_pending_files lists them.
struct WaitingFolder {
  std::string folder;              // the parent folder's path text
  std::vector<std::string> names;  // the files' names, in no defined order

  bool operator==(const WaitingFolder&) const = default;
};

class InitialScans;
struct FolderLook;

struct WatcherOptions {
  // Every period (grace, undo guard) is read from this clock; the system's by default.
  std::shared_ptr<const common::Clock> clock;
  // The worker's period between ticks. Tests set a long one and call tick() themselves.
  std::chrono::milliseconds tick_interval{500};
};

class FolderWatcher {
 public:
  // No application handle, no watches, empty queue and waiting list, no worker. The
  // restored paths are the application state's own (two owners).
  explicit FolderWatcher(std::shared_ptr<RecentlyRestored> recently_restored,
                         WatcherOptions options = {});
  // Drops every watch, then stops the worker.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Keeps the handle, then for every enabled folder that is not "paused", in store
  // order: skips a missing one ("[watcher] Skipping missing folder: {}" on standard
  // error), one on the kernel's own file systems, stored before such folders were
  // refused ("[watcher] Skipping {refusal}", common::refuse_system_file_system), and one
  // whose file system does not answer that look within common::kFolderAnswerLimit
  // ("[watcher] The folder does not answer: {}"), and watches it. Starts the worker
  // once. Then the initial scans admit the
  // files lying in the watched folders, folder after folder in store order and each
  // folder's files in listing order, on their own thread: this returns before they are
  // done, so that commands are answered while a folder of many thousand files is read.
  // Scans still running from an earlier call are told to stop after the file in
  // progress (this call reads every folder again), and are not waited for. A folder is
  // watched before it is read, so a file that arrives or changes
  // meanwhile is admitted by its watch, by the scan or by both: never missed, queued
  // and listed once (a review folder announces it once more, as for any later event).
  // Errors: the store's text (nothing watched or scanned, no worker), or the watch's
  // text, at the first folder that cannot be watched: the folders after it are neither
  // scanned nor watched, but the worker is started and the folders watched so far are
  // scanned, so they keep being organized although start-up ignores the error.
  [[nodiscard]] common::Status watch_folders(std::shared_ptr<lib::AppHandle> app);
  // Closes the admission gate of the watches and scans so far, tells the initial scans
  // to stop after the file in progress and drops every watch (each waiting for a
  // handler call in progress, as ~DirectoryWatch says), empties the grace queue and the waiting
  // list (the tray tooltip is left as it is), then watch_folders: no file of a folder that is no
  // longer watched is admitted after the stop. A scan is not waited for, so a folder that stopped
  // answering during its scan holds no refresh; that scan's thread ends, admitting
  // nothing, once the folder answers again, and is joined by a later call.
  [[nodiscard]] common::Status refresh(std::shared_ptr<lib::AppHandle> app);
  // Waits until the initial scans of the latest watch_folders have read every folder
  // (at once when none runs), or until one file of theirs has taken
  // common::kFolderAnswerLimit: the line "[watcher] The folder does not answer: {};
  // its first scan is left unfinished" then goes to standard error, and the call returns.
  void finish_initial_scans();
  // The waiting files grouped by their parent folder's text, in no defined order, after
  // dropping those that no longer exist or that the program placed or restored and that
  // still have the recorded content; then the tray count is set. An entry whose lookup
  // fails stays; one without a parent or name stays but is not listed. While the
  // initial scans run these are the files found so far, each once; once they are done,
  // every file of the folders.
  //
  // The store is asked about every file in one query; then each folder's files are
  // looked at by name in the folder (one descriptor per folder), every folder at once,
  // each on a thread of its own, for at most common::kFolderAnswerLimit together. The
  // files of a folder that does not answer in that time are kept and listed as they are
  // ("[watcher] The folder does not answer: {}" once on standard error): whether they
  // are gone cannot be told, and dropping them would take them off the review until
  // their next event or scan. While that look has not ended, later calls keep that
  // folder's files as they are without a look of their own, so that one folder that
  // hangs costs one call the limit and holds one thread, not one more every call.
  [[nodiscard]] std::vector<WaitingFolder> get_pending_files();
  // Moves the waiting files that lie directly in `folder` into the grace queue with a
  // full grace period; sets the tray count. Folder texts are compared in the form of
  // common::folder_text, so "/x/Downloads/" (as an earlier version stored it) and
  // "/x/Downloads" name the same folder. No event, no checks: the worker checks each
  // file when it falls due.
  void flush_manual_to_pending(std::string_view folder);
  // Sets the tray tooltip to the number of waiting files (nothing without a handle).
  void update_tray_tooltip();

  // One worker tick on the caller's thread, beside the worker's own (the two never take
  // the same file); nothing before the worker was started. Like every method here it
  // needs the watcher mutex: it reads the worker, which watch_folders sets.
  void tick();
  [[nodiscard]] bool worker_started() const { return worker_ != nullptr; }
  // The folder path texts that have a live watch, in text order.
  [[nodiscard]] std::vector<std::string> watched_folders() const;
  // A copy of the grace queue, in queue order.
  [[nodiscard]] std::vector<PendingFile> grace_queue() const { return pending_->entries(); }

 private:
  void start(std::shared_ptr<lib::AppHandle> app);
  [[nodiscard]] FolderBindings bindings_for(bool review_mode, std::string watched_folder) const;
  // Tells the initial scans to stop, keeps them among the superseded ones until they end,
  // and joins those that have ended.
  void stop_initial_scans();
  // get_pending_files's answer to the waiting list's prune, filling `listed`.
  [[nodiscard]] std::vector<bool> prune_waiting_files(
      const std::vector<const std::string*>& entries, std::vector<WaitingFolder>& listed);

  std::shared_ptr<const common::Clock> clock_;
  std::chrono::milliseconds tick_interval_;
  std::shared_ptr<lib::AppHandle> app_handle_;
  std::map<std::string, std::unique_ptr<DirectoryWatch>> watchers_;
  std::shared_ptr<GraceQueue> pending_;
  std::shared_ptr<WaitingList> manual_files_;
  std::shared_ptr<RecentlyRestored> recently_restored_;
  std::unique_ptr<Worker> worker_;
  // Admits the files of the latest watch_folders call's watches and scans.
  std::shared_ptr<AdmissionGate> gate_ = std::make_shared<AdmissionGate>();
  // The initial scans of the latest watch_folders call, if any.
  std::unique_ptr<InitialScans> initial_scans_;
  // Scans of earlier calls, told to stop, that had not ended when they were replaced;
  // joined once they end.
  std::vector<std::unique_ptr<InitialScans>> superseded_scans_;
  // The looks of get_pending_files that did not end in time, by folder text, until they
  // end.
  std::map<std::string, std::shared_ptr<const FolderLook>, std::less<>> unanswered_looks_;
};

}  // namespace watcher
