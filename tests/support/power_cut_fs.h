// A file system of the test's own (tests/tools/power_cut_fs.py, through FUSE) that keeps
// what was written apart from what was flushed and throws the unflushed part away on a
// cut, as a power cut does to a disk. Needs /dev/fuse, the right to mount (root), and
// Debian's python3-fusepy; without them it says why it cannot be used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// What a flush makes durable (see the script): "strict", the POSIX minimum (a file's data
// after its fsync, a folder's entries after the folder's fsync), or "ordered", as ext4
// and XFS (an fsync makes everything done before it durable).
enum class FlushModel { kStrict, kOrdered };

class PowerCutFs {
 public:
  // Mounts a new, empty file system of the model on a new folder under `beside`.
  PowerCutFs(const std::filesystem::path& beside, FlushModel model);
  ~PowerCutFs();
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;

  // Why it could not be mounted, or nothing once it is.
  const std::optional<std::string>& unusable() const { return unusable_; }
  const std::filesystem::path& path() const { return mount_; }

  // Throws away every change not flushed. No process may have a file of it open.
  void cut() const;
  // Makes every change durable, as sync(1) does.
  void sync() const;

 private:
  void ask(std::string_view what) const;

  std::filesystem::path mount_;
  pid_t server_ = -1;
  std::optional<std::string> unusable_;
};

}  // namespace testing_support
