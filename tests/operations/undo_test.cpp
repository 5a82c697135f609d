/*
 * Runs undo_one against real files and a real store. The fixture first moves a file from source_
 * to destination_ and logs it; a test then disturbs the files, the record or the store, asks for
 * the undo and looks at both sides. A successful undo must change the file's place, its
 * processed_files row and the record's undone mark together. A refused or failed one must leave
 * all three as they were.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/immutable_folder.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Uses lstat, so a dangling link counts as an entry; a check that follows links would report the
// place as free.
bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class UndoTest : public testing_support::StoreTest {
 protected:
  // Organizes a file as the pipeline does: moved for real, then logged with its
  // fingerprint. Returns the record's id.
  int64_t organize(const std::string& content, std::optional<std::string> recorded = std::nullopt,
                   std::string action = "move") {
    write_file(source_, content);
    // Taken before the move, since afterwards nothing is left at source_ to read.
    auto print = fingerprint(source_);
    EXPECT_TRUE(print) << print.error();
    EXPECT_TRUE(move_without_overwrite(source_, destination_));
    db::ActionLog log;
    log.source_path = source_.string();
    log.destination_path = destination_.string();
    log.action = db::RuleAction::from_text(action);
    log.file_name = "report.pdf";
    log.file_type = "Documents";
    log.trigger = "manual";
    // Any text passed in, even an empty one, replaces the real fingerprint; only nullopt records
    // the one just computed.
    log.fingerprint = recorded ? recorded : std::optional<std::string>(*print);
    auto id = db::log_action(log);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }

  // Gives each row as one text, path=fingerprint/restored, sorted by path so that two snapshots
  // can be compared directly.
  std::vector<std::string> processed_rows() {
    return query_column(
        "SELECT path || '=' || fingerprint || '/' || restored FROM processed_files ORDER BY path");
  }
  // Gives an empty text when the record does not exist, which is distinct from both "0" and "1".
  std::string undone(int64_t id) {
    const auto values =
        query_column("SELECT undone FROM action_logs WHERE id=" + std::to_string(id));
    return values.empty() ? "" : values.front();
  }

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both are built from it.
  testing_support::TempDir files_;
  fs::path source_ = files_ / "Downloads" / "report.pdf";
  fs::path destination_ = files_ / "Sorted" / "report.pdf";
};

TEST_F(UndoTest, MovesTheFileBackAndRecordsItAsRestored) {
  const int64_t id = organize("quarterly figures");
  // The undo moves the same bytes, so this is the fingerprint the row for the old place must hold
  // afterwards, in place of "old".
  const std::string print = *fingerprint(destination_);
  // A row for the old place from an earlier undo is replaced, not doubled.
  exec_sql("INSERT OR REPLACE INTO processed_files VALUES ('" + source_.string() + "','old',0)");

  auto undo = undo_one(id);
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_TRUE(*undo);
  EXPECT_EQ(read_file(source_), "quarterly figures");
  EXPECT_FALSE(entry_exists(destination_));
  EXPECT_EQ(processed_rows(), std::vector<std::string>{source_.string() + "=" + print + "/1"});
  EXPECT_EQ(undone(id), "1");
  EXPECT_EQ(processed(source_, true), true);

  // The record is used up; the restored file stays where it is.
  EXPECT_EQ(undo_one(id), common::fail("Query returned no rows"));
  EXPECT_EQ(read_file(source_), "quarterly figures");
}

TEST_F(UndoTest, RecreatesASourceFolderRemovedMeanwhile) {
  const int64_t id = organize("keep me");
  // fs::remove takes only an empty folder, which Downloads is once its one file has moved.
  fs::remove(source_.parent_path());
  ASSERT_FALSE(entry_exists(source_.parent_path()));

  ASSERT_EQ(undo_one(id), true);
  EXPECT_EQ(read_file(source_), "keep me");
  EXPECT_FALSE(entry_exists(destination_));
}

TEST_F(UndoTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    // Prepares the record and the files; returns the id to undo.
    std::function<int64_t()> setup;
    std::string error;
  };
  // The error shows where an undo was stopped: history codes come from its own checks, texts with
  // an os error from the file system, and the others from reading the record.
  const Case cases[] = {
      {"edited after the move",
       [&] {
         const int64_t id = organize("original");
         write_file(destination_, "edited");
         return id;
       },
       "history.changed"},
      {"a new file at the old place",
       [&] {
         const int64_t id = organize("original");
         write_file(source_, "newcomer");
         return id;
       },
       "history.conflict"},
      {"a dangling link at the old place is refused by the mover",
       [&] {
         // The link's target does not exist, so a check that follows links finds the place free.
         // The move itself still has to refuse, with EEXIST, rather than replace the link.
         const int64_t id = organize("original");
         fs::create_symlink(files_ / "nowhere", source_);
         return id;
       },
       "File exists (os error 17)"},
      {"a file where the old folder was",
       [&] {
         // The old folder's name now belongs to a plain file, so the folder cannot be recreated
         // and source_ cannot exist below it.
         const int64_t id = organize("original");
         fs::remove(source_.parent_path());
         write_file(source_.parent_path(), "in the way");
         return id;
       },
       "Not a directory (os error 20)"},
      {"the moved file deleted meanwhile",
       [&] {
         const int64_t id = organize("original");
         fs::remove(destination_);
         return id;
       },
       "No such file or directory (os error 2)"},
      {"no fingerprint recorded",
       [&] {
         const int64_t id = organize("original");
         exec_sql("UPDATE action_logs SET fingerprint=NULL WHERE id=" + std::to_string(id));
         return id;
       },
       "history.unverified"},
      {"an empty fingerprint", [&] { return organize("original", ""); }, "history.unverified"},
      {"a trash record", [&] { return organize("original", std::nullopt, "delete"); },
       "Query returned no rows"},
      {"no such record", [&] { return organize("original") + 1; }, "Query returned no rows"},
      {"a move without destination",
       [&] {
         // Here the row is found, unlike in the two cases above; reading its empty destination
         // column is what fails.
         const int64_t id = organize("original");
         exec_sql("UPDATE action_logs SET destination_path=NULL WHERE id=" + std::to_string(id));
         return id;
       },
       "Invalid column type Null at index: 1, name: destination_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all cases, so each starts from an empty folder and empty tables.
    // remove_all deletes the folder itself too, hence the new one.
    fs::remove_all(files_.path());
    fs::create_directories(files_.path());
    exec_sql("DELETE FROM action_logs; DELETE FROM processed_files");
    const int64_t id = c.setup();
    // The snapshot is taken after the set-up, so what the case itself changed counts as the state
    // to keep.
    const bool had_destination = entry_exists(destination_);
    const std::string destination_content = had_destination ? read_file(destination_) : "";
    const bool had_source = entry_exists(source_);
    // A dangling link is an entry but no regular file; its content is left empty instead of being
    // read.
    const std::string source_content =
        had_source && fs::is_regular_file(source_) ? read_file(source_) : "";
    const auto rows = processed_rows();

    EXPECT_EQ(undo_one(id), common::fail(c.error));
    ASSERT_EQ(entry_exists(destination_), had_destination);
    if (had_destination) {
      EXPECT_EQ(read_file(destination_), destination_content);
    }
    ASSERT_EQ(entry_exists(source_), had_source);
    // Empty here means there was nothing readable at source_, and then only the entry's presence
    // is compared.
    if (!source_content.empty()) {
      EXPECT_EQ(read_file(source_), source_content);
    }
    EXPECT_EQ(processed_rows(), rows);
    // Compared with "1" and not with "0", because the case without a record has no row and yields
    // an empty text.
    EXPECT_NE(undone(id), "1");
  }
}

TEST_F(UndoTest, BookkeepingThatCannotBeWrittenLeavesTheFileAndItsRecordAsTheyWere) {
  const int64_t id = organize("figures");
  const auto rows = processed_rows();
  // The last statement of the transaction fails, after the others ran inside it.
  exec_sql(
      "CREATE TRIGGER refuse_mark BEFORE INSERT ON actions_in_flight "
      "BEGIN SELECT RAISE(ABORT, 'store refused'); END");

  // The error is the trigger's own text. The statements that ran before it must be rolled back:
  // undone still reads 0 and processed_files has its earlier rows.
  EXPECT_EQ(undo_one(id), common::fail("store refused"));
  EXPECT_EQ(read_file(destination_), "figures");
  EXPECT_FALSE(entry_exists(source_));
  EXPECT_EQ(undone(id), "0");
  EXPECT_EQ(processed_rows(), rows);
}

TEST_F(UndoTest, AMoveBackThatFailsTakesTheUndoBack) {
  const int64_t id = organize("figures");
  const auto rows = processed_rows();
  // An immutable folder takes no new entry even from root, so the move back into it must fail.
  // Setting the flag needs privileges, hence the skip.
  const testing_support::ImmutableFolder frozen(source_.parent_path());
  if (!frozen.active()) GTEST_SKIP() << "needs root to make a folder immutable";

  const auto undone_now = undo_one(id);

  // Here the store accepts the undo and the file system does not, so the bookkeeping has to be
  // reversed to match the file that stayed.
  ASSERT_FALSE(undone_now.has_value());
  EXPECT_EQ(read_file(destination_), "figures");
  EXPECT_FALSE(entry_exists(source_));
  EXPECT_EQ(undone(id), "0");
  EXPECT_EQ(processed_rows(), rows);
  // The mark must go as well; left behind, it would stand for a move that did not take place.
  EXPECT_TRUE(query_column("SELECT log_id FROM actions_in_flight").empty());
}

}  // namespace
}  // namespace operations
