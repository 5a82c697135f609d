// Which files other processes are writing or hold locks on, from one look through /proc,
// and the final names of downloads that are not finished yet.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <future>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "rules/rules.h"

namespace rules {
namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// A directory opened below an open directory, or none.
Directory open_directory_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {nullptr, &::closedir};
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) ::close(fd);
  return {directory, &::closedir};
}

// The whole of a small /proc file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(int parent, const char* name) {
  const common::UniqueFd fd(::openat(parent, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

template <class T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Whether a descriptor's /proc/PID/fdinfo text says it was opened for writing: its
// "flags:" line holds the open flags in octal. A text without one counts as writing,
// since what cannot be examined counts as in use.
bool opened_for_writing(std::string_view fdinfo) {
  constexpr std::string_view kFlags = "flags:";
  const size_t at = fdinfo.find(kFlags);
  if (at == std::string_view::npos) return true;
  std::string_view value = fdinfo.substr(at + kFlags.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  value = value.substr(0, value.find('\n'));
  unsigned flags = 0;
  if (!parse_number(value, flags, 8)) return true;
  return (flags & O_ACCMODE) != O_RDONLY;
}

// The next field of a /proc/locks line, separated by spaces.
std::string_view next_field(std::string_view& line) {
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  const size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Said once per process: without /proc no file can be told free of other programs.
void say_proc_unreadable() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    fmt::print(stderr,
               "[lock check] /proc cannot be read, so every file counts as in use by another "
               "program\n");
  }
}

// The final name of the download whose companion this entry's name is ("NAME" for
// "NAME.part"), or nothing.
std::optional<std::string_view> final_name_of_companion(std::string_view name) {
  for (const std::string_view suffix : kUnfinishedSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return std::nullopt;
}

// How long a look taken in `took` serves.
std::chrono::steady_clock::duration lifetime_of(std::chrono::steady_clock::duration took) {
  return std::max<std::chrono::steady_clock::duration>(FilesInUse::kFreshFor,
                                                       FilesInUse::kLookShare * took);
}

// Whether a look taken at `taken`, which took `took`, is to be taken again `now`.
bool look_is_old(std::chrono::steady_clock::time_point taken,
                 std::chrono::steady_clock::duration took,
                 std::chrono::steady_clock::time_point now) {
  return now - taken > lifetime_of(took);
}

}  // namespace

bool FilesInUse::holds(const struct stat& file) {
  const auto now = std::chrono::steady_clock::now();
  const auto is_old = [&](const Look& look) { return look_is_old(look.taken, look.took, now); };
  if (!look_ || is_old(*look_)) {
    if (next_look_.valid()) look_ = next_look_.get();
    // A look begun ahead began later than the one it replaces, but may be old too when
    // the run paused longer than a look serves.
    if (!look_ || is_old(*look_)) look_ = take_look();
  }
  // A run that still asks this late will most likely ask after the look's end too.
  if (!next_look_.valid() && now - look_->taken >= lifetime_of(look_->took) * 7 / 8) {
    next_look_ = std::async(std::launch::async, &FilesInUse::take_look);
  }
  return !look_->examined || look_->in_use.contains(Id{file.st_dev, file.st_ino});
}

bool FilesInUse::unfinished_download(const std::filesystem::path& path, const struct stat& own) {
  if (!from_listings_) return rules::unfinished_download(path);
  const std::filesystem::path folder = path.parent_path();
  if (!listing_ || listing_->folder != folder ||
      look_is_old(listing_->taken, listing_->took, std::chrono::steady_clock::now())) {
    list_downloads(folder);
  }
  const std::chrono::system_clock::time_point changed{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(own.st_ctim.tv_sec) +
          std::chrono::nanoseconds(own.st_ctim.tv_nsec))};
  if (!listing_->complete || changed >= listing_->began - kFreshFor) {
    return rules::unfinished_download(path);
  }
  return listing_->downloads.contains(path.native());
}

void FilesInUse::list_downloads(const std::filesystem::path& folder) {
  DownloadsListing listing;
  listing.folder = folder;
  listing.taken = std::chrono::steady_clock::now();
  listing.began = std::chrono::system_clock::now();
  if (const Directory entries(::opendir(folder.c_str()), &::closedir); entries) {
    errno = 0;
    while (const struct dirent* entry = ::readdir(entries.get())) {
      if (const auto download = final_name_of_companion(entry->d_name)) {
        listing.downloads.insert((folder / *download).native());
      }
    }
    listing.complete = errno == 0;
  }
  listing.took = std::chrono::steady_clock::now() - listing.taken;
  listing_ = std::move(listing);
}

FilesInUse::Look FilesInUse::take_look() {
  Look look;
  look.taken = std::chrono::steady_clock::now();
  const auto finish = [&] {
    look.took = std::chrono::steady_clock::now() - look.taken;
    return std::move(look);
  };
  const common::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Directory processes =
      proc ? open_directory_at(proc.get(), ".") : Directory(nullptr, &::closedir);
  if (!processes) {
    say_proc_unreadable();
    return finish();
  }
  const pid_t self = ::getpid();
  while (const struct dirent* entry = ::readdir(processes.get())) {
    pid_t pid = 0;
    if (!parse_number(entry->d_name, pid) || pid == self) continue;
    look_at_process(proc.get(), entry->d_name, look);
  }
  // Without the table of locks, a lock could not be seen: nothing can be examined.
  const auto locks = read_small_file(proc.get(), "locks");
  if (!locks) {
    say_proc_unreadable();
    return finish();
  }
  note_locks(*locks, self, look);
  look.examined = true;
  return finish();
}

void FilesInUse::look_at_process(int proc, const char* pid, Look& look) {
  // Another user's process, or one that has just ended, cannot be read: it is none of
  // those the user may see.
  const std::string process(pid);
  const Directory descriptors = open_directory_at(proc, (process + "/fd").c_str());
  if (!descriptors) return;
  const int at = ::dirfd(descriptors.get());
  while (const struct dirent* entry = ::readdir(descriptors.get())) {
    if (entry->d_name[0] == '.') continue;
    // The link's own mode carries the descriptor's access mode (the owner's write bit
    // when it may write), so a descriptor that only reads, as most of a session's do,
    // costs one look and is neither followed nor its flags read.
    struct stat link {};
    if (::fstatat(at, entry->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        (link.st_mode & S_IWUSR) == 0) {
      continue;
    }
    // Following the descriptor's link gives the open file's own status, wherever its
    // name has gone since it was opened; pipes, sockets and the like are no file.
    struct stat opened {};
    if (::fstatat(at, entry->d_name, &opened, 0) != 0 || !S_ISREG(opened.st_mode)) continue;
    const Id id{opened.st_dev, opened.st_ino};
    if (look.in_use.contains(id)) continue;
    const auto fdinfo = read_small_file(proc, (process + "/fdinfo/" + entry->d_name).c_str());
    // A descriptor closed meanwhile is no writer; one that cannot be read is taken as one.
    if (!fdinfo && errno == ENOENT) continue;
    if (!fdinfo || opened_for_writing(*fdinfo)) look.in_use.insert(id);
  }
}

void FilesInUse::note_locks(std::string_view table, pid_t self, Look& look) {
  // Each line: "ID: KIND MODE ACCESS PID MAJOR:MINOR:INODE START END", the device numbers
  // in hexadecimal; "ID: -> ..." lines are waiters, which hold nothing yet. An
  // open-file-description lock has the pid -1 and may be anybody's.
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    (void)next_field(line);  // the lock's number
    const std::string_view kind = next_field(line);
    if (kind == "->") continue;
    (void)next_field(line);  // advisory or mandatory
    (void)next_field(line);  // read or write
    int64_t owner = 0;
    if (!parse_number(next_field(line), owner) || owner == self) continue;
    const std::string_view file = next_field(line);
    const size_t first = file.find(':');
    const size_t second = file.find(':', first + 1);
    unsigned major = 0;
    unsigned minor = 0;
    ino_t inode = 0;
    if (second == std::string_view::npos || !parse_number(file.substr(0, first), major, 16) ||
        !parse_number(file.substr(first + 1, second - first - 1), minor, 16) ||
        !parse_number(file.substr(second + 1), inode)) {
      continue;
    }
    look.in_use.insert(Id{::makedev(major, minor), inode});
  }
}

bool unfinished_download(const std::filesystem::path& path) {
  std::string companion = path.native();
  const size_t length = companion.size();
  return std::ranges::any_of(kUnfinishedSuffixes, [&](std::string_view suffix) {
    companion.resize(length);
    companion += suffix;
    struct stat st {};
    return ::lstat(companion.c_str(), &st) == 0;
  });
}

std::optional<std::filesystem::path> download_of_companion(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const size_t name_at = text.rfind('/') + 1;  // 0 without a folder
  const auto download = final_name_of_companion(std::string_view(text).substr(name_at));
  if (!download) return std::nullopt;
  return std::filesystem::path(text.substr(0, name_at + download->size()));
}

bool being_written(const std::filesystem::path& path, FilesInUse& in_use, bool ask_processes) {
  if (unfinished_download(path)) return true;
  if (!ask_processes) return false;
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && in_use.holds(file);
}

}  // namespace rules
