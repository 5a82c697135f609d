// An owned file descriptor, closed when its owner goes away, the look at a file that
// tells which file a path names, the reading of a file that must be a regular one, the
// durable rewrite of a file the program owns and the flush of a folder's entries. No
// state, no locks; any thread may use them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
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

// Which file a path named when it was looked at: its device and inode number, with its
// birth time where the file system keeps one and its status change time. A freed inode
// number can be given to a new file at once; the birth time (or, without one, the change
// time) tells the new file from the one that had the number before.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<int64_t> born_ns;  // nanoseconds since the Unix epoch
  int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Whether the file looked at now is the very file recorded earlier: the same device and
// inode, and the same birth time when both looks have one, else the same change time.
// The change time also moves when the file is written, linked, renamed or its
// permissions change, so without a birth time such a file no longer counts as the one
// recorded: a caller that acts only on the recorded file then leaves it alone.
[[nodiscard]] bool is_recorded_file(const FileIdentity& now, const FileIdentity& recorded);

// One look at a path, links not followed.
struct FileLook {
  FileIdentity identity;
  bool regular = false;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
};
// The look, or the system's error text.
[[nodiscard]] Result<FileLook> look_at(const std::filesystem::path& path);
// The same look at the file an open handle holds.
[[nodiscard]] Result<FileLook> look_at(int fd);

// What a file of this type (st_mode) is called in error texts: "a folder", "a named
// pipe", "a device" and so on.
[[nodiscard]] std::string_view file_kind(mode_t mode);

// Opens a regular file for reading, without ever waiting: a named pipe or a device in
// its place would block the open (a pipe until a writer comes) or read without end.
// Anything but a regular file (links followed) fails with "not a regular file (a named
// pipe)" and the like; a failed open with the system's error text.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path);
// The same for a path given as its text, telling only whether it worked: for a caller
// that asks this for every file it considers and needs no error text, so that neither a
// path object nor a text is made each time.
[[nodiscard]] std::optional<UniqueFd> try_open_regular_file(const char* path);
// The whole content of a regular file opened that way, or only its first `max_bytes`
// bytes, so that a caller with a bound can tell a longer file by reading one byte past
// the bound instead of the whole file; errors as open_regular_file's, or the system's
// text of a failed read.
[[nodiscard]] Result<std::string> read_regular_file(
    const std::filesystem::path& path, size_t max_bytes = std::numeric_limits<size_t>::max());
// At most `limit` bytes from the open file's current offset: fewer only at its end. The
// system's text of a failed read.
[[nodiscard]] Result<std::string> read_up_to(int fd, size_t limit);

// Replaces the file at `path` with `content` as a whole, or leaves it as it was: the
// content goes to a new temporary file in the same folder (exclusive create), is
// flushed to the storage device and is renamed over `path`. Only a regular file is
// replaced: anything else at `path` (a symbolic link, which is never followed, a named
// pipe, a device, a socket, a folder) is left as it is, with the error "{path} was left
// as it is: it is a named pipe, not a regular file" and the like. (Whatever is put at
// the name between that look and the rename is replaced, never written into.) The file
// keeps the permission bits of the file it replaces; a new one gets the default bits
// (0666 less the umask). Other errors are the system's error text of the step that
// failed; the temporary file is then removed. For every rewrite of a file the program
// owns: the ignore files, the login item, the rules export, the installed update.
[[nodiscard]] Status write_file_durably(const std::filesystem::path& path,
                                        std::string_view content);

// Makes the folder's entries (names made, renamed or removed in it) durable: fsync of the
// folder ("." for the empty path). A file system that cannot flush a folder at all
// (EINVAL) keeps its entries as durable as they get once the files are flushed, which is
// no error. The system's error text otherwise.
[[nodiscard]] Status flush_folder(const std::filesystem::path& folder);

}  // namespace common
