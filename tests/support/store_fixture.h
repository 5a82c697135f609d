// A real store in a temporary data directory for each test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/temp_dir.h"

namespace testing_support {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs raw SQL on the store's connection (to plant rows another program could write).
  void exec_sql(const std::string& sql);
  // The first column of every row of a query, as text ("NULL" for null).
  std::vector<std::string> query_column(const std::string& sql);

  TempDir data_dir_;
};

// Runs the SQL in a process of its own, on a connection of its own to the store's file,
// as another program using the same store would; true when it succeeded. The caller
// must not hold the store.
bool exec_in_another_process(const std::filesystem::path& store_file, const std::string& sql);

// A valid rule to start a test case from.
db::Rule sample_rule(std::string name = "Sample", int32_t priority = 10);

// An action-log record to start a test case from: "f.pdf" (12 bytes) moved by the rule
// "Docs" in run "1-2-3", started by hand, dated now.
db::ActionLog sample_log(std::string source, std::optional<std::string> destination,
                         std::optional<std::string> fingerprint = "ab");

}  // namespace testing_support
