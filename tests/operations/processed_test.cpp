/*
 * Tests what the store says about a file on disk: whether its present content still matches the
 * fingerprint recorded for its path, and the view that gathers settings, rules, folders, baseline
 * and record in one call. ProcessedTest writes files and rows separately, then asks file by file
 * and in a batch and expects both ways to agree. FileStoreViewTest compares the parts of a view
 * with their separate readers, then repeats the read after edits from another process and with one
 * table at a time renamed away. Both fixtures need their base's set-up to have run before a row is
 * written.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// Files and rows are made independently, so a test can have a row without a file, a file without a
// row, or both with contents that disagree.
class ProcessedTest : public testing_support::StoreTest {
 protected:
  // A processed-file row as organizing writes it: through the action log.
  void record_move_to(const fs::path& path, const std::string& recorded) {
    // The source is never created; the tests depend on the destination and the fingerprint. A
    // failed assertion here leaves only this helper, and the calling test goes on.
    db::ActionLog log;
    log.source_path = (files_ / "elsewhere").string();
    log.destination_path = common::path_text(path);
    log.action = "move";
    log.file_name = "x";
    log.file_type = "Test rule";
    log.trigger = "manual";
    log.fingerprint = recorded;
    ASSERT_TRUE(db::log_action(log));
  }
  // A processed-file row as undo writes it.
  void record_restore_to(const fs::path& path, const std::string& recorded) {
    // The path is spliced into the SQL as a literal, so a name containing a single quote would
    // break the statement. The final 1 marks the row as restored.
    exec_sql("INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES ('" +
             path.string() + "','" + recorded + "',1)");
  }

  testing_support::TempDir files_;
};

TEST_F(ProcessedTest, OnlyAnUnchangedRecordedFileCounts) {
  const fs::path same = files_ / "same.pdf";
  const fs::path changed = files_ / "changed.pdf";
  const fs::path unrecorded = files_ / "unrecorded.pdf";
  // Not valid UTF-8: the row is keyed by the path text.
  const fs::path odd_name = files_ / "bad\xFF.pdf";
  // Characters that a text asked about in JSON must escape.
  const fs::path escaped_name = files_ / "say \"hi\" back\\slash\x01.pdf";
  // The files all start with the same bytes, so the one fingerprint taken from same.pdf below is
  // right for each of them.
  for (const auto& path : {same, changed, unrecorded, odd_name, escaped_name}) {
    write_file(path, "content");
  }
  const std::string content_fingerprint = *fingerprint(same);
  record_move_to(same, content_fingerprint);
  // At this moment the recorded fingerprint still fits changed.pdf. The rewrite on the next line
  // makes row and content disagree, which is why its case expects false.
  record_move_to(changed, *fingerprint(same));
  write_file(changed, "edited since");
  record_move_to(odd_name, content_fingerprint);
  record_move_to(escaped_name, content_fingerprint);

  struct Case {
    fs::path path;
    bool processed;
  };
  const Case cases[] = {
      {same, true},
      {changed, false},
      {unrecorded, false},
      {odd_name, true},
      {escaped_name, true},
      // No row: the file is never read, so a missing one is simply not processed.
      {files_ / "missing.pdf", false},
  };
  for (const auto& c : cases) {
    // These rows come from moves, not restores, so the flag must make no difference to the answer.
    for (bool include_restored : {true, false}) {
      const auto answer = processed(c.path, include_restored);
      // This checks that an answer came back at all; the yes or no inside it is compared on the
      // next line.
      ASSERT_TRUE(answer) << c.path << ": " << answer.error();
      EXPECT_EQ(*answer, c.processed) << c.path << " include_restored=" << include_restored;
    }
  }

  // Their records asked for together, each file gets its own in its place.
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(path_key(c.path));
  // The views point into the strings of texts, so texts must be complete before this line and stay
  // unchanged while they are in use.
  const std::vector<std::string_view> together(texts.begin(), texts.end());
  for (bool include_restored : {true, false}) {
    const auto recorded = db::get_processed_fingerprints(together, include_restored);
    ASSERT_TRUE(recorded) << recorded.error();
    // Paths without a row still take a slot. Were they dropped, the index would pair later
    // fingerprints with the wrong case.
    ASSERT_EQ(recorded->size(), std::size(cases));
    for (size_t i = 0; i < recorded->size(); ++i) {
      EXPECT_EQ(processed_as_recorded((*recorded)[i], cases[i].path), cases[i].processed)
          << texts[i];
    }
  }
}

TEST_F(ProcessedTest, RestoredRowsCountOnlyWhenAskedFor) {
  const fs::path restored = files_ / "restored.pdf";
  write_file(restored, "back again");
  record_restore_to(restored, *fingerprint(restored));
  EXPECT_EQ(processed(restored, true), true);
  EXPECT_EQ(processed(restored, false), false);
  // The view borrows the path's own buffer, so restored has to outlive the vector.
  const std::vector<std::string_view> together = {restored.c_str()};
  EXPECT_EQ(db::get_processed_fingerprints(together, true)->at(0), fingerprint(restored).value());
  EXPECT_EQ(db::get_processed_fingerprints(together, false)->at(0), std::nullopt);
}

TEST_F(ProcessedTest, FilesAskedAboutTogetherShareTheStoresError) {
  write_file(files_ / "a.pdf", "a");
  // With the table gone the query itself fails, so the batch returns one error instead of a result
  // for each path.
  exec_sql("ALTER TABLE processed_files RENAME TO away");
  const std::string a = (files_ / "a.pdf").string();
  const std::string b = (files_ / "b.pdf").string();
  const auto recorded = db::get_processed_fingerprints(std::vector<std::string_view>{a, b}, true);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "no such table: processed_files");
  // Nothing to ask about: the store is not read at all.
  const auto none = db::get_processed_fingerprints(std::vector<std::string_view>{}, true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(ProcessedTest, RecordedFileThatIsGoneIsAnError) {
  const fs::path gone = files_ / "gone.pdf";
  // A row exists but no file does. The content has to be read for comparison, and that failure is
  // reported as an error, unlike missing.pdf above, which has no row and is simply false.
  record_move_to(gone, std::string(64, 'a'));
  const auto answer = processed(gone, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
}

// A watched folder with only-new on and a baseline file, a rule, and one processed-file
// row of a placed file and one of a restored file.
class FileStoreViewTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Of the three names used here only old.pdf is really on disk, and it is there before the
    // folder is added and only-new is switched on. placed.pdf and restored.pdf exist as rows
    // alone.
    write_file(folder_ / "old.pdf", "old");
    const auto id = db::add_watched_folder(folder_.path().string(), "silent");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(db::set_only_new(*id, true).has_value());
    ASSERT_TRUE(db::add_rule(testing_support::sample_rule()).has_value());
    // No column list is given, so the values must match the table's columns in number and order:
    // path, fingerprint, restored.
    exec_sql("INSERT INTO processed_files VALUES ('" + (folder_ / "placed.pdf").string() +
             "', 'aa', 0), ('" + (folder_ / "restored.pdf").string() + "', 'bb', 1)");
  }

  testing_support::TempDir folder_;
};

TEST_F(FileStoreViewTest, EachAnswerIsWhatItsOwnReaderGives) {
  struct Case {
    std::string name;
    RecordWanted record;
    bool in_baseline;
    std::optional<std::string> fingerprint;
  };
  // The same row gives different answers depending on the record wanted: restored.pdf yields "bb"
  // when restored rows are included, but nothing for kPlaced or kNone.
  const Case cases[] = {
      {"old.pdf", RecordWanted::kPlacedOrRestored, true, std::nullopt},
      {"placed.pdf", RecordWanted::kPlaced, false, "aa"},
      {"placed.pdf", RecordWanted::kPlacedOrRestored, false, "aa"},
      {"restored.pdf", RecordWanted::kPlaced, false, std::nullopt},
      {"restored.pdf", RecordWanted::kPlacedOrRestored, false, "bb"},
      {"restored.pdf", RecordWanted::kNone, false, std::nullopt},
      {"new.pdf", RecordWanted::kPlacedOrRestored, false, std::nullopt},
  };
  // Stores a value that differs from the one the fixture starts with, so a view filled with
  // initial settings would not pass.
  ASSERT_TRUE(db::update_settings([] {
    auto settings = *db::get_settings();
    settings.lock_check_enabled = false;
    return settings;
  }()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.record)));
    const FileStoreView view = read_file_store(folder_ / c.name, c.record, true);
    EXPECT_EQ(view.in_baseline, c.in_baseline);
    ASSERT_TRUE(view.recorded.has_value());
    EXPECT_EQ(*view.recorded, c.fingerprint);
    ASSERT_TRUE(view.settings.has_value());
    EXPECT_EQ(*view.settings, *db::get_settings());
    ASSERT_TRUE(view.rules.has_value());
    EXPECT_EQ(**view.rules, *db::get_rules());
    ASSERT_TRUE(view.folders.has_value());
    EXPECT_EQ(*view.folders, *db::get_watched_folders());
  }

  // The read transaction has ended: another program may take the file for itself.
  sqlite3* other = nullptr;
  // Opened without the create flag, so a wrong path fails here instead of producing an empty
  // database that is easy to lock.
  ASSERT_EQ(
      sqlite3_open_v2((data_dir_ / "tarnu.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  // No busy timeout is set on this connection, so a conflicting lock makes the statement fail at
  // once instead of waiting.
  EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
}

// What the view of the next file holds after another program edited the rules, the
// folders or the settings is what a connection of its own reads; nothing this
// connection held before counts.
TEST_F(FileStoreViewTest, AnEditByAnotherProgramShowsInTheNextFilesView) {
  const auto path = folder_ / "new.pdf";
  // The edits run in this order on one store and add up, and each must change something. The mode
  // update, from silent to manual, has to come before the folders are deleted, or it would touch
  // no row.
  const std::string edits[] = {
      "UPDATE rules SET destination='Elsewhere'",
      "INSERT INTO rules (name, priority, extensions, destination) VALUES ('More', 1, 'pdf', "
      "'x')",
      "DELETE FROM rules WHERE name='Sample'",
      "UPDATE watched_folders SET mode='manual'",
      "DELETE FROM watched_folders",
      "UPDATE settings SET lock_check_enabled=0",
  };
  // The tuple holds copies, so the rows remain comparable after the temporary view is gone.
  const auto rows = [](const FileStoreView& view) {
    return std::tuple(**view.rules, *view.folders, *view.settings);
  };
  for (const std::string& edit : edits) {
    SCOPED_TRACE(edit);
    // This read also gives the connection a chance to hold on to the old rows, which the read
    // after the edit must not return.
    const auto before = rows(read_file_store(path, RecordWanted::kNone, true));
    ASSERT_TRUE(testing_support::exec_in_another_process(data_dir_ / "tarnu.db", edit));
    const auto after = rows(read_file_store(path, RecordWanted::kNone, true));
    EXPECT_NE(after, before);
    // Reopening the store gives the reference answer. It has to come after the second read, which
    // would otherwise be made by a fresh connection and prove nothing.
    db::reset_for_tests();
    ASSERT_TRUE(db::init_db(data_dir_.path()).has_value());
    EXPECT_EQ(after, rows(read_file_store(path, RecordWanted::kNone, true)));
  }
}

TEST_F(FileStoreViewTest, AReadThatFailsLeavesTheOthersAndTheStoreUsable) {
  const auto path = folder_ / "placed.pdf";
  for (const std::string table :
       {"settings", "rules", "processed_files", "watched_folders", "folder_baseline"}) {
    SCOPED_TRACE(table);
    exec_sql("ALTER TABLE " + table + " RENAME TO away");
    const FileStoreView view = read_file_store(path, RecordWanted::kPlacedOrRestored, true);
    // The name is put back before the checks, so a failed expectation cannot leave the table
    // missing for the next round.
    exec_sql("ALTER TABLE away RENAME TO " + table);

    // Each part carries its own success or error: with "rules" renamed, only the rules are lost.
    // For "folder_baseline" all four of these parts still succeed.
    EXPECT_EQ(view.settings.has_value(), table != "settings");
    EXPECT_EQ(view.rules.has_value(), table != "rules");
    EXPECT_EQ(view.recorded.has_value(), table != "processed_files");
    EXPECT_EQ(view.folders.has_value(), table != "watched_folders");
    // A baseline that cannot be asked about protects the file.
    const bool baseline_unreadable = table == "folder_baseline" || table == "watched_folders";
    // placed.pdf is not in the baseline, so true here comes from the failed lookup alone. Losing
    // watched_folders has the same effect as losing the baseline table.
    EXPECT_EQ(view.in_baseline, baseline_unreadable);
    if (!view.settings) {
      EXPECT_EQ(view.settings.error(), "no such table: settings");
    }
    if (view.recorded) {
      EXPECT_EQ(*view.recorded, "aa");
    }
    // The transaction ended whatever failed inside it.
    EXPECT_TRUE(db::add_rule(testing_support::sample_rule(table)).has_value());
  }
}

}  // namespace
}  // namespace operations
