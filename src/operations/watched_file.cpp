// Whether a file lies in a watched folder that the review road acts on.
#include <algorithm>

#include "operations/operations.h"

namespace operations {

bool watched_file(const std::filesystem::path& path, const std::vector<db::WatchedFolder>& folders,
                  rules::FolderPaths& folder_paths) {
  return std::ranges::any_of(folders, [&](const db::WatchedFolder& folder) {
    return folder.enabled && !folder.mode.is_paused() &&
           folder_paths.lies_directly_in(path, folder.path);
  });
}

bool watched_file(const std::filesystem::path& path) {
  const auto folders = db::get_watched_folders();
  if (!folders) return false;
  rules::FolderPaths folder_paths;
  return watched_file(path, *folders, folder_paths);
}

}  // namespace operations
