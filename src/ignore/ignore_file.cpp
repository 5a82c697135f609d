// The ".tarnuignore" file of a folder: reading it (hand-edited files included), keeping
// what was read while the file stays the same, and writing it anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "ignore/ignore.h"

namespace ignore {
namespace {

constexpr std::string_view kFileName = ".tarnuignore";
constexpr std::string_view kHeader =
    "# Tarnu ignore rules\n"
    "# One file name per line; see Help > Ignore files for * and folder/ patterns.\n"
    "\n";

// The name joined to the folder's text, as text: every file considered reads it, and a
// path object would split the text into its components each time.
std::string ignore_file_of(std::string_view folder) {
  return common::joined_path(folder, kFileName);
}

// The line without its comment: a "#" after an even number of backslashes (or none)
// starts one; after an odd number it is an escaped "#" and belongs to the pattern.
std::string_view without_comment(std::string_view line) {
  size_t backslashes = 0;
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '#' && backslashes % 2 == 0) return line.substr(0, k);
    backslashes = line[k] == '\\' ? backslashes + 1 : 0;
  }
  return line;
}

std::string unescape_hashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == '#') {
      out += '#';
      ++k;
    } else {
      out += text[k];
    }
  }
  return out;
}

std::string escape_hashes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (const char c : pattern) {
    if (c == '#') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> parse_tarnuignore(std::string_view text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended_by_lf = end != std::string_view::npos;
    if (!ended_by_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended_by_lf && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string_view pattern =
        common::trim_white_space(without_comment(common::trim_white_space(line)));
    if (!pattern.empty()) patterns.push_back(unescape_hashes(pattern));
  }
  return patterns;
}

// How long a file's state must have stood, after its last change, before what was read
// of it is given again. The kernel stamps a change with a clock that moves once per tick
// (1 to 10 ms), so a second write within that tick may leave size and times as they
// were; a state that stood this long can only be left by a change with later times.
constexpr std::chrono::milliseconds kSettledAfter{100};

// The lists of this many ignore files are kept, the one asked for least recently going
// first: enough for the folders a scan or the watcher goes through, without keeping one
// for every folder ever considered (each staging folder of an archive import is one).
constexpr size_t kKeptLists = 16;

// A file as a path names it now: any change of its content moves its change time, and
// a rename over it changes its inode.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileState&) const = default;
};

int64_t nanoseconds_of(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::optional<FileState> state_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileState{status.st_dev, status.st_ino, status.st_size, nanoseconds_of(status.st_mtim),
                   nanoseconds_of(status.st_ctim)};
}

// What was read of one ignore file in one state.
struct ReadList {
  std::string file;  // the ignore file's path
  FileState state;
  std::shared_ptr<const IgnoreList> list;
  bool settled = false;  // the state had stood kSettledAfter: the list may be given again
  uint64_t last_asked = 0;
};

// The lists read before, behind their own leaf mutex.
class KeptLists {
 public:
  // The list read of `file` in this very state, when it may be given again.
  std::shared_ptr<const IgnoreList> find(const std::string& file, const FileState& state) {
    const std::lock_guard lock(mutex_);
    const auto kept = std::ranges::find(lists_, file, &ReadList::file);
    if (kept == lists_.end() || !kept->settled || kept->state != state) return nullptr;
    kept->last_asked = ++asked_;
    return kept->list;
  }

  // Keeps what was read in place of the file's earlier list; true when that one was of
  // another state, or there was none: this state is read for the first time.
  bool keep(ReadList read) {
    const std::lock_guard lock(mutex_);
    read.last_asked = ++asked_;
    const auto kept = std::ranges::find(lists_, read.file, &ReadList::file);
    if (kept != lists_.end()) {
      const bool first_read = kept->state != read.state;
      *kept = std::move(read);
      return first_read;
    }
    if (lists_.size() == kKeptLists) {
      lists_.erase(std::ranges::min_element(lists_, {}, &ReadList::last_asked));
    }
    lists_.push_back(std::move(read));
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<ReadList> lists_;  // guarded by mutex_; at most kKeptLists
  uint64_t asked_ = 0;           // guarded by mutex_
};

// Never destroyed: the watcher's threads may still ask for a list while the process ends.
KeptLists& kept_lists() {
  static KeptLists* const lists = new KeptLists();
  return *lists;
}

// The answer for a folder without an ignore file, the most common one, made once (and,
// like the kept lists, never destroyed).
const std::shared_ptr<const IgnoreList>& no_patterns() {
  static const auto* const none =
      new std::shared_ptr<const IgnoreList>(std::make_shared<const IgnoreList>());
  return *none;
}

constexpr size_t kMaxMiB = kMaxTarnuignoreBytes / (1024 * 1024);

}  // namespace

std::shared_ptr<const IgnoreList> read_tarnuignore(std::string_view folder) {
  const std::string file = ignore_file_of(folder);
  const auto fd = common::try_open_regular_file(file.c_str());
  if (!fd) return no_patterns();
  const auto before = state_of(fd->get());
  if (!before) return no_patterns();
  if (auto kept = kept_lists().find(file, *before)) return kept;

  // One byte past the bound tells a file that is longer from one that ends there.
  const auto content = common::read_up_to(fd->get(), kMaxTarnuignoreBytes + 1);
  if (!content) return no_patterns();
  std::string_view text = *content;
  const bool cut = text.size() > kMaxTarnuignoreBytes;
  if (cut) {
    // A line cut at the bound would be another pattern, so it goes with the rest.
    const size_t last_end = text.rfind('\n', kMaxTarnuignoreBytes - 1);
    text = last_end == std::string_view::npos ? std::string_view() : text.substr(0, last_end + 1);
  }
  auto list = std::make_shared<const IgnoreList>(
      common::is_valid_utf8(text) ? parse_tarnuignore(text) : Patterns());

  // A file written while it was read is not kept: it is read again next time.
  const auto after = state_of(fd->get());
  if (!after || *after != *before) return list;
  const auto since_change = common::system_clock().utc_now().time_since_epoch() -
                            std::chrono::nanoseconds(before->changed_ns);
  const bool first_read = kept_lists().keep({file, *before, list, since_change >= kSettledAfter});
  if (cut && first_read) {
    fmt::print(stderr,
               "[ignore] {} is longer than {} MiB: the patterns after its first {} MiB are not "
               "applied\n",
               common::lossy_utf8(file), kMaxMiB, kMaxMiB);
  }
  return list;
}

Patterns load_tarnuignore(std::string_view folder) {
  return read_tarnuignore(folder)->patterns();
}

common::Status save_tarnuignore(std::string_view folder, const Patterns& patterns) {
  std::string content(kHeader);
  for (const auto& pattern : patterns) {
    content += escape_hashes(pattern);
    content += '\n';
  }
  const std::filesystem::path file(ignore_file_of(folder));
  if (content.size() > kMaxTarnuignoreBytes) {
    return common::fail(fmt::format(
        "The ignore list is too long to save: it takes {} bytes, and only the first {} MiB "
        "({} bytes) of an ignore file are read",
        content.size(), kMaxMiB, kMaxTarnuignoreBytes));
  }
  // The editor was given only what the bound let be read: writing its list would drop
  // every pattern after it, which the user never saw.
  if (const auto look = common::look_at(file);
      look && look->regular && look->size > kMaxTarnuignoreBytes) {
    return common::fail(fmt::format(
        "{} was left as it is: it is longer than {} MiB, and only its first {} MiB were read, "
        "so saving the list would lose the rest. Shorten it in a text editor",
        common::path_text(file), kMaxMiB, kMaxMiB));
  }
  return common::write_file_durably(file, content);
}

}  // namespace ignore
