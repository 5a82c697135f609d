// A temporary folder under /dev/shm, a tmpfs: another file system than the usual /tmp,
// for cross-device moves and for a volume without a trash.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TmpfsDir {
 public:
  TmpfsDir() {
    std::string pattern = "/dev/shm/tarnu-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TmpfsDir() {
    std::error_code ignored;
    if (path_) std::filesystem::remove_all(*path_, ignored);
  }
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;

  // Why the folder cannot serve as another device than `other`, or nothing when it can.
  std::optional<std::string> unusable_beside(const std::filesystem::path& other) const {
    if (!path_) return "/dev/shm is missing or not writable";
    struct stat here, there;
    if (::stat(path_->c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0) {
      return "cannot stat the temporary folders";
    }
    if (here.st_dev == there.st_dev) return "/dev/shm and the temporary folder share a device";
    return std::nullopt;
  }

  const std::filesystem::path& path() const { return *path_; }
  std::filesystem::path operator/(const std::string& name) const { return *path_ / name; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace testing_support
