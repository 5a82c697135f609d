/*
 * Checks the store's handling of watched folders: a row for each path, its mode, and the only-new
 * switch with the baseline of files it records. Turning the switch on fills folder_baseline from
 * what is on disk at that moment, and turning it off or removing the folder empties it again.
 * is_baseline_file answers from that table, while baseline() reads the rows by SQL, so what was
 * written and what is answered are checked apart.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace db {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

class Folders : public testing_support::StoreTest {
 protected:
  // Adds the folder and returns its id.
  int64_t add(const std::filesystem::path& path, const std::string& mode = "silent") {
    auto id = add_watched_folder(path.string(), FolderMode::from_text(mode));
    EXPECT_TRUE(id.has_value());
    // A failed add is recorded as a failure but does not end the test, which goes on with id 0.
    return id.value_or(0);
  }
  std::vector<std::string> baseline() {
    return query_column("SELECT path FROM folder_baseline ORDER BY path");
  }
  TempDir folder_;
};

TEST_F(Folders, AddListModesAndTheUniquePath) {
  const int64_t id = add(folder_.path(), "manual");
  // Only the mode differs from the first add, so the path alone causes the conflict, and the
  // caller gets SQLite's own message.
  auto again = add_watched_folder(folder_.path().string(), "silent");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: watched_folders.path");
  EXPECT_TRUE(update_folder_mode(id, FolderMode::from_text("anything")).has_value());
  // An id without a row counts as success, and the listing below shows that nothing was added for
  // it.
  EXPECT_TRUE(update_folder_mode(99, "paused").has_value());
  EXPECT_EQ(*get_watched_folders(),
            (std::vector<WatchedFolder>{
                {id, folder_.path().string(), true, FolderMode::from_text("anything"), false}}));
  // Written for another reason, the row keeps its text.
  ASSERT_TRUE(set_only_new(id, true).has_value());
  EXPECT_EQ(get_watched_folders()->at(0).mode.text(), "anything");
}

// The watcher and the commands compare folder texts with the folders of files, which
// never end in a separator.
TEST_F(Folders, AFolderIsStoredWithoutTrailingSeparators) {
  const std::string path = folder_.path().string();
  // With a folder at /tmp/x, the spellings /tmp/x/, /tmp/x// and /tmp/x/. must all be stored as
  // /tmp/x.
  for (const std::string& spelling : {path + "/", path + "//", path + "/."}) {
    const auto id = add_watched_folder(spelling, "silent");
    ASSERT_TRUE(id.has_value()) << spelling;
    EXPECT_EQ(get_watched_folders()->at(0).path, path) << spelling;
    // The plain path now conflicts, which shows that uniqueness is judged on the shortened text.
    const auto again = add_watched_folder(path, "manual");
    ASSERT_FALSE(again.has_value()) << spelling;
    EXPECT_EQ(again.error(), "UNIQUE constraint failed: watched_folders.path");
    // Frees the path, so that the next spelling can be added and is again the row at index 0.
    ASSERT_TRUE(remove_watched_folder(*id).has_value());
  }
  // The root is nothing but a separator, so shortening must not leave it empty.
  ASSERT_TRUE(add_watched_folder("/", "silent").has_value());
  EXPECT_EQ(get_watched_folders()->at(0).path, "/");
}

TEST_F(Folders, OnlyNewRecordsRegularFilesDirectlyInTheFolder) {
  write_file(folder_ / "a", "a");
  write_file(folder_ / "b", "b");
  write_file(folder_ / "d" / "c", "c");
  // A link to a file counts as a file and is listed under its own path; the link to nothing below
  // is left out, as are the directory "d" and the file inside it.
  std::filesystem::create_symlink(folder_ / "a", folder_ / "l");
  std::filesystem::create_symlink(folder_ / "gone", folder_ / "x");
  const int64_t id = add(folder_.path());

  ASSERT_TRUE(set_only_new(id, true).has_value());
  const std::string base = folder_.path().string();
  EXPECT_EQ(baseline(), (std::vector<std::string>{base + "/a", base + "/b", base + "/l"}));
  EXPECT_TRUE(get_watched_folders()->at(0).only_new);
  EXPECT_TRUE(is_baseline_file(folder_ / "a"));
  // The question compares path texts, so a second slash is enough to miss the row.
  EXPECT_FALSE(is_baseline_file(base + "//a"));

  write_file(folder_ / "new", "n");
  EXPECT_FALSE(is_baseline_file(folder_ / "new"));
  ASSERT_TRUE(set_only_new(id, true).has_value());  // already on: no refresh
  EXPECT_FALSE(is_baseline_file(folder_ / "new"));

  ASSERT_TRUE(set_only_new(id, false).has_value());
  EXPECT_TRUE(baseline().empty());
  EXPECT_FALSE(get_watched_folders()->at(0).only_new);
  // Switching on after off takes a new snapshot, which now includes "new".
  ASSERT_TRUE(set_only_new(id, true).has_value());
  EXPECT_TRUE(is_baseline_file(folder_ / "new"));
}

TEST_F(Folders, NamesDifferingOnlyInInvalidBytesDoNotBlockOnlyNew) {
  // Both names have the same path text, "bad\uFFFD".
  write_file(folder_ / "bad\xFF", "1");
  // Neither 0xFF nor 0xFE is valid in UTF-8, so both become U+FFFD, the bytes EF BF BD. Two files
  // thus yield one row, and the repeated path must not make the switch fail.
  write_file(folder_ / "bad\xFE", "2");
  const int64_t id = add(folder_.path());
  ASSERT_TRUE(set_only_new(id, true).has_value());
  EXPECT_EQ(baseline(), std::vector<std::string>{folder_.path().string() + "/bad\xEF\xBF\xBD"});
  EXPECT_TRUE(is_baseline_file(folder_ / "bad\xFF"));
}

TEST_F(Folders, OnlyNewErrorsChangeNothing) {
  EXPECT_EQ(set_only_new(7, true).error(), "Folder not found");
  // This folder is never created on disk: adding it works, but recording its files fails, and the
  // flag must then stay off.
  const int64_t id = add(folder_ / "deleted");
  EXPECT_EQ(set_only_new(id, true).error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(get_watched_folders()->at(0).only_new);
  // Switching off needs no folder on disk.
  EXPECT_TRUE(set_only_new(id, false).has_value());
}

TEST_F(Folders, RemovalAndForgottenFilesLeaveTheBaseline) {
  // A name that a text of JSON must escape is matched as stored all the same.
  const std::string odd = "c \"quoted\" \\ \t name";
  for (const std::string& name : {std::string("a"), std::string("b"), odd}) {
    write_file(folder_ / name, name);
  }
  const int64_t id = add(folder_.path());
  ASSERT_TRUE(set_only_new(id, true).has_value());

  std::filesystem::remove(folder_ / "a");
  std::filesystem::remove(folder_ / odd);
  // "b" is still there: kept; the two gone in one call.
  forget_removed_baseline({folder_ / "a", folder_ / "b", folder_ / odd});
  EXPECT_EQ(baseline(), std::vector<std::string>{folder_.path().string() + "/b"});

  // The baseline rows go with their folder even though "b" still exists on disk.
  ASSERT_TRUE(remove_watched_folder(id).has_value());
  EXPECT_TRUE(baseline().empty());
  EXPECT_FALSE(is_baseline_file(folder_ / "b"));
  EXPECT_TRUE(get_watched_folders()->empty());
}

TEST_F(Folders, BaselineQuestionFailsSafe) {
  // Without its table the lookup fails, and the answer must then be true, so the file counts as
  // one that was already there.
  exec_sql("DROP TABLE folder_baseline");
  EXPECT_TRUE(is_baseline_file(folder_ / "anything"));
}

}  // namespace
}  // namespace db
