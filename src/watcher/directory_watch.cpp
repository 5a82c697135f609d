// The file-change notifier: one inotify instance for every watched folder of the
// process, read on one event thread that hands each event to the watches of its folder,
// and each watch's own thread, on which its handler is called.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

// Arrivals, writes and departures. The close after writing is not asked for: it is an
// access, and a file opened for writing and closed unchanged gives one as well.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

common::Result<WatchEvent> rescan(const std::filesystem::path& folder) {
  WatchEvent event{EventKind::kCreate, {}};
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return common::fail(common::os_error_text(error.value()));
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(error)) {
    if (error) break;
    event.paths.push_back(folder / entries->path().filename());
  }
  return event;
}

// How many events a watch keeps waiting for its handler: as many as the kernel's queue
// holds, so that a handler held by its folder costs no more memory than the kernel's
// queue would, and an overflow is made good in the same way.
size_t waiting_events_limit() {
  static const size_t limit = [] {
    size_t read = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> read;
    return read > 0 ? read : size_t{16384};
  }();
  return limit;
}

}  // namespace

// The events of one watch on their way to its handler, shared by the event thread, which
// posts them, the watch's own thread, which makes the handler calls, and the watch. A
// handler call may be held by a folder that does not answer: the thread then outlives
// the watch, and owns the handler and everything it uses through this.
class WatchEvents {
 public:
  WatchEvents(std::filesystem::path folder, WatchHandler handler)
      : folder_(std::move(folder)), handler_(std::move(handler)) {}

  // An event for the handler; nothing (an overflow) has the watch list its folder, on its
  // own thread: the folder may not answer. Once too many wait, they overflow: one listing
  // of the folder replaces them.
  void post(std::optional<common::Result<WatchEvent>> event) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      if (events_.size() >= waiting_events_limit()) {
        events_.clear();
        event = std::nullopt;
      }
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  static bool is_removal(const std::optional<common::Result<WatchEvent>>& event) {
    return event && *event && (*event)->kind == EventKind::kRemove;
  }

  // The watch's thread: one handler call after the other, until stopped.
  void run() {
    // Named, so that a watch held by a folder shows in a list of the threads.
    pthread_setname_np(pthread_self(), "folder-events");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || !events_.empty(); });
      if (stopped_) return;
      auto event = std::move(events_.front());
      events_.pop_front();
      if (is_removal(event)) {
        gather_removals(lock, (*event)->paths);
        if (stopped_) return;
      }
      calling_ = true;
      call_began_ = std::chrono::steady_clock::now();
      lock.unlock();
      handler_(event ? *event : rescan(folder_));
      lock.lock();
      calling_ = false;
      changed_.notify_all();
    }
  }

  // Adds to `paths` the removals that follow, those waiting and those that arrive within
  // kRemovalGathering, up to the first event of another kind or the watch's stop.
  void gather_removals(std::unique_lock<std::mutex>& lock,
                       std::vector<std::filesystem::path>& paths) {
    const auto until = std::chrono::steady_clock::now() + kRemovalGathering;
    for (;;) {
      if (!changed_.wait_until(lock, until, [&] { return stopped_ || !events_.empty(); }) ||
          stopped_ || !is_removal(events_.front())) {
        return;
      }
      auto& more = (*events_.front())->paths;
      paths.insert(paths.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
      events_.pop_front();
    }
  }

  // No handler call starts after this; one in progress is waited for until it has taken
  // common::kFolderAnswerLimit. Whether none is left in progress.
  [[nodiscard]] bool stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    events_.clear();
    changed_.notify_all();
    while (calling_) {
      const auto limit = call_began_ + common::kFolderAnswerLimit;
      if (changed_.wait_until(lock, limit) == std::cv_status::timeout && calling_) return false;
    }
    return true;
  }

 private:
  const std::filesystem::path folder_;
  const WatchHandler handler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // guarded by mutex_:
  std::deque<std::optional<common::Result<WatchEvent>>> events_;
  bool stopped_ = false;
  bool calling_ = false;
  std::chrono::steady_clock::time_point call_began_;
};

EventKind event_kind(uint32_t mask) {
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return EventKind::kCreate;
  if ((mask & IN_MODIFY) != 0) return EventKind::kModify;
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return EventKind::kRemove;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
    return EventKind::kAccess;
  }
  return EventKind::kOther;
}

// The one inotify instance and its event thread, shared by every live watch.
class Notifier {
 public:
  // The notifier of the live watches, or a new one when there is none; the system's
  // error number when the instance or its wake-up descriptor cannot be had.
  [[nodiscard]] static tl::expected<std::shared_ptr<Notifier>, int> shared() {
    static std::mutex mutex;
    static std::weak_ptr<Notifier> current;  // guarded by mutex
    const std::lock_guard lock(mutex);
    if (auto live = current.lock()) return live;
    common::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return tl::make_unexpected(errno);
    common::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return tl::make_unexpected(errno);
    auto made = std::make_shared<Notifier>(std::move(inotify), std::move(wake));
    current = made;
    return made;
  }

  Notifier(common::UniqueFd inotify, common::UniqueFd wake)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), thread_([this] { run(); }) {}

  ~Notifier() {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a counter overflow, which one wake-up
    // never reaches.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  struct Registration {
    int descriptor;
    uint64_t id;
  };

  // The folder's place in the table, or the system's error number. Under the table's
  // mutex, so that no event of a new descriptor is posted before its watch is there.
  [[nodiscard]] tl::expected<Registration, int> add(const std::filesystem::path& folder,
                                                    std::shared_ptr<WatchEvents> events) {
    const std::lock_guard lock(mutex_);
    const int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    if (descriptor < 0) return tl::make_unexpected(errno);
    // The same folder watched twice gets the same descriptor back.
    const uint64_t id = ++last_id_;
    watches_[descriptor].push_back({id, std::move(events)});
    return Registration{descriptor, id};
  }

  // Once this returns, no event is posted to the watch; the kernel's watch goes with the
  // last folder watched through it.
  void remove(int descriptor, uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto found = watches_.find(descriptor);
    if (found == watches_.end()) return;  // the folder went away, and its watch with it
    std::erase_if(found->second, [&](const Watch& watch) { return watch.id == id; });
    if (!found->second.empty()) return;
    watches_.erase(found);
    ::inotify_rm_watch(inotify_.get(), descriptor);
  }

 private:
  struct Watch {
    uint64_t id;
    std::shared_ptr<WatchEvents> events;
  };

  void run() {
    // Room for many events per read; a single event needs at most NAME_MAX + 1 bytes of
    // name after its header.
    alignas(inotify_event) std::byte buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      // No timeout: idle watches cost nothing, and the wake-up descriptor ends the wait.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fail_all(common::last_os_error());
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail_all(common::last_os_error());
        return;
      }
      for (ssize_t offset = 0; offset < got;) {
        inotify_event header;
        std::memcpy(&header, buffer + offset, sizeof header);
        const char* name = reinterpret_cast<const char*>(buffer + offset + sizeof header);
        offset += static_cast<ssize_t>(sizeof header + header.len);
        dispatch(header, std::string_view(name, ::strnlen(name, header.len)));
      }
      // A read that filled half the room has more waiting: a flood is read on at once,
      // lest the kernel's queue overflow. The pause waits on the wake-up descriptor
      // alone, which ends it at once.
      if (static_cast<size_t>(got) >= sizeof buffer / 2) continue;
      if (::poll(&fds[1], 1, static_cast<int>(kEventReadPause.count())) > 0) return;
    }
  }

  void dispatch(const inotify_event& header, std::string_view name) {
    const std::lock_guard lock(mutex_);
    if ((header.mask & IN_Q_OVERFLOW) != 0) {
      for (const auto& [descriptor, watches] : watches_) {
        for (const Watch& watch : watches) watch.events->post(std::nullopt);
      }
      return;
    }
    const auto found = watches_.find(header.wd);
    if (found == watches_.end()) return;
    // The folder was deleted or its file system unmounted: the kernel dropped the watch,
    // and may give its number to another folder later.
    if ((header.mask & IN_IGNORED) != 0) {
      watches_.erase(found);
      return;
    }
    for (const Watch& watch : found->second) {
      WatchEvent event{event_kind(header.mask), {}};
      if (!name.empty()) event.paths.push_back(watch.events->folder() / name);
      watch.events->post(std::move(event));
    }
  }

  void fail_all(const std::string& text) {
    const std::lock_guard lock(mutex_);
    for (const auto& [descriptor, watches] : watches_) {
      for (const Watch& watch : watches) watch.events->post(common::fail(text));
    }
  }

  common::UniqueFd inotify_;
  common::UniqueFd wake_;
  std::mutex mutex_;  // held for every post of events
  // guarded by mutex_
  std::unordered_map<int, std::vector<Watch>> watches_;
  uint64_t last_id_ = 0;  // guarded by mutex_
  std::thread thread_;    // last: it starts once everything above exists
};

DirectoryWatch::DirectoryWatch(std::filesystem::path folder, WatchHandler handler)
    : folder_(std::move(folder)), handler_(std::move(handler)) {}

common::Status DirectoryWatch::start() {
  const auto failure = [&](int errnum) {
    return common::fail(fmt::format("Cannot watch {}: {}", common::path_text(folder_),
                                    common::os_error_text(errnum)));
  };
  auto notifier = Notifier::shared();
  if (!notifier) return failure(notifier.error());
  auto events = std::make_shared<WatchEvents>(folder_, std::move(handler_));
  const auto added = (*notifier)->add(folder_, events);
  if (!added) return failure(added.error());
  notifier_ = std::move(*notifier);
  descriptor_ = added->descriptor;
  id_ = added->id;
  thread_ = std::thread([events] { events->run(); });
  events_ = std::move(events);
  return {};
}

DirectoryWatch::~DirectoryWatch() {
  if (!notifier_) return;
  notifier_->remove(descriptor_, id_);
  if (events_->stop()) {
    thread_.join();
    return;
  }
  fmt::print(stderr, "[watcher] {}; an event of it is left unhandled\n",
             common::folder_does_not_answer(common::path_text(folder_)));
  thread_.detach();
}

}  // namespace watcher
