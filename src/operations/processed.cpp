// The processed-file lookup (is the file at a path one the program put there,
// unchanged?) and the other store reads of one file of a run or a review.
#include <algorithm>
#include <optional>
#include <string>

#include "operations/operations.h"

namespace operations {

common::Result<bool> processed_as_recorded(const std::optional<std::string>& recorded,
                                           const std::filesystem::path& path) {
  if (!recorded) return false;
  TARNU_ASSIGN_OR_RETURN(const std::string current, fingerprint(path));
  return current == *recorded;
}

common::Result<bool> processed(const std::filesystem::path& path, bool include_restored) {
  TARNU_ASSIGN_OR_RETURN(const auto recorded,
                         db::get_processed_fingerprint(path_key(path), include_restored));
  // The store is free again: a large file never holds up other store users.
  return processed_as_recorded(recorded, path);
}

FileStoreView read_file_store(const std::filesystem::path& path, RecordWanted record,
                              bool with_settings) {
  const db::ReadTransaction reads;
  FileStoreView view{db::get_watched_folders(reads), true, db::AppSettings{}, std::nullopt,
                     db::get_rules(reads)};
  // Only a folder with only-new on keeps a baseline.
  view.in_baseline =
      (!view.folders || std::ranges::any_of(*view.folders, &db::WatchedFolder::only_new)) &&
      db::is_baseline_file(reads, path);
  if (with_settings) view.settings = db::get_settings(reads);
  if (record != RecordWanted::kNone) {
    view.recorded = db::get_processed_fingerprint(reads, path_key(path),
                                                  record == RecordWanted::kPlacedOrRestored);
  }
  return view;
}

std::optional<db::Rule> rule_for(const rules::FileInfo& file, FileStoreView& view,
                                 rules::FolderPaths& folder_paths) {
  if (!view.rules || !view.folders) return std::nullopt;
  return rules::matching_rule(file, **view.rules, *view.folders, folder_paths);
}

}  // namespace operations
