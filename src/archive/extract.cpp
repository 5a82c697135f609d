// Unpacking one archive into a new staging folder: the choice of format by name, the
// walk over the archive's entries and the writing of each regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "archive/archive.h"
#include "archive/reader.h"
#include "archive/staging_folder.h"
#include "common/unique_fd.h"

namespace archive {
namespace {

using archive_reader::Entry;
using archive_reader::Format;
using archive_reader::Reader;

constexpr size_t kChunkSize = 8192;

// The beginnings of the error texts, each followed by the reader's own text.
struct ReadTexts {
  std::string_view open;
  // The ZIP reader reads the central directory along with the first entry.
  std::string_view first_entry;
  std::string_view entry;
  std::string_view entry_path;
};
constexpr ReadTexts kZipTexts{"Failed to read zip archive: ", "Failed to read zip archive: ",
                              "Failed to read zip entry: ", "Failed to read zip entry: "};
constexpr ReadTexts kTarTexts{"Failed to read tar archive: ", "Failed to read tar entry: ",
                              "Failed to read tar entry: ", "Failed to read tar entry path: "};

tl::unexpected<std::string> read_failure(std::string_view text, std::string_view reason) {
  return common::fail(fmt::format("{}{}", text, reason));
}

tl::unexpected<std::string> extract_failure(const std::filesystem::path& target,
                                            std::string_view reason) {
  return common::fail(fmt::format("Failed to extract {}: {}", common::path_text(target), reason));
}

// Only the name decides; the content is not looked at.
std::optional<Format> format_of(const std::filesystem::path& archive_path) {
  const auto name = common::file_name_of(archive_path);
  const std::string lower =
      name && common::is_valid_utf8(*name) ? common::to_lower(*name) : std::string();
  if (lower.ends_with(".zip")) return Format::kZip;
  if (lower.ends_with(".tgz") || lower.ends_with(".tar.gz")) return Format::kTarGz;
  return std::nullopt;
}

common::Status write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    data = data.subspan(static_cast<size_t>(written));
  }
  return {};
}

struct Target {
  std::filesystem::path path;
  common::UniqueFd fd;
};

// Creates the entry's file under its flat name, inside the staging folder and nowhere
// else. The name was free when chosen; should something take it before the file is
// created, the next free name is used, never the one that exists.
common::Result<Target> create_target(const StagingFolder& staging, ClashCounters& counters,
                                     const std::filesystem::path& entry_path) {
  std::optional<std::filesystem::path> taken;
  while (true) {
    TARNU_ASSIGN_OR_RETURN(std::filesystem::path target,
                           flattened_target_path(staging.path(), entry_path, counters));
    common::UniqueFd fd(::openat(staging.fd(), target.filename().c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return Target{std::move(target), std::move(fd)};
    const int errnum = errno;
    // The same name twice means no progress: report it rather than loop.
    if (errnum != EEXIST || taken == target) {
      return extract_failure(target, common::os_error_text(errnum));
    }
    taken = std::move(target);
  }
}

// What an import may still write: the staging volume's free space less 5% of its size,
// so that an archive that expands without bound (a few MB of zip can hold gigabytes)
// never fills the disk. Read anew for each entry, as other programs write too.
common::Result<uint64_t> room_left(const StagingFolder& staging) {
  struct statvfs volume {};
  if (::fstatvfs(staging.fd(), &volume) != 0) {
    return common::fail(fmt::format("Failed to read the free space of {}: {}",
                                    common::path_text(staging.path()), common::last_os_error()));
  }
  const uint64_t reserve = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize / 20;
  const uint64_t free = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  return free > reserve ? free - reserve : 0;
}

tl::unexpected<std::string> no_room(const StagingFolder& staging) {
  return common::fail(
      fmt::format("Not enough free space to unpack the archive: it would leave less than 5% of "
                  "the volume of {} free",
                  common::path_text(staging.path().parent_path())));
}

// An archive that unpacks to a hundred times its size or more is made to fill disks, not
// to carry files: photos, music and documents barely shrink, and even plain text seldom
// shrinks past twenty to one.
constexpr uint64_t kMostExpansion = 100;
// A small archive of a few text files may pass the ratio and still be harmless: below
// this many bytes written in all, the ratio is not asked.
constexpr uint64_t kExpansionAllowance = 4 * 1024 * 1024;

// The bytes an import has written into its staging folder, against the most it may
// write in all by its archive's size.
class Expansion {
 public:
  explicit Expansion(uint64_t archive_size)
      : most_(std::max(
            archive_size > UINT64_MAX / kMostExpansion ? UINT64_MAX : archive_size * kMostExpansion,
            kExpansionAllowance)) {}

  // Whether `more` bytes after those written stay within the bound.
  [[nodiscard]] bool allows(uint64_t more) const { return more <= most_ - written_; }
  void count(uint64_t bytes) { written_ += bytes; }

 private:
  uint64_t most_;
  uint64_t written_ = 0;
};

tl::unexpected<std::string> too_expanded() {
  return common::fail(fmt::format(
      "The archive unpacks to more than {} times its own size, as archives made to fill a "
      "disk do: it is not imported",
      kMostExpansion));
}

common::Status write_entry(Reader& reader, const StagingFolder& staging, ClashCounters& counters,
                           const Entry& entry, Expansion& expansion) {
  // The header's size refuses an entry before it is written; its bytes are counted as
  // they are written all the same, since a header can lie. The expansion bound is asked
  // only as bytes are written: what passes before it refuses is within it anyway.
  TARNU_ASSIGN_OR_RETURN(const uint64_t room, room_left(staging));
  if (entry.size.value_or(0) > room) return no_room(staging);
  TARNU_ASSIGN_OR_RETURN(Target target, create_target(staging, counters, *entry.path));
  std::array<char, kChunkSize> buffer;
  uint64_t written = 0;
  while (true) {
    const auto count = reader.read(buffer);
    if (!count) return extract_failure(target.path, count.error());
    if (*count == 0) break;
    written += *count;
    if (written > room) return no_room(staging);
    if (!expansion.allows(*count)) return too_expanded();
    expansion.count(*count);
    if (auto written = write_all(target.fd.get(), std::span<const char>(buffer.data(), *count));
        !written) {
      return extract_failure(target.path, written.error());
    }
  }
  TARNU_RETURN_IF_FAILED(mark_ready_for_scan(target.fd.get(), target.path));
  if (target.fd.close() != 0) return extract_failure(target.path, common::last_os_error());
  return {};
}

common::Result<uint64_t> extract_entries(int archive_fd, Format format,
                                         const StagingFolder& staging) {
  const ReadTexts& texts = format == Format::kZip ? kZipTexts : kTarTexts;
  auto reader = Reader::open(archive_fd, format);
  if (!reader) return read_failure(texts.open, reader.error());
  struct stat archive_status {};
  if (::fstat(archive_fd, &archive_status) != 0) {
    return read_failure(texts.open, common::last_os_error());
  }
  Expansion expansion(static_cast<uint64_t>(archive_status.st_size));
  uint64_t count = 0;
  ClashCounters counters;
  for (bool first = true;; first = false) {
    const auto next = reader->next();
    if (!next) return read_failure(first ? texts.first_entry : texts.entry, next.error());
    if (!*next) return count;
    const Entry& entry = **next;
    if (entry.encrypted) return read_failure(texts.entry, "encrypted entries are not supported");
    // Folders, links and devices are never created: the import is flat and holds only
    // files with data of their own.
    if (!entry.regular_file) continue;
    if (!entry.path) return read_failure(texts.entry_path, entry.problem);
    TARNU_RETURN_IF_FAILED(write_entry(*reader, staging, counters, entry, expansion));
    ++count;
  }
}

}  // namespace

common::Status mark_ready_for_scan(int fd, const std::filesystem::path& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (::futimens(fd, times) != 0) {
    return common::fail(fmt::format("Failed to prepare {} for sorting: {}", common::path_text(path),
                                    common::last_os_error()));
  }
  return {};
}

common::Result<ExtractedArchive> extract_archive(const std::filesystem::path& archive_path,
                                                 const common::Clock& clock) {
  TARNU_ASSIGN_OR_RETURN(StagingFolder staging, StagingFolder::create(clock));
  // From here on every failure deletes the staging folder with whatever it holds.
  const auto format = format_of(archive_path);
  if (!format) {
    return common::fail("Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.");
  }
  const auto archive_file = common::open_regular_file(archive_path);
  if (!archive_file) {
    return common::fail(fmt::format("Failed to open archive {}: {}",
                                    common::path_text(archive_path), archive_file.error()));
  }
  TARNU_ASSIGN_OR_RETURN(const uint64_t count,
                         extract_entries(archive_file->get(), *format, staging));
  TARNU_RETURN_IF_FAILED(staging.keep());
  return ExtractedArchive{staging.path(), count};
}

}  // namespace archive
