// An owned file descriptor, closed when its owner goes away, and the opening of a file
// that must be a regular one. No state, no locks; any thread may use them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "common/common.h"

namespace common {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close's own result (0, or -1 with errno set): a write-back
  // error of some file systems shows only here.
  [[nodiscard]] int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// What a file of this type (st_mode) is called in error texts: "a folder", "a named
// pipe", "a device" and so on.
[[nodiscard]] std::string_view file_kind(mode_t mode);

// Opens a regular file for reading, without ever waiting: a named pipe or a device in
// its place would block the open (a pipe until a writer comes) or read without end.
// Anything but a regular file (links followed) fails with "not a regular file (a named
// pipe)" and the like; a failed open with the system's error text.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path);
// The whole content of a regular file opened that way; errors as open_regular_file's,
// or the system's text of a failed read.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace common
