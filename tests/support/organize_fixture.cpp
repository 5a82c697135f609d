/*
 * Backs tests of whole runs with one home folder for the suite on top of a fresh store for each
 * test. Suite setup points HOME and XDG_DATA_HOME into that folder, so trashed files land under
 * its data/Trash/files, where they are listed by name. The other helpers go through the db layer
 * and report its errors as test failures.
 */
#include "support/organize_fixture.h"

#include <stdlib.h>

#include <algorithm>

namespace testing_support {

TempDir* OrganizeTest::home_ = nullptr;

void OrganizeTest::SetUpTestSuite() {
  home_ = new TempDir();
  ::setenv("HOME", home_->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
}

void OrganizeTest::TearDownTestSuite() {
  delete home_;
  home_ = nullptr;
}

int64_t OrganizeTest::watch(const std::filesystem::path& folder, const std::string& mode) {
  auto id = db::add_watched_folder(folder.string(), db::FolderMode::from_text(mode));
  EXPECT_TRUE(id.has_value()) << folder;
  // A failed insert has already marked the test as failed; it runs on with 0 as the id.
  return id.value_or(0);
}

int64_t OrganizeTest::add_rule(const db::Rule& rule) {
  auto id = db::add_rule(rule);
  EXPECT_TRUE(id.has_value()) << rule.name << ": " << (id ? "" : id.error());
  return id.value_or(0);
}

void OrganizeTest::set_lock_check(bool enabled) {
  auto settings = db::get_settings();
  ASSERT_TRUE(settings.has_value());
  settings->lock_check_enabled = enabled;
  ASSERT_TRUE(db::update_settings(*settings).has_value());
}

std::vector<db::ActionLog> OrganizeTest::logs() {
  auto all = db::get_recent_logs(-1);
  EXPECT_TRUE(all.has_value());
  if (!all) return {};
  // The store hands the records back newest first, so they are turned round here.
  std::ranges::reverse(*all);
  return *all;
}

std::vector<std::string> OrganizeTest::trashed_names() {
  std::vector<std::string> names;
  // With an error code, a trash folder that does not exist yet gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(home_->path() / "data" / "Trash" / "files", error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

db::Rule move_rule(std::string name, std::string extension, std::string destination,
                   int32_t priority) {
  db::Rule rule = sample_rule(std::move(name), priority);
  rule.extensions = {std::move(extension)};
  rule.destination = std::move(destination);
  return rule;
}

}  // namespace testing_support
