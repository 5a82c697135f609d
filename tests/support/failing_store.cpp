#include "support/failing_store.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "db/db.h"

namespace testing_support {

std::string fault_name(StoreFault fault) {
  switch (fault) {
    case StoreFault::kFileRemoved:
      return "store file removed";
    case StoreFault::kFolderReadOnly:
      return "store folder read-only";
    case StoreFault::kDiskFull:
      return "disk full";
  }
  return "";
}

FailingStore::FailingStore(StoreFault fault) : fault_(fault), data_(dir_ / "data") {
  std::filesystem::create_directories(data_);
  if (fault == StoreFault::kDiskFull) {
    // Room for the store and a little more, which a filler then takes.
    if (::mount("none", data_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      unusable_ = "cannot mount a small tmpfs here (needs root)";
      return;
    }
    mounted_ = true;
  }
  db::reset_for_tests();
  auto opened = db::init_db(data_);
  if (!opened) unusable_ = "the store does not open: " + opened.error();
}

FailingStore::~FailingStore() {
  db::reset_for_tests();
  frozen_.reset();
  if (read_only_) (void)::chmod(data_.c_str(), 0755);
  if (mounted_) (void)::umount2(data_.c_str(), MNT_DETACH);
}

bool FailingStore::fail_now() {
  switch (fault_) {
    case StoreFault::kFileRemoved:
      // SQLite notices that its file has gone and refuses to write to a file nobody
      // could open again.
      EXPECT_TRUE(std::filesystem::remove(data_ / "tarnu.db"));
      return true;
    case StoreFault::kFolderReadOnly:
      // The journal of the next write cannot be made. An ordinary user's writes stop at
      // the permission bits; root writes through them, not through an immutable folder.
      if (::geteuid() != 0) {
        read_only_ = ::chmod(data_.c_str(), 0555) == 0;
        EXPECT_TRUE(read_only_) << "cannot make the store folder read-only";
        return read_only_;
      }
      frozen_.emplace(data_);
      EXPECT_TRUE(frozen_->active()) << "cannot make the store folder immutable";
      return frozen_->active();
    case StoreFault::kDiskFull: {
      const int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'f');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }
  }
  return false;
}

}  // namespace testing_support
