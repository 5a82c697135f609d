// A store that opens well and then stops taking writes, in one of the ways a real one
// does: its file removed while the program runs, its folder made read-only, or its disk
// full. The store is opened anew (db::init_db) in a folder of its own.
#pragma once

#include <optional>
#include <string>

#include "support/immutable_folder.h"
#include "support/temp_dir.h"

namespace testing_support {

enum class StoreFault { kFileRemoved, kFolderReadOnly, kDiskFull };

[[nodiscard]] std::string fault_name(StoreFault fault);

class FailingStore {
 public:
  explicit FailingStore(StoreFault fault);
  ~FailingStore();
  FailingStore(const FailingStore&) = delete;
  FailingStore& operator=(const FailingStore&) = delete;

  // Why this machine cannot give the fault (it needs root to mount a small volume), or
  // nothing when the store is open and ready to fail.
  const std::optional<std::string>& unusable() const { return unusable_; }
  // From now on every write to the store fails; reads still work. False (with a test
  // failure) when the fault could not be made.
  bool fail_now();

 private:
  StoreFault fault_;
  TempDir dir_;
  std::filesystem::path data_;
  bool mounted_ = false;
  bool read_only_ = false;
  std::optional<ImmutableFolder> frozen_;
  std::optional<std::string> unusable_;
};

}  // namespace testing_support
