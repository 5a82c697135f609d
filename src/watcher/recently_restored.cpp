// Paths restored by undo, shared by the application state (undo writes) and the watcher.
#include "watcher/watcher.h"

namespace watcher {

void RecentlyRestored::mark(std::string path_text, common::MonotonicTime at) {
  std::lock_guard lock(mutex_);
  paths_.insert_or_assign(std::move(path_text), at);
}

bool RecentlyRestored::guards(const std::string& path_text, common::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  const auto found = paths_.find(path_text);
  if (found == paths_.end()) return false;
  // Whole seconds, truncated: an undo noted 4.9 s ago still guards the file.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - found->second).count() < 5) {
    return true;
  }
  paths_.erase(found);
  return false;
}

bool RecentlyRestored::contains(const std::string& path_text) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path_text);
}

}  // namespace watcher
