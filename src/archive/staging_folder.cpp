// Where archive imports unpack: the staging base, the one-use staging folders in it, and
// the start-up sweep of those whose import was cut short.
#include "archive/staging_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "archive/archive.h"
#include "lib/directories.h"

namespace archive {
namespace {

constexpr int kAttempts = 100;

// The marker's name until it is locked.
constexpr char kUnlockedMarker[] = ".tarnu-unpacking.new";

std::filesystem::path cache_directory_or_temp() {
  if (const auto cache = lib::cache_home()) return *cache;
  std::error_code ignored;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
  return temp.empty() ? std::filesystem::path("/tmp") : temp;
}

int64_t unix_milliseconds(const common::Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

tl::unexpected<std::string> creation_failure(const std::filesystem::path& path,
                                             std::string_view reason) {
  return common::fail(fmt::format("Failed to create archive import folder {}: {}",
                                  common::path_text(path), reason));
}

// Puts the names in the folder on the storage device. Some file systems cannot flush a
// folder at all; their names are then as durable as they get.
bool flush_names(int folder_fd) {
  return ::fsync(folder_fd) == 0 || errno == EINVAL;
}

// The marker is locked under a name of its own and only then takes its real one: created
// under its real name, it would stand unlocked for an instant in which a sweep of another
// process would take this live import for one cut short. Opened for writing, as NFS
// carries flock as a write lock.
common::Result<common::UniqueFd> place_unpacking_marker(int folder_fd) {
  common::UniqueFd marker(::openat(folder_fd, kUnlockedMarker,
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker || ::flock(marker.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat(folder_fd, kUnlockedMarker, folder_fd, kUnpackingMarker) != 0 ||
      // Before any entry, so that a power cut never leaves entries without their marker.
      !flush_names(folder_fd)) {
    return common::fail(common::last_os_error());
  }
  return marker;
}

// Whether the folder holds the unpacking marker and no process holds its lock: the
// process that unpacked into it ended before the import finished.
bool import_was_cut_short(const std::filesystem::path& folder) {
  // A link named like a staging folder is not one of ours, whatever it points to.
  const common::UniqueFd folder_fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_fd) return false;
  const common::UniqueFd marker(
      ::openat(folder_fd.get(), kUnpackingMarker, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  return marker && ::fstat(marker.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
         ::flock(marker.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::filesystem::path staging_base() {
  return cache_directory_or_temp() / "tarnu" / "archive-imports";
}

StagingFolder::StagingFolder(std::filesystem::path path, common::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      marker_(std::move(other.marker_)),
      keep_(other.keep_) {
  other.keep_ = true;
}

StagingFolder::~StagingFolder() {
  if (keep_) return;
  // Closed first: NFS cannot remove a folder while a file in it is open. A sweep that
  // takes the marker's lock meanwhile only removes the same folder.
  marker_.reset();
  fd_.reset();
  // The marker goes last, so that a kill during the removal leaves a folder that the next
  // start still takes for an import cut short.
  std::error_code ignored;
  for (std::filesystem::directory_iterator entries(path_, ignored), end; !ignored && entries != end;
       entries.increment(ignored)) {
    if (entries->path().filename() == kUnpackingMarker) continue;
    std::error_code also_ignored;
    std::filesystem::remove_all(entries->path(), also_ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

common::Status StagingFolder::keep() {
  // One flush for the whole volume rather than one per entry: an archive may hold
  // thousands, and each flush waits for the device. The marker goes while still locked:
  // unlocked, a sweep would take the finished import for one cut short.
  if (::syncfs(fd_.get()) != 0 || ::unlinkat(fd_.get(), kUnpackingMarker, 0) != 0 ||
      !flush_names(fd_.get())) {
    return common::fail(fmt::format("Failed to finish archive import folder {}: {}",
                                    common::path_text(path_), common::last_os_error()));
  }
  marker_.reset();
  keep_ = true;
  return {};
}

common::Result<StagingFolder> StagingFolder::create(const common::Clock& clock) {
  const std::filesystem::path base = staging_base();
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) return creation_failure(base, common::os_error_text(error.value()));

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path =
        base / fmt::format("import-{}-{}-{}", ::getpid(), unix_milliseconds(clock), attempt);
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return creation_failure(path, common::last_os_error());
    }
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int errnum = errno;
      ::rmdir(path.c_str());
      return creation_failure(path, common::os_error_text(errnum));
    }
    // From here on a failure deletes the folder with the owner.
    StagingFolder folder(std::move(path), std::move(fd));
    auto marker = place_unpacking_marker(folder.fd());
    if (!marker) return creation_failure(folder.path(), marker.error());
    folder.marker_ = std::move(*marker);
    return folder;
  }
  return common::fail("Failed to create a unique archive import folder");
}

void remove_interrupted_imports() {
  std::error_code error;
  std::filesystem::directory_iterator entries(staging_base(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& folder = entries->path();
    if (!folder.filename().native().starts_with("import-")) continue;
    // The marker's lock is let go before the removal, as NFS cannot remove a folder while
    // a file in it is open; nothing unpacks into the folder any more. remove_all does not
    // follow links: what a link in the folder points to stays.
    std::error_code ignored;
    if (import_was_cut_short(folder)) std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace archive
