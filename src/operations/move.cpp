// The one mover that never overwrites: hard link then unlink, or a verified copy.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "operations/operations.h"

namespace operations {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunkSize = 1 << 20;

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder just made exists for good only once its parent's entries are flushed: until
// then a power cut can take it, and every file moved into it, away again. The parent is
// often the watched folder that earlier moves unlinked from (a destination inside it).
common::Status flush_into_parent(const fs::path& made) {
  return db::flush_folder_after_ended_moves(made.parent_path());
}

// The folder and its missing ancestors, 0777 before the umask, each level made flushed
// into its parent. An existing folder (or a link to one) is fine; a file in the way is
// "Not a directory".
common::Status make_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0777) == 0) return flush_into_parent(folder);
  if (errno == EEXIST) {
    if (is_folder(folder)) return {};
    return common::fail(common::os_error_text(ENOTDIR));
  }
  if (errno != ENOENT) return common::fail(common::last_os_error());

  const fs::path parent = folder.parent_path();
  if (parent == folder) return common::fail(common::os_error_text(ENOENT));
  TARNU_RETURN_IF_FAILED(make_folders(parent));
  if (::mkdir(folder.c_str(), 0777) == 0) return flush_into_parent(folder);
  // Another process may have made it meanwhile.
  if (errno == EEXIST && is_folder(folder)) return {};
  return common::fail(common::last_os_error());
}

common::Status write_all(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return {};
}

// Copies until the source reports its end, so a file that grows or shrinks meanwhile is
// copied as it is read; the fingerprints afterwards tell whether that was the same file.
common::Status copy_contents(int from, int to) {
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyChunkSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.get(), kCopyChunkSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (got == 0) return {};
    TARNU_RETURN_IF_FAILED(write_all(to, buffer.get(), static_cast<size_t>(got)));
  }
}

// Bytes, then modification time, then permission bits, then the flush: the first failure
// stops the sequence. The time is set after the last write, which would change it.
common::Status fill_copy(int from, const struct stat& source, int to) {
  TARNU_RETURN_IF_FAILED(copy_contents(from, to));
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
  if (::futimens(to, times) != 0) return common::fail(common::last_os_error());
  // Permission bits only: set-user-id and the like are not carried over to a file that
  // now belongs to whoever runs the program.
  if (::fchmod(to, source.st_mode & 0777) != 0) return common::fail(common::last_os_error());
  if (::fsync(to) != 0) return common::fail(common::last_os_error());
  return {};
}

// Removes a copy of this mover's, but only while the name still is the file it created.
void remove_own_copy(const fs::path& name, const struct stat& created) {
  struct stat now;
  if (::lstat(name.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
      now.st_ino == created.st_ino) {
    (void)::unlink(name.c_str());
  }
}

// The process id in a copy's name ".tarnu-copy-{pid}-{n}.part", or 0.
int64_t writer_of(std::string_view name) {
  name.remove_prefix(kUnfinishedCopyPrefix.size());
  int64_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end != name.data() && *end == '-' ? pid : 0;
}

// Counts the copies this process started, so that two never pick one name.
std::atomic<uint64_t> next_copy{0};

// A new hidden name in the folder for a copy under way, created empty and locked: the
// lock tells a sweep of another process that the copy is still being written.
common::Result<std::pair<fs::path, common::UniqueFd>> create_unfinished_copy(
    const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path name = folder / fmt::format("{}{}-{}{}", kUnfinishedCopyPrefix, ::getpid(),
                                               next_copy.fetch_add(1), kUnfinishedCopySuffix);
    common::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return common::fail(common::last_os_error());
    }
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    return std::pair{name, std::move(fd)};
  }
  return common::fail(common::os_error_text(EEXIST));
}

// Gives the finished copy the final name, never replacing one: an atomic rename that
// refuses an occupied name, or, where the file system has no such rename, a second
// name and then the loss of the first.
common::Status publish_copy(const fs::path& copy, const fs::path& target) {
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return common::fail(common::last_os_error());
  }
  if (::link(copy.c_str(), target.c_str()) != 0) return common::fail(common::last_os_error());
  (void)::unlink(copy.c_str());
  return {};
}

// A writer that has only paused would go on writing into the source once it is removed,
// and the copy would keep the first part alone: the source may go only while no other
// process writes it or holds a lock on it, and while it is the very file whose copy was
// begun, unchanged since (size, modification and change time).
common::Status source_left_as_copied(const fs::path& source, const struct stat& copied) {
  struct stat now;
  if (::lstat(source.c_str(), &now) != 0) return common::fail(common::last_os_error());
  const auto same_time = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (now.st_dev != copied.st_dev || now.st_ino != copied.st_ino || now.st_size != copied.st_size ||
      !same_time(now.st_mtim, copied.st_mtim) || !same_time(now.st_ctim, copied.st_ctim)) {
    return common::fail(common::path_text(source) + std::string(kLeftWhileWritten[1]));
  }
  rules::FilesInUse in_use;
  if (in_use.holds(now)) {
    return common::fail(common::path_text(source) + std::string(kLeftWhileWritten[0]));
  }
  return {};
}

// The copy is written under a hidden name and takes the final one only once it is
// complete and on the storage device, so a crash never leaves a short file under the
// final name; the source goes only after the copy has been verified.
common::Status copy_then_remove(const fs::path& source, const fs::path& target,
                                const fs::path& folder) {
  common::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!from) return common::fail(common::last_os_error());
  struct stat source_stat;
  if (::fstat(from.get(), &source_stat) != 0) return common::fail(common::last_os_error());
  if (!S_ISREG(source_stat.st_mode)) return common::fail("Only regular files are supported");
  TARNU_ASSIGN_OR_RETURN(const std::string before, fingerprint(source));

  remove_unfinished_copies(folder);
  TARNU_ASSIGN_OR_RETURN(auto created_copy, create_unfinished_copy(folder));
  auto& [copy, to] = created_copy;
  struct stat created;
  if (::fstat(to.get(), &created) != 0) {
    const std::string error = common::last_os_error();
    to.reset();
    (void)::unlink(copy.c_str());
    return common::fail(error);
  }
  common::Status filled = fill_copy(from.get(), source_stat, to.get());
  // The final name is taken while the lock is still held, so that no sweep takes the
  // copy for a leftover in between.
  if (filled) filled = publish_copy(copy, target);
  // The new name must reach the storage device before the source's name is removed, or a
  // power cut could leave neither.
  if (filled) filled = db::flush_folder_after_ended_moves(folder);
  from.reset();
  to.reset();
  if (!filled) {
    remove_own_copy(copy, created);
    remove_own_copy(target, created);
    return filled;
  }

  TARNU_ASSIGN_OR_RETURN(const std::string source_after, fingerprint(source));
  TARNU_ASSIGN_OR_RETURN(const std::string copied, fingerprint(target));
  if (source_after != before || copied != before) {
    return common::fail(fmt::format("File changed during copy. Both copies were retained: {}",
                                    common::path_text(target)));
  }
  if (auto left = source_left_as_copied(source, source_stat); !left) {
    remove_own_copy(target, created);
    fmt::print(stderr, "[move] {}\n", left.error());
    return left;
  }

  if (::unlink(source.c_str()) != 0) {
    return common::fail(fmt::format("Copy created at {}; source could not be removed: {}",
                                    common::path_text(target), common::last_os_error()));
  }
  return {};
}

}  // namespace

void remove_unfinished_copies(const fs::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), &::closedir);
  if (!entries) return;
  while (const struct dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kUnfinishedCopyPrefix) || !name.ends_with(kUnfinishedCopySuffix)) {
      continue;
    }
    if (another_process_runs(writer_of(name))) continue;
    const fs::path path = folder / name;
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    // A copy still being written is locked by its writer.
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    remove_own_copy(path, opened);
  }
}

common::Status move_without_overwrite(const fs::path& source, const fs::path& target) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return common::fail(common::last_os_error());
  if (!S_ISREG(st.st_mode)) return common::fail("Only regular files are supported");

  const std::optional<fs::path> folder = common::parent_of(target);
  if (!folder) return common::fail("Missing destination folder");

  // link() refuses an existing target, so nothing can be replaced; the old name goes
  // only once the new one exists. The target folder nearly always exists already, so it
  // is made only when the link cannot find it: a folder test before every link would
  // cost more than the link itself.
  const auto link_target = [&] { return ::link(source.c_str(), target.c_str()) == 0; };
  bool linked = link_target();
  if (!linked && (errno == ENOENT || errno == ENOTDIR)) {
    TARNU_RETURN_IF_FAILED(make_folders(*folder));
    linked = link_target();
  }
  if (linked) {
    if (::unlink(source.c_str()) != 0) {
      return common::fail(fmt::format("File retained at both {} and {}: {}",
                                      common::path_text(source), common::path_text(target),
                                      common::last_os_error()));
    }
    return {};
  }
  if (errno == EEXIST) return common::fail(common::last_os_error());
  // Another file system, or one without hard links.
  return copy_then_remove(source, target, *folder);
}

}  // namespace operations
