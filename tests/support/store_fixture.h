// A real store in a temporary data directory for each test.
#pragma once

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

// A valid rule to start a test case from.
db::Rule sample_rule(std::string name = "Sample", int32_t priority = 10);

}  // namespace testing_support
