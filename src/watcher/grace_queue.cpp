// The grace queue: files waiting out their quiet period before the worker takes them.
#include "watcher/watcher.h"

namespace watcher {

common::MonotonicTime ready_time(common::MonotonicTime now, int64_t grace_seconds) {
  using std::chrono::seconds;
  if (grace_seconds <= 0) return now;
  // Whole seconds left before the clock's end; a longer period never falls due.
  const auto room = std::chrono::duration_cast<seconds>(common::MonotonicTime::max() - now).count();
  // Compared before the addition, because a very long period would overflow the sum; with 100
  // whole seconds of room, a grace of 100 already gives the clock's end.
  if (grace_seconds >= room) return common::MonotonicTime::max();
  return now + seconds(grace_seconds);
}

void GraceQueue::queue(const std::filesystem::path& path, common::MonotonicTime ready_at,
                       bool being_written) {
  std::lock_guard lock(mutex_);
  if (const auto found = index_.find(path.native()); found != index_.end()) {
    // The list entry goes first, while the index still holds the iterator to it.
    entries_.erase(found->second);
    index_.erase(found);
  }
  entries_.push_back(PendingFile{path, ready_at, being_written});
  // List iterators survive changes to other entries, so the stored one stays good until its own
  // entry is erased.
  index_.emplace(path.native(), std::prev(entries_.end()));
}

std::vector<PendingFile> GraceQueue::take_due(common::MonotonicTime now) {
  std::vector<PendingFile> due;
  std::lock_guard lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // No early stop: queue order is not due order, as an entry due in 300 s may precede one due in
    // 10 s.
    if (entry->ready_at > now) {
      ++entry;
      continue;
    }
    // Must precede the move, which may empty the path used here as the key.
    index_.erase(entry->path.native());
    due.push_back(std::move(*entry));
    entry = entries_.erase(entry);
  }
  return due;
}

void GraceQueue::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
}

std::vector<PendingFile> GraceQueue::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace watcher
