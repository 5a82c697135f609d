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
bool exists_or_unknown(const StoreLock& store, const char* query_text,
                       const std::string& path_text) {
  auto query = sql::Statement::kept(store, query_text);
  if (!query) return true;
  query->bind(1, path_text);
  const auto row = query->step();
  if (!row || !*row) return true;
  const auto exists = query->boolean(0);
  return !exists || *exists;
}

// False only when the store says that no baseline holds any of the paths (a JSON array
// of their texts). Nearly every removed file has no baseline row, and this read takes a
// shared lock of the database file, where even a delete of nothing takes it exclusively.
bool may_have_baseline_rows(const StoreLock& store, const std::string& path_texts) {
  return exists_or_unknown(store,
                           "SELECT EXISTS(SELECT 1 FROM folder_baseline WHERE path IN "
                           "(SELECT value FROM json_each(?1)))",
                           path_texts);
}

common::Result<std::vector<WatchedFolder>> folders_of(const StoreLock& store) {
  TARNU_ASSIGN_OR_RETURN(
      sql::Statement select,
      sql::Statement::kept(store, "SELECT id, path, enabled, mode, only_new FROM watched_folders"));
  std::vector<WatchedFolder> folders;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(const bool row, select.step());
    if (!row) return folders;
    TARNU_ASSIGN_OR_RETURN(WatchedFolder folder, read_folder(select));
    folders.push_back(std::move(folder));
  }
}

// A store that cannot answer protects the file: it is treated as part of a baseline.
bool in_baseline(const StoreLock& store, const std::filesystem::path& path) {
  return exists_or_unknown(
      store,
      "SELECT EXISTS(SELECT 1 FROM folder_baseline b JOIN watched_folders f ON f.id=b.folder_id "
      "WHERE f.only_new=1 AND b.path=?1)",
      common::path_text(path));
}

}  // namespace

common::Result<std::vector<WatchedFolder>> get_watched_folders() {
  StoreLock store;
  return sql::reuse_or_read(store, &sql::ReusedReads::folders, folders_of);
}

common::Result<std::vector<WatchedFolder>> get_watched_folders(const ReadTransaction& reads) {
  return sql::reuse_or_read(reads.lock(), &sql::ReusedReads::folders, folders_of);
}

common::Result<int64_t> add_watched_folder(std::string_view path, const FolderMode& mode) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Result<int64_t> {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement insert,
        sql::Statement::kept(
            store, "INSERT INTO watched_folders (path, enabled, mode) VALUES (?1, 1, ?2)"));
    TARNU_RETURN_IF_FAILED(insert.bind(1, common::folder_text(path)).bind(2, mode).run());
    return static_cast<int64_t>(sqlite3_last_insert_rowid(store.connection()));
  });
}

common::Status update_folder_mode(int64_t id, const FolderMode& mode) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement update,
        sql::Statement::kept(store, "UPDATE watched_folders SET mode=?1 WHERE id=?2"));
    return update.bind(1, mode).bind(2, id).run();
  });
}

common::Status remove_watched_folder(int64_t id) {
  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    for (const char* statement : {"DELETE FROM watched_folders WHERE id=?1",
                                  "DELETE FROM folder_baseline WHERE folder_id=?1"}) {
      TARNU_ASSIGN_OR_RETURN(sql::Statement remove, sql::Statement::kept(store, statement));
      TARNU_RETURN_IF_FAILED(remove.bind(1, id).run());
    }
    return {};
  });
}

common::Status set_only_new(int64_t id, bool enabled) {
  TARNU_ASSIGN_OR_RETURN(const auto folders, get_watched_folders());
  const auto folder = std::find_if(folders.begin(), folders.end(),
                                   [&](const WatchedFolder& f) { return f.id == id; });
  if (folder == folders.end()) return common::fail("Folder not found");
  if (folder->only_new == enabled) return {};

  std::vector<std::string> baseline;
  if (enabled) {
    TARNU_ASSIGN_OR_RETURN(baseline, list_baseline(folder->path));
  }

  StoreLock store;
  return sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement clear,
        sql::Statement::kept(store, "DELETE FROM folder_baseline WHERE folder_id=?1"));
    TARNU_RETURN_IF_FAILED(clear.bind(1, id).run());
    for (const std::string& path : baseline) {
      TARNU_ASSIGN_OR_RETURN(
          sql::Statement insert,
          sql::Statement::kept(store,
                               "INSERT INTO folder_baseline(folder_id,path) VALUES (?1,?2)"));
      TARNU_RETURN_IF_FAILED(insert.bind(1, id).bind(2, path).run());
    }
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement flag,
        sql::Statement::kept(store, "UPDATE watched_folders SET only_new=?1 WHERE id=?2"));
    return flag.bind(1, int64_t{enabled ? 1 : 0}).bind(2, id).run();
  });
}

bool is_baseline_file(const std::filesystem::path& path) {
  StoreLock store;
  return in_baseline(store, path);
}

bool is_baseline_file(const ReadTransaction& reads, const std::filesystem::path& path) {
  return in_baseline(reads.lock(), path);
}

void forget_removed_baseline(const std::vector<std::filesystem::path>& paths) {
  // The texts of the paths at which nothing exists any more, as one JSON array: the
  // store is asked about them all in one statement.
  std::string gone = "[";
  for (const auto& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) continue;
    if (gone.size() > 1) gone += ',';
    append_compact_text(gone, common::path_text(path));
  }
  if (gone.size() == 1) return;
  gone += ']';
  StoreLock store;
  if (!may_have_baseline_rows(store, gone)) return;
  (void)sql::in_write_transaction(store, [&]() -> common::Status {
    TARNU_ASSIGN_OR_RETURN(
        sql::Statement remove,
        sql::Statement::kept(
            store, "DELETE FROM folder_baseline WHERE path IN (SELECT value FROM json_each(?1))"));
    return remove.bind(1, gone).run();
  });
}

}  // namespace db
