// Whether a file lies in a watched folder that the review road acts on.
#include <algorithm>

#include "operations/operations.h"

namespace operations {

bool watched_file(const std::filesystem::path& path) {
  const auto folders = db::get_watched_folders();
  if (!folders) return false;
  return std::ranges::any_of(*folders, [&](const db::WatchedFolder& folder) {
    return folder.enabled && folder.mode != "paused" && rules::lies_directly_in(path, folder.path);
  });
}

}  // namespace operations
