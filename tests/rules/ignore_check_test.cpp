/*
 * Checks is_file_ignored_by_tarnuignore with lists written into temporary folders, asking about
 * paths whose files are never created, so the answers rest on the name and the folder's list
 * alone.
 */
#include <gtest/gtest.h>

#include "ignore/ignore.h"
#include "rules/rules.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(IsFileIgnoredByTarnuignore, OnlyTheFolderThatDirectlyHoldsTheFile) {
  TempDir dir;
  write_file(dir / ".tarnuignore", "secret.txt\n");
  write_file(dir / "inner" / "other.txt", "x");
  EXPECT_TRUE(is_file_ignored_by_tarnuignore(dir / "SECRET.TXT"));
  EXPECT_FALSE(is_file_ignored_by_tarnuignore(dir / "public.txt"));
  // The parent's list does not reach into a subfolder.
  EXPECT_FALSE(is_file_ignored_by_tarnuignore(dir / "inner" / "secret.txt"));
  EXPECT_FALSE(is_file_ignored_by_tarnuignore("/"));
}

TEST(IsFileIgnoredByTarnuignore, ReadsTheListAnewEachTime) {
  TempDir dir;
  // Asked before a list exists; if this answer were kept, the check after the save would fail.
  EXPECT_FALSE(is_file_ignored_by_tarnuignore(dir / "a.pdf"));
  ASSERT_TRUE(ignore::save_tarnuignore(dir.path().string(), {"*.pdf"}));
  EXPECT_TRUE(is_file_ignored_by_tarnuignore(dir / "a.pdf"));
}

TEST(IsFileIgnoredByTarnuignore, NameThatIsNotTextIsNeverIgnored) {
  TempDir dir;
  ASSERT_TRUE(ignore::save_tarnuignore(dir.path().string(), {"*"}));
  // Shows that the "*" list works, so the refusal below comes from the name.
  EXPECT_TRUE(is_file_ignored_by_tarnuignore(dir / "plain"));
  EXPECT_FALSE(is_file_ignored_by_tarnuignore(dir / "bad\xFF"));
}

}  // namespace
}  // namespace rules
