// Where archive imports unpack: the staging base and the one-use staging folders in it.
#include "archive/staging_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "lib/lib.h"

namespace archive {
namespace {

constexpr int kAttempts = 100;

std::filesystem::path cache_directory_or_temp() {
  if (const auto cache = lib::cache_home()) return *cache;
  std::error_code ignored;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
  return temp.empty() ? std::filesystem::path("/tmp") : temp;
}

int64_t unix_milliseconds(const common::Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

tl::unexpected<std::string> creation_failure(const std::filesystem::path& path, int errnum) {
  return common::fail(fmt::format("Failed to create archive import folder {}: {}",
                                  common::path_text(path), common::os_error_text(errnum)));
}

}  // namespace

std::filesystem::path staging_base() {
  return cache_directory_or_temp() / "tarnu" / "archive-imports";
}

StagingFolder::StagingFolder(std::filesystem::path path, common::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), keep_(other.keep_) {
  other.keep_ = true;
}

StagingFolder::~StagingFolder() {
  if (keep_) return;
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

common::Result<StagingFolder> StagingFolder::create(const common::Clock& clock) {
  const std::filesystem::path base = staging_base();
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) return creation_failure(base, error.value());

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path =
        base / fmt::format("import-{}-{}-{}", ::getpid(), unix_milliseconds(clock), attempt);
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return creation_failure(path, errno);
    }
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int errnum = errno;
      ::rmdir(path.c_str());
      return creation_failure(path, errnum);
    }
    return StagingFolder(std::move(path), std::move(fd));
  }
  return common::fail("Failed to create a unique archive import folder");
}

}  // namespace archive
