// Inside the archive module: the staging folders that archive imports unpack into.
#pragma once

#include <filesystem>

#include "common/common.h"
#include "common/unique_fd.h"

namespace archive {

// "tarnu/archive-imports" in the per-user cache directory, or in the system's temporary
// directory when no home directory can be found.
[[nodiscard]] std::filesystem::path staging_base();

// A staging folder made for one import, held open so that files are created inside it
// and nowhere else, even if its path comes to name something else. It is deleted with
// everything in it when the owner goes away, unless kept.
class StagingFolder {
 public:
  // Creates the base with its parents, then a folder of its own in it (never reused),
  // named after the clock's millisecond.
  [[nodiscard]] static common::Result<StagingFolder> create(const common::Clock& clock);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void keep() { keep_ = true; }

 private:
  StagingFolder(std::filesystem::path path, common::UniqueFd fd);
  std::filesystem::path path_;
  common::UniqueFd fd_;
  bool keep_ = false;
};

}  // namespace archive
