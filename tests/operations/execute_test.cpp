/*
 * Checks that execute_destination carries out a planned action on real files: move and rename go
 * to the given target, delete goes to the trash and ignore does nothing. The target comes from the
 * caller, as planning would supply it, and is not worked out again from the rule. Each test has
 * its own working folder, while the home folder that holds the trash is shared by the suite and
 * must be set before any trash call. The failure cases also check that the source keeps its
 * content.
 */
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/temp_dir.h"
#include "support/tmpfs_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// The destination set here does not stand in for a target: a move called with nullopt still fails
// with "Missing destination".
db::Rule rule_for(std::string action) {
  db::Rule rule;
  rule.name = "Test rule";
  rule.extensions = {"*"};
  rule.action = db::RuleAction::from_text(action);
  rule.destination = "Sorted";
  return rule;
}

class ExecuteTest : public ::testing::Test {
 protected:
  // The trash lives under the home and data folders, which GIO reads once per process:
  // point them at a folder of this suite before the first GIO call.
  static void SetUpTestSuite() {
    // Lives on the heap so that the suite, not a single test, decides its lifetime: it has to
    // outlast each test that uses the trash.
    home_ = new testing_support::TempDir();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  static testing_support::TempDir* home_;
  testing_support::TempDir dir_;
};

testing_support::TempDir* ExecuteTest::home_ = nullptr;

TEST_F(ExecuteTest, ActionsWithoutAMoveChangeNothing) {
  const fs::path source = dir_ / "a.pdf";
  write_file(source, "a");
  struct Case {
    std::string action;
    std::optional<fs::path> target;
    std::optional<std::string> error;
  };
  // Action texts are matched by case, so "Move" is refused even with a usable target. "ignore"
  // succeeds and leaves the target it was given unused.
  const Case cases[] = {
      {"move", std::nullopt, "Missing destination"},
      {"rename", std::nullopt, "Missing destination"},
      {"Move", dir_ / "Sorted" / "a.pdf", "validation.action"},
      {"archive", dir_ / "Sorted" / "a.pdf", "validation.action"},
      {"ignore", dir_ / "Sorted" / "a.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const common::Status done = execute_destination(source, rule_for(c.action), c.target);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(read_file(source), "a");
    // Not even the target's folder may appear, so refusals have to come before any folder is
    // created.
    EXPECT_FALSE(fs::exists(dir_ / "Sorted"));
  }
}

TEST_F(ExecuteTest, MoveAndRenameGoThroughTheMover) {
  for (const std::string action : {"move", "rename"}) {
    const fs::path source = dir_ / (action + ".pdf");
    const fs::path target = dir_ / "Sorted" / (action + ".pdf");
    write_file(source, action);
    // In the first round "Sorted" does not exist yet, so this call also has to create the missing
    // folder.
    ASSERT_TRUE(execute_destination(source, rule_for(action), target)) << action;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(target), action);

    // A second file for the now occupied name fails and both stay as they are.
    write_file(source, "newer");
    // Execution neither overwrites nor picks a clash name; numbering belongs to planning. A name
    // taken since the plan was made therefore ends in an error.
    const common::Status again = execute_destination(source, rule_for(action), target);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(source), "newer");
    EXPECT_EQ(read_file(target), action);
  }
}

TEST_F(ExecuteTest, DeleteSendsTheFileToTheTrash) {
  const fs::path source = dir_ / "old invoice.pdf";
  write_file(source, "old");
  // The target is not used by "delete".
  const fs::path unused = dir_ / "Sorted" / "old invoice.pdf";
  ASSERT_TRUE(execute_destination(source, rule_for("delete"), unused));

  // The home trash is the "Trash" folder under XDG_DATA_HOME, with the content in "files" and a
  // matching record in "info". The record's Path entry is what a restore relies on.
  const fs::path trash = home_->path() / "data" / "Trash";
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_EQ(read_file(trash / "files" / "old invoice.pdf"), "old");
  const std::string info = read_file(trash / "info" / "old invoice.pdf.trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
}

TEST_F(ExecuteTest, DeleteOnAVolumeWithoutTrashKeepsTheFile) {
  testing_support::TmpfsDir shm;
  // The case needs a volume other than the one holding dir_; where none can be had, the test is
  // skipped with the reason.
  if (auto why = shm.unusable_beside(dir_.path())) GTEST_SKIP() << *why;
  const fs::path source = shm / "a.pdf";
  write_file(source, "a");
  const common::Status done = execute_destination(source, rule_for("delete"), std::nullopt);
  ASSERT_FALSE(done);
  // Only the start is compared, because the detail in the parentheses is not fixed by this test.
  EXPECT_TRUE(
      done.error().starts_with(source.string() + " was left in place: its volume has no trash ("))
      << done.error();
  EXPECT_EQ(read_file(source), "a");
}

}  // namespace
}  // namespace operations
