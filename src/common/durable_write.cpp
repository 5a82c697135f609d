// Rewriting a file we own so that a reader sees either the old or the new content,
// never a part of it, and nothing but a regular file is ever replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace common {
namespace {

constexpr int kNameAttempts = 100;

// Hidden and ending in ".tmp", so that the folder watcher never picks it up. A name
// left behind by a crashed process is skipped by the exclusive create.
std::string temporary_name(std::string_view final_name) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format(".{}.{}-{}.tmp", final_name, ::getpid(), counter.fetch_add(1));
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(last_os_error());
    content.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Fills the temporary file and makes it durable; any failure leaves it to be removed.
Status fill(UniqueFd fd, std::string_view content, std::optional<mode_t> mode) {
  TARNU_RETURN_IF_FAILED(write_all(fd.get(), content));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  if (fd.close() != 0) return fail(last_os_error());
  return {};
}

}  // namespace

Status write_file_durably(const std::filesystem::path& path, std::string_view content) {
  const auto name = file_name_of(path);
  const auto folder = parent_of(path);
  if (!name || !folder) return fail(os_error_text(EINVAL));

  // The rename would put the new file in place of whatever has the name: a link, a
  // named pipe, a device or a socket there would be lost, so only a regular file is
  // replaced. The replacement keeps its permission bits.
  std::optional<mode_t> mode;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) {
      return fail(fmt::format("{} was left as it is: it is {}, not a regular file", path_text(path),
                              file_kind(existing.st_mode)));
    }
    mode = existing.st_mode & 0777;
  } else if (errno != ENOENT) {
    return fail(last_os_error());
  }

  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temporary = *folder / temporary_name(*name);
    // 0666 before the umask gives a new file the default permission bits.
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return fail(last_os_error());
  }
  if (!fd) return fail(os_error_text(EEXIST));

  auto status = fill(std::move(fd), content, mode);
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = fail(last_os_error());
  }
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  // Make the rename itself durable. The new content is in place whatever this says,
  // so a folder that cannot be flushed does not turn the write into a failure.
  (void)flush_folder(*folder);
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  const UniqueFd folder_fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return fail(last_os_error());
  if (::fsync(folder_fd.get()) != 0 && errno != EINVAL) return fail(last_os_error());
  return {};
}

}  // namespace common
