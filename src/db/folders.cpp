// Watched folders and their only-new baselines.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "db/sqlite_statement.h"

namespace db {
namespace {

common::Result<WatchedFolder> read_folder(const sql::Statement& row) {
  using S = sql::Statement;
  WatchedFolder folder;
  sql::RowReader in(row);
  in.read(0, folder.id, &S::i64)
      .read(1, folder.path, &S::text)
      .read(2, folder.enabled, &S::boolean)
      .read(3, folder.mode, &S::word<FolderMode>)
      .read(4, folder.only_new, &S::boolean);
  return in.finish(std::move(folder));
}

// The regular files (links followed) directly in the folder, as the path texts the
// baseline stores: the folder's stored path joined with each name.
common::Result<std::vector<std::string>> list_baseline(const std::string& folder_path) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder_path, error);
  if (error) return common::fail(common::os_error_text(error.value()));
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
       it.increment(error)) {
    if (error) return common::fail(common::os_error_text(error.value()));
    const std::filesystem::path full = std::filesystem::path(folder_path) / it->path().filename();
    struct stat status {};
    if (::stat(full.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Two names that differ only in invalid UTF-8 bytes share one path text; keeping
    // it once stops the unique key from failing the switch for good.
    std::string text = common::path_text(full);
    if (seen.insert(text).second) paths.push_back(std::move(text));
  }
  if (error) return common::fail(common::os_error_text(error.value()));
  return paths;
}

// The answer of a SELECT EXISTS query about one path; true also when the store cannot
// answer, which protects the file.
bool exists_or_unknown(sqlite3* connection, const char* query_text, const std::string& path_text) {
  auto query = sql::Statement::prepare(connection, query_text);
  if (!query) return true;
  query->bind(1, path_text);
  const auto row = query->step();
  if (!row || !*row) return true;
  const auto exists = query->boolean(0);
  return !exists || *exists;
}

// False only when the store says that no baseline holds the path. Nearly every removed
// file has no baseline row, and this read takes a shared lock of the database file,
// where even a delete of nothing takes it exclusively.
bool may_have_baseline_rows(sqlite3* connection, const std::string& path_text) {
  return exists_or_unknown(connection, "SELECT EXISTS(SELECT 1 FROM folder_baseline WHERE path=?1)",
                           path_text);
}

common::Result<std::vector<WatchedFolder>> folders_of(sqlite3* connection) {
  auto select = sql::Statement::prepare(
      connection, "SELECT id, path, enabled, mode, only_new FROM watched_folders");
  if (!select) return tl::unexpected(select.error());
  std::vector<WatchedFolder> folders;
  while (true) {
    auto row = select->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return folders;
    auto folder = read_folder(*select);
    if (!folder) return tl::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
}

// A store that cannot answer protects the file: it is treated as part of a baseline.
bool in_baseline(sqlite3* connection, const std::filesystem::path& path) {
  return exists_or_unknown(
      connection,
      "SELECT EXISTS(SELECT 1 FROM folder_baseline b JOIN watched_folders f ON f.id=b.folder_id "
      "WHERE f.only_new=1 AND b.path=?1)",
      common::path_text(path));
}

}  // namespace

common::Result<std::vector<WatchedFolder>> get_watched_folders() {
  StoreLock store;
  return folders_of(store.connection());
}

common::Result<std::vector<WatchedFolder>> get_watched_folders(const ReadTransaction& reads) {
  return folders_of(reads.connection());
}

common::Result<int64_t> add_watched_folder(std::string_view path, const FolderMode& mode) {
  StoreLock store;
  auto insert = sql::Statement::prepare(
      store.connection(), "INSERT INTO watched_folders (path, enabled, mode) VALUES (?1, 1, ?2)");
  if (!insert) return tl::unexpected(insert.error());
  if (auto done = insert->bind(1, path).bind(2, mode).run(); !done) {
    return tl::unexpected(done.error());
  }
  return static_cast<int64_t>(sqlite3_last_insert_rowid(store.connection()));
}

common::Status update_folder_mode(int64_t id, const FolderMode& mode) {
  StoreLock store;
  auto update =
      sql::Statement::prepare(store.connection(), "UPDATE watched_folders SET mode=?1 WHERE id=?2");
  if (!update) return tl::unexpected(update.error());
  return update->bind(1, mode).bind(2, id).run();
}

common::Status remove_watched_folder(int64_t id) {
  StoreLock store;
  for (const char* statement : {"DELETE FROM watched_folders WHERE id=?1",
                                "DELETE FROM folder_baseline WHERE folder_id=?1"}) {
    auto remove = sql::Statement::prepare(store.connection(), statement);
    if (!remove) return tl::unexpected(remove.error());
    if (auto done = remove->bind(1, id).run(); !done) return done;
  }
  return {};
}

common::Status set_only_new(int64_t id, bool enabled) {
  auto folders = as_text(get_watched_folders());
  if (!folders) return common::fail(folders.error());
  const auto folder = std::find_if(folders->begin(), folders->end(),
                                   [&](const WatchedFolder& f) { return f.id == id; });
  if (folder == folders->end()) return common::fail("Folder not found");
  if (folder->only_new == enabled) return {};

  std::vector<std::string> baseline;
  if (enabled) {
    auto listed = list_baseline(folder->path);
    if (!listed) return common::fail(listed.error());
    baseline = std::move(*listed);
  }

  StoreLock store;
  sqlite3* connection = store.connection();
  auto switched = sql::in_transaction(connection, [&]() -> common::Status {
    auto clear =
        sql::Statement::prepare(connection, "DELETE FROM folder_baseline WHERE folder_id=?1");
    if (!clear) return tl::unexpected(clear.error());
    if (auto done = clear->bind(1, id).run(); !done) return done;
    for (const std::string& path : baseline) {
      auto insert = sql::Statement::prepare(
          connection, "INSERT INTO folder_baseline(folder_id,path) VALUES (?1,?2)");
      if (!insert) return tl::unexpected(insert.error());
      if (auto done = insert->bind(1, id).bind(2, path).run(); !done) return done;
    }
    auto flag =
        sql::Statement::prepare(connection, "UPDATE watched_folders SET only_new=?1 WHERE id=?2");
    if (!flag) return tl::unexpected(flag.error());
    return flag->bind(1, int64_t{enabled ? 1 : 0}).bind(2, id).run();
  });
  return as_text(std::move(switched));
}

bool is_baseline_file(const std::filesystem::path& path) {
  StoreLock store;
  return in_baseline(store.connection(), path);
}

bool is_baseline_file(const ReadTransaction& reads, const std::filesystem::path& path) {
  return in_baseline(reads.connection(), path);
}

void forget_removed_baseline(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return;
  const std::string text = common::path_text(path);
  StoreLock store;
  if (!may_have_baseline_rows(store.connection(), text)) return;
  auto remove =
      sql::Statement::prepare(store.connection(), "DELETE FROM folder_baseline WHERE path=?1");
  if (!remove) return;
  (void)remove->bind(1, text).run();
}

}  // namespace db
