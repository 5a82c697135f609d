// File intake: the facts of one candidate file, the names that are never organized,
// and whether a file can be opened for writing right now and is free of other writers.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "rules/rules.h"

namespace rules {
namespace {

// Operating-system files that show up in copied folders and on removable drives.
constexpr std::array<std::string_view, 16> kSystemNames = {
    "ntldr",        "io.sys",       "bootmgr",      "thumbs.db",   "msdos.sys",   "ntuser.dat",
    "ntuser.ini",   "config.sys",   "desktop.ini",  "autorun.inf", "command.com", "pagefile.sys",
    "hiberfil.sys", "bootsect.bak", "swapfile.sys", "boot.ini",
};

}  // namespace

bool should_ignore_file(const std::filesystem::path& path) {
  const auto raw_name = common::file_name_of(path);
  if (!raw_name || !common::is_valid_utf8(*raw_name)) return false;
  const std::string name = common::to_lower(*raw_name);
  if (name.starts_with('.')) return true;
  if (std::ranges::find(kSystemNames, name) != kSystemNames.end()) return true;
  return std::ranges::any_of(kUnfinishedSuffixes,
                             [&](std::string_view suffix) { return name.ends_with(suffix); });
}

std::optional<FileInfo> scan_file(const std::filesystem::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
  return scan_file(path, own);
}

std::optional<FileInfo> scan_file(const std::filesystem::path& path, const struct stat& own) {
  // A symbolic link is never organized, even one that points to a regular file.
  if (!S_ISREG(own.st_mode)) return std::nullopt;
  if (should_ignore_file(path)) return std::nullopt;
  const auto raw_name = common::file_name_of(path);
  if (!raw_name) return std::nullopt;

  FileInfo info;
  info.path = path;
  info.name = common::lossy_utf8(*raw_name);
  const auto parts = common::split_name(*raw_name);
  if (parts.extension && common::is_valid_utf8(*parts.extension)) {
    info.extension = common::to_lower(*parts.extension);
  }
  if (info.extension.empty()) info.extension = extension_from_magic_bytes(path).value_or("");
  // The path is no link, so a second look following links would find this same file:
  // the one look gives the size too.
  info.size = static_cast<uint64_t>(own.st_size);
  return info;
}

common::Status ensure_text_path(const std::filesystem::path& path) {
  if (common::is_valid_utf8(path.native())) return {};
  return common::fail(
      fmt::format("{} was left in place: its path is not valid UTF-8", common::path_text(path)));
}

namespace {

// `own` is the path's own status when the caller has just looked, else null.
LockCheck lock_check(const std::filesystem::path& path, FilesInUse& in_use, bool keep_readable,
                     const struct stat* own) {
  // Only regular files are opened: opening a named pipe for writing waits for a reader,
  // and opening a device for writing can act on the device. The check after the open
  // covers a path that was replaced in between; O_NONBLOCK and O_NOCTTY keep that open
  // from waiting or taking a terminal. The path's own status comes first, since the
  // file's next steps want it; only a link needs a second look, to follow it.
  LockCheck check;
  struct stat before {};
  if (own != nullptr) {
    before = *own;
  } else if (::lstat(path.c_str(), &before) != 0) {
    return check;
  }
  const bool link = S_ISLNK(before.st_mode);
  if (link && ::stat(path.c_str(), &before) != 0) return check;
  if (!S_ISREG(before.st_mode)) return check;
  // On Linux the open below succeeds while another program writes the file: only the
  // other processes' descriptors and locks tell a writer. They are asked before this
  // check opens the file itself, so that the look (milliseconds) never runs while that
  // open, which may write, stands where another Tarnu process's look could see it.
  if (in_use.holds(before)) return check;
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Opening for reading too can only fail where opening for writing alone fails, or for
  // want of read permission: then the write-only open gives the answer.
  common::UniqueFd fd;
  if (keep_readable) fd.reset(::open(path.c_str(), O_RDWR | kFlags));
  const bool readable = static_cast<bool>(fd);
  if (!fd) fd.reset(::open(path.c_str(), O_WRONLY | kFlags));
  if (!fd) return check;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return check;
  // A path replaced in between names another file, asked of the same look.
  const bool same_file = opened.st_dev == before.st_dev && opened.st_ino == before.st_ino;
  if (!same_file && in_use.holds(opened)) return check;
  check.locked = false;
  check.opened = opened;
  // The file opened is the one the path itself named just before: no link, and the same
  // device and inode.
  check.path_itself = !link && same_file;
  if (readable) check.readable = std::move(fd);
  return check;
}

}  // namespace

LockCheck check_lock(const std::filesystem::path& path, FilesInUse& in_use) {
  return lock_check(path, in_use, false, nullptr);
}

LockCheck check_lock_keeping_handle(const std::filesystem::path& path, const struct stat& own,
                                    FilesInUse& in_use) {
  return lock_check(path, in_use, true, &own);
}

bool is_file_locked(const std::filesystem::path& path) {
  FilesInUse in_use;
  return check_lock(path, in_use).locked;
}

}  // namespace rules
