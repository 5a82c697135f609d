// Opening a file that must be regular, so that a named pipe or a device given in its
// place is refused instead of waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace common {
std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

namespace {

// The open handle, or the system's error number: 0 for a file that is not regular, whose
// type is then in `kind`.
tl::expected<UniqueFd, int> open_regular(const char* path, mode_t& kind) {
  // O_NONBLOCK makes the open of a pipe return at once; O_NOCTTY keeps a terminal from
  // becoming ours. Neither changes anything for a regular file.
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return tl::unexpected(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return tl::unexpected(errno);
  if (!S_ISREG(status.st_mode)) {
    kind = status.st_mode;
    return tl::unexpected(0);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(errno);
  }
  return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  mode_t kind = 0;
  auto fd = open_regular(path.c_str(), kind);
  if (fd) return std::move(*fd);
  if (fd.error() == 0) return fail(fmt::format("not a regular file ({})", file_kind(kind)));
  return fail(os_error_text(fd.error()));
}

std::optional<UniqueFd> try_open_regular_file(const char* path) {
  mode_t kind = 0;
  auto fd = open_regular(path, kind);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(std::move(fd.error()));
  return read_up_to(fd->get(), max_bytes);
}

Result<std::string> read_up_to(int fd, size_t limit) {
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    const size_t wanted = std::min(sizeof buffer, limit - content.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

}  // namespace common
