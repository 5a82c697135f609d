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

namespace {

// Whether any file can belong to a baseline: only a folder with only-new on keeps one,
// and folders that cannot be read might.
bool may_keep_baselines(const common::Result<std::vector<db::WatchedFolder>>& folders) {
  return !folders || std::ranges::any_of(*folders, &db::WatchedFolder::only_new);
}

common::Result<std::optional<std::string>> record_of(const db::ReadTransaction& reads,
                                                     const std::filesystem::path& path,
                                                     RecordWanted record) {
  if (record == RecordWanted::kNone) return std::nullopt;
  return db::get_processed_fingerprint(reads, path_key(path),
                                       record == RecordWanted::kPlacedOrRestored);
}

}  // namespace

FileStoreView read_file_store(const std::filesystem::path& path, RecordWanted record,
                              bool with_settings) {
  const db::ReadTransaction reads;
  FileStoreView view{db::get_watched_folders(reads), true, db::AppSettings{}, std::nullopt,
                     db::get_rules(reads)};
  view.in_baseline = may_keep_baselines(view.folders) && db::is_baseline_file(reads, path);
  if (with_settings) view.settings = db::get_settings(reads);
  view.recorded = record_of(reads, path, record);
  return view;
}

FilesStoreView::FilesStoreView(const std::vector<std::filesystem::path>& paths,
                               RecordWanted record) {
  in_baseline_.reserve(paths.size());
  recorded_.reserve(paths.size());
  const db::ReadTransaction reads;
  view_.folders = db::get_watched_folders(reads);
  view_.rules = db::get_rules(reads);
  const bool baselines = may_keep_baselines(view_.folders);
  for (const auto& path : paths) {
    in_baseline_.push_back(baselines && db::is_baseline_file(reads, path));
    recorded_.push_back(record_of(reads, path, record));
  }
}

FileStoreView& FilesStoreView::of(size_t index) {
  view_.in_baseline = in_baseline_[index];
  view_.recorded = std::move(recorded_[index]);
  return view_;
}

std::optional<db::Rule> rule_for(const rules::FileInfo& file, FileStoreView& view,
                                 rules::FolderPaths& folder_paths) {
  if (!view.rules || !view.folders) return std::nullopt;
  return rules::matching_rule(file, **view.rules, *view.folders, folder_paths);
}

}  // namespace operations
