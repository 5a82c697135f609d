// Inside the archive module: the staging folders that archive imports unpack into.
#pragma once

#include <filesystem>

#include "common/common.h"
#include "common/unique_fd.h"

namespace archive {

// "tarnu/archive-imports" in the per-user cache directory, or in the system's temporary
// directory when no home directory can be found.
[[nodiscard]] std::filesystem::path staging_base();

// The hidden file in a staging folder whose import is under way, locked (flock, LOCK_EX)
// by the process that unpacks into it for as long as it does. A sweep that finds it and
// can take its lock knows that the import was cut short.
inline constexpr char kUnpackingMarker[] = ".tarnu-unpacking";

// A staging folder made for one import, held open so that files are created inside it
// and nowhere else, even if its path comes to name something else. It is deleted with
// everything in it when the owner goes away, unless kept.
class StagingFolder {
 public:
  // Creates the base with its parents, then a folder of its own in it (never reused),
  // named after the clock's millisecond, holding the locked unpacking marker.
  [[nodiscard]] static common::Result<StagingFolder> create(const common::Clock& clock);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Ends the import as a success: the extracted files are flushed to the storage device
  // and only then does the marker go, so that a power cut never leaves short files in a
  // folder without it. On failure the folder is not kept.
  [[nodiscard]] common::Status keep();

 private:
  StagingFolder(std::filesystem::path path, common::UniqueFd fd);
  std::filesystem::path path_;
  common::UniqueFd fd_;
  common::UniqueFd marker_;
  bool keep_ = false;
};

}  // namespace archive
