// The file-change notifier: one inotify watch of one directory, read on its own thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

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

}  // namespace

EventKind event_kind(uint32_t mask) {
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return EventKind::kCreate;
  if ((mask & IN_MODIFY) != 0) return EventKind::kModify;
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) return EventKind::kRemove;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
    return EventKind::kAccess;
  }
  return EventKind::kOther;
}

DirectoryWatch::DirectoryWatch(std::filesystem::path folder, WatchHandler handler)
    : folder_(std::move(folder)), handler_(std::move(handler)) {}

common::Status DirectoryWatch::start() {
  const auto failure = [&](int errnum) {
    return common::fail(fmt::format("Cannot watch {}: {}", common::path_text(folder_),
                                    common::os_error_text(errnum)));
  };
  common::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return failure(errno);
  if (::inotify_add_watch(inotify.get(), folder_.c_str(), kWatchMask) < 0) return failure(errno);
  common::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return failure(errno);
  inotify_ = std::move(inotify);
  wake_ = std::move(wake);
  thread_ = std::thread([this] { run(); });
  return {};
}

DirectoryWatch::~DirectoryWatch() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one wake-up
  // per watch never reaches.
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void DirectoryWatch::run() {
  // Room for many events per read; a single event needs at most NAME_MAX + 1 bytes of
  // name after its header.
  alignas(inotify_event) std::byte buffer[64 * 1024];
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    // No timeout: an idle watch costs nothing, and the wake-up fd ends the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(common::fail(common::last_os_error()));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(common::fail(common::last_os_error()));
      return;
    }
    for (ssize_t offset = 0; offset < got;) {
      inotify_event header;
      std::memcpy(&header, buffer + offset, sizeof header);
      const char* name = reinterpret_cast<const char*>(buffer + offset + sizeof header);
      offset += static_cast<ssize_t>(sizeof header + header.len);
      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        handler_(rescan(folder_));
        continue;
      }
      WatchEvent event{event_kind(header.mask), {}};
      if (header.len > 0) {
        event.paths.push_back(folder_ / std::string(name, ::strnlen(name, header.len)));
      }
      handler_(event);
    }
  }
}

}  // namespace watcher
