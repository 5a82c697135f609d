// Which file a path names: one statx look, links not followed, with the birth time
// where the file system keeps one.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/unique_fd.h"

namespace common {
namespace {

int64_t nanoseconds_of(const struct statx_timestamp& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

bool is_recorded_file(const FileIdentity& now, const FileIdentity& recorded) {
  // Inode numbers are reused after a delete, so a match here does not yet prove the same file.
  if (now.device != recorded.device || now.inode != recorded.inode) return false;
  // A birth time survives writes and renames, so where both sides have one it decides alone.
  if (now.born_ns && recorded.born_ns) return *now.born_ns == *recorded.born_ns;
  // Otherwise a file written to or renamed since it was recorded counts as another one.
  return now.changed_ns == recorded.changed_ns;
}

namespace {

Result<FileLook> look_at(int at, const char* path, int flags) {
  struct statx status {};
  if (::statx(at, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &status) !=
      0) {
    return fail(last_os_error());
  }
  FileLook look;
  // Major in the upper 32 bits, minor in the lower: 8:1 becomes 0x800000001.
  look.identity.device = (static_cast<uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
  look.identity.inode = status.stx_ino;
  // Left unset when the file system reports no birth time, which sends is_recorded_file to the
  // change time.
  if ((status.stx_mask & STATX_BTIME) != 0)
    look.identity.born_ns = nanoseconds_of(status.stx_btime);
  look.identity.changed_ns = nanoseconds_of(status.stx_ctime);
  look.regular = S_ISREG(status.stx_mode);
  look.size = status.stx_size;
  look.modified_seconds = status.stx_mtime.tv_sec;
  look.modified_nanoseconds = status.stx_mtime.tv_nsec;
  return look;
}

}  // namespace

Result<FileLook> look_at(const std::filesystem::path& path) {
  return look_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<FileLook> look_at(int fd) {
  // AT_EMPTY_PATH asks about the open file itself, whatever its path names by now.
  return look_at(fd, "", AT_EMPTY_PATH);
}

}  // namespace common
