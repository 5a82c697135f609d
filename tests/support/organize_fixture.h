// A real store and real folders for tests of whole runs: watched folders, rules and the
// action log they leave, and a trash of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace testing_support {

class OrganizeTest : public StoreTest {
 protected:
  // GIO reads the home and data folders once per process: the trash of "delete" rules
  // goes to a folder of this suite, on the same file system as the test folders.
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  int64_t watch(const std::filesystem::path& folder, const std::string& mode);
  int64_t add_rule(const db::Rule& rule);
  void set_lock_check(bool enabled);
  // Every action-log record, oldest first.
  std::vector<db::ActionLog> logs();
  // The files of the suite's trash, by name.
  std::vector<std::string> trashed_names();

  TempDir files_;

 private:
  static TempDir* home_;
};

// A rule for one extension that moves to `destination` (relative to the file's folder).
db::Rule move_rule(std::string name, std::string extension, std::string destination,
                   int32_t priority = 10);

}  // namespace testing_support
