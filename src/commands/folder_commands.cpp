// The watched-folder commands, which keep the folder watcher in step with every edit.
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "watcher/watcher.h"

namespace commands {
namespace {

// Resolves symbolic links, "." and ".." through realpath, so two spellings of one folder give
// equal text. The path must exist: realpath fails otherwise, and the caller gets the system's
// error text.
common::Result<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free, not
  // delete.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return common::fail(common::last_os_error());
  return std::string(resolved.get());
}

// A refresh whose failure the command does not report: a folder that cannot be watched
// stays stored all the same.
void refresh_quietly(const std::shared_ptr<lib::AppHandle>& app, lib::AppState& state) {
  // Takes the watcher mutex itself; update_folder_mode_cmd already holds it and so calls refresh
  // directly.
  std::lock_guard lock(state.watcher_mutex);
  (void)state.watcher->refresh(app);
}

}  // namespace

common::Result<std::vector<db::WatchedFolder>> get_folders_cmd() {
  return db::get_watched_folders();
}

// Checks the mode, then the folder, then the stored folders, and writes only when all three pass,
// so a refused addition changes neither the store nor the watcher.
common::Result<int64_t> add_folder_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                       const std::string& path, const std::string& mode_text,
                                       lib::AppState& state) {
  const auto mode = db::FolderMode::from_text(mode_text);
  if (!mode.is_known()) return common::fail("Invalid folder mode");
  // The path is captured by value because the look's thread may outlive this call when the file
  // system hangs; a reference would then dangle.
  auto checked = common::answer_in_time([path]() -> common::Result<std::string> {
    TARNU_ASSIGN_OR_RETURN(const std::string folder, canonical(path));
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return common::fail("Select an existing folder");
    }
    TARNU_RETURN_IF_FAILED(common::refuse_system_file_system(folder));
    return folder;
  });
  // Two failures are told apart here: an empty optional means the time ran out, while an error
  // inside it comes from the look itself and is passed up by the next line.
  if (!checked) return common::fail(common::folder_does_not_answer(path));
  TARNU_ASSIGN_OR_RETURN(const std::string folder, std::move(*checked));
  TARNU_ASSIGN_OR_RETURN(const auto folders, db::get_watched_folders());
  for (const auto& watched : folders) {
    // A stored folder that no longer resolves, or does not answer, never blocks an
    // addition.
    const auto stored =
        common::answer_in_time([stored = watched.path] { return canonical(stored); });
    // Both sides are resolved paths, so with /home/u/dl linking to /data/dl, adding one while the
    // other is stored is refused.
    if (stored && *stored && **stored == folder) {
      return common::fail("This folder is already watched");
    }
  }
  TARNU_ASSIGN_OR_RETURN(const int64_t id,
                         db::add_watched_folder(common::lossy_utf8(folder), mode));
  refresh_quietly(app, state);
  return id;
}

common::Status remove_folder_cmd(const std::shared_ptr<lib::AppHandle>& app, int64_t id,
                                 lib::AppState& state) {
  // The operation lock comes first and the watcher mutex second, as in the two commands below;
  // taking them the other way round somewhere could deadlock.
  std::lock_guard operation(operations::OPERATION_LOCK);
  TARNU_RETURN_IF_FAILED(db::remove_watched_folder(id));
  refresh_quietly(app, state);
  return {};
}

common::Status update_folder_mode_cmd(const std::shared_ptr<lib::AppHandle>& app, int64_t id,
                                      const std::string& mode_text, lib::AppState& state) {
  std::lock_guard operation(operations::OPERATION_LOCK);
  const auto mode = db::FolderMode::from_text(mode_text);
  if (!mode.is_known()) return common::fail(fmt::format("Invalid folder mode: {}", mode_text));
  // Gives nothing both when the folders cannot be read and when no folder has this id. A stored id
  // is optional, so the wanted id is wrapped the same way and a record without one never matches.
  const auto find_folder = [id]() -> std::optional<db::WatchedFolder> {
    auto folders = db::get_watched_folders();
    if (!folders) return std::nullopt;
    const auto it = std::ranges::find(*folders, std::optional<int64_t>(id), &db::WatchedFolder::id);
    if (it == folders->end()) return std::nullopt;
    return *it;
  };
  // Read before the update, which overwrites the old mode that the test below needs.
  const auto before = find_folder();
  TARNU_RETURN_IF_FAILED(db::update_folder_mode(id, mode));
  // Held over both the flush and the refresh, so no other holder of this mutex comes between them.
  std::lock_guard watching(state.watcher_mutex);
  // Only a change from a mode that collects for review to one that organizes without asking
  // flushes the folder's files. If the old record could not be read, the flush is skipped but the
  // new mode is still stored.
  if (mode.organizes_without_asking() && before && before->mode.collects_for_review()) {
    if (const auto after = find_folder()) state.watcher->flush_manual_to_pending(after->path);
  }
  (void)state.watcher->refresh(app);
  return {};
}

// Unlike the mode change, this reports a failed refresh to the caller, although the flag is
// already stored by then.
common::Status set_only_new_cmd(const std::shared_ptr<lib::AppHandle>& app, int64_t id,
                                bool enabled, lib::AppState& state) {
  // A unique_lock, because it is released by hand before the function ends; on an early return it
  // still unlocks by itself.
  std::unique_lock operation(operations::OPERATION_LOCK);
  TARNU_RETURN_IF_FAILED(db::set_only_new(id, enabled));
  std::lock_guard watching(state.watcher_mutex);
  auto refreshed = state.watcher->refresh(app);
  // Released before the watcher mutex: the flag stays stored whatever the refresh says.
  operation.unlock();
  return refreshed;
}

common::Status refresh_watcher_cmd(const std::shared_ptr<lib::AppHandle>& app,
                                   lib::AppState& state) {
  std::lock_guard watching(state.watcher_mutex);
  return state.watcher->refresh(app);
}

// Writes one flat array of folder and name pairs, such as [["/d","a.txt"],["/d","b.txt"]]. The
// list is taken under the mutex and the text built after its release, so a long answer does not
// hold up the watcher.
AnswerValue get_pending_files_cmd(lib::AppState& state) {
  std::vector<watcher::WaitingFolder> waiting;
  {
    std::lock_guard watching(state.watcher_mutex);
    waiting = state.watcher->get_pending_files();
  }
  // An estimate: 2 for the outer brackets and, per file, 8 for the pair's brackets, four quotes
  // and two commas. Folder "/d" with "a.txt" adds 2 + 5 + 8 = 15. Escaped characters may need
  // more, and the string then grows by itself.
  size_t room = 2;
  for (const auto& folder : waiting) {
    for (const auto& name : folder.names) room += folder.folder.size() + name.size() + 8;
  }
  std::string text;
  text.reserve(room);
  text += '[';
  for (const auto& folder : waiting) {
    if (folder.names.empty()) continue;
    // The folder's text is written once and copied for each of its files.
    std::string pair_start = "[";
    db::append_compact_text(pair_start, folder.folder);
    pair_start += ',';
    for (const auto& name : folder.names) {
      // Past the opening bracket alone, a pair has been written already; testing the text rather
      // than an index keeps the commas right across folders.
      if (text.size() > 1) text += ',';
      text += pair_start;
      db::append_compact_text(text, name);
      text += ']';
    }
  }
  text += ']';
  return AnswerValue::written(std::move(text));
}

}  // namespace commands
