// The waiting list: files left for the user's review, keyed by their path text.
#include "watcher/watcher.h"

namespace watcher {

uint64_t WaitingList::add(std::string path_text) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path_text));
  return paths_.size();
}

std::vector<std::string> WaitingList::take_folder(std::string_view folder) {
  const std::string wanted = common::folder_text(folder);
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  for (auto entry = paths_.begin(); entry != paths_.end();) {
    const auto parent = common::parent_of(*entry);
    if (parent && common::path_text(*parent) == wanted) {
      taken.push_back(*entry);
      entry = paths_.erase(entry);
    } else {
      ++entry;
    }
  }
  return taken;
}

void WaitingList::clear() {
  std::lock_guard lock(mutex_);
  paths_.clear();
}

uint64_t WaitingList::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

void WaitingList::prune(const GoneEntries& gone) {
  std::lock_guard lock(mutex_);
  std::vector<const std::string*> entries;
  entries.reserve(paths_.size());
  for (const auto& entry : paths_) entries.push_back(&entry);
  const std::vector<bool> flags = gone(entries);
  // Erasing keeps the order of the other entries, so the flags follow the iteration.
  size_t at = 0;
  for (auto entry = paths_.begin(); entry != paths_.end(); ++at) {
    if (at < flags.size() && flags[at]) {
      entry = paths_.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace watcher
