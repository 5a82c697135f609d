/*
 * Checks how the store opens, upgrades and guards its SQLite file. Fixture tests begin with a
 * store already open; the plain ones call reset_for_tests first, because a process holds one open
 * store and a second init_db fails. The file is reached through store calls, through the
 * connection of a StoreLock, or through a raw sqlite3 handle while the store is closed. A lock or
 * read transaction has to end before its thread makes a store call that is not given it. The
 * KeptRows tests then check when rows kept from an earlier read may be served again.
 */
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace db {
namespace {

using testing_support::StoreTest;
using testing_support::TempDir;

// The schema version the open store's file holds.
int64_t stored_schema_version() {
  // Holds the connection until the function returns, so the statement is finalized while the lock
  // is still held and the caller may use the store again afterwards.
  StoreLock store;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(store.connection(), "PRAGMA user_version", -1, &statement, nullptr);
  // If the prepare failed, the statement is still null, sqlite3_step reports misuse, and the
  // result is -1, which no valid schema version here equals.
  const int64_t version =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return version;
}

class Schema : public StoreTest {
 protected:
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> names;
    db::StoreLock store;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(store.connection(), ("PRAGMA table_info(" + table + ")").c_str(), -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Column 1 of table_info is the name; column 0 is its position. The text belongs to SQLite
      // only until the next step, so it is copied into a string here.
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return names;
  }
};

// The lists are compared in order, so a column that is added, dropped or moved in the schema has
// to be changed here too.
TEST_F(Schema, NewFileHasEveryTableColumnIndexAndTheSettingsRow) {
  EXPECT_TRUE(std::filesystem::exists(data_dir_.path() / "tarnu.db"));
  using V = std::vector<std::string>;
  EXPECT_EQ(columns("watched_folders"), (V{"id", "path", "enabled", "mode", "only_new"}));
  EXPECT_EQ(columns("rules"), (V{"id", "name", "priority", "enabled", "extensions", "pattern",
                                 "destination", "action", "folder_id", "notification_message",
                                 "normalize_extensions", "extension_mappings", "options"}));
  EXPECT_EQ(columns("action_logs"),
            (V{"id", "timestamp", "source_path", "destination_path", "action", "file_name",
               "file_type", "undone", "run_id", "trigger", "file_extension", "file_size",
               "fingerprint", "flight_batch", "flight_file_device", "flight_file_inode",
               "flight_file_born_ns", "flight_file_changed_ns"}));
  EXPECT_EQ(columns("settings"),
            (V{"id", "language", "theme", "telemetry_enabled", "first_run", "autostart",
               "grace_period_seconds", "lock_check_enabled", "auto_update_enabled",
               "schedule_enabled", "schedule_times_per_day", "schedule_time_1", "schedule_time_2",
               "schedule_time_3", "schedule_time_4"}));
  EXPECT_EQ(columns("folder_baseline"), (V{"folder_id", "path"}));
  EXPECT_EQ(columns("processed_files"), (V{"path", "fingerprint", "restored"}));
  EXPECT_EQ(columns("flight_batches"),
            (V{"batch", "pid", "process_started", "process_boot", "first_log_id"}));
  // table_info does not show indexes, so the index is looked up by name in sqlite_master.
  EXPECT_EQ(query_column("SELECT name FROM sqlite_master WHERE type='index' AND name='logs_run'"),
            V{"logs_run"});

  auto settings = get_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Only the id is set: the row that a new file gets must agree with the default member values of
  // AppSettings in everything else. Changing a default on one side alone breaks this.
  AppSettings expected;
  expected.id = 1;
  EXPECT_EQ(*settings, expected);
  EXPECT_TRUE(get_rules()->empty());
  EXPECT_TRUE(get_watched_folders()->empty());
}

// The failed second open must leave the first connection usable, which the settings read at the
// end shows.
TEST_F(Schema, SecondOpenInOneProcessFailsAndChangesNothing) {
  auto again = init_db(data_dir_.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Execute returned results - did you mean to call query?");
  EXPECT_TRUE(get_settings().has_value());
}

TEST_F(Schema, RestartAddsNothingAndKeepsTheSettingsRow) {
  ASSERT_TRUE(add_rule(testing_support::sample_rule()).has_value());
  // Written by plain SQL, past the store's own calls. The negative period must come back as -5
  // after the restart, so neither opening nor reading may clamp it or put a default in its place.
  exec_sql("UPDATE settings SET language='de', grace_period_seconds=-5");
  // Closes the store first; without this the next init_db would fail as a second open in one
  // process.
  reset_for_tests();
  ASSERT_TRUE(init_db(data_dir_.path()).has_value());
  // Opening must not insert a settings row when one exists. A second row would not show in
  // get_settings, which gives a single value.
  EXPECT_EQ(query_column("SELECT COUNT(*) FROM settings"), std::vector<std::string>{"1"});
  EXPECT_EQ(get_settings()->language, "de");
  EXPECT_EQ(get_settings()->grace_period_seconds, -5);
  EXPECT_EQ(get_rules()->size(), 1u);
}

TEST(StoreOpen, FailsCleanlyOnAMissingDirectoryOrAForeignFile) {
  // There is no fixture here, so a store left open by an earlier test in the process has to be
  // closed before init_db can be tried.
  reset_for_tests();
  TempDir dir;
  EXPECT_FALSE(init_db(dir / "missing").has_value());
  EXPECT_FALSE(is_open());
  // 4096 bytes of 'x' lack the header that a SQLite file starts with, so SQLite itself rejects the
  // file and its message is passed on unchanged.
  testing_support::write_file(dir / "tarnu.db", std::string(4096, 'x'));
  auto opened = init_db(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "file is not a database");
  // A failed open must not leave a half-open store behind, or later calls would take it for a
  // usable one.
  EXPECT_FALSE(is_open());
}

// A later version's schema may mean what this version cannot know: its file is refused
// before anything is written to it, and stays byte for byte as it was.
TEST(StoreOpen, AStoreOfANewerVersionIsRefusedAndLeftAsItIs) {
  reset_for_tests();
  TempDir dir;
  ASSERT_TRUE(init_db(dir.path()).has_value());
  // A new file is stamped with the current version, which is what a later open compares.
  EXPECT_EQ(stored_schema_version(), kSchemaVersion);
  reset_for_tests();
  {
    // A raw handle goes around init_db, so the file can be given a version that the store would
    // not write itself. The store was reset just before, leaving this as the only connection.
    sqlite3* newer = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "tarnu.db").c_str(), &newer), SQLITE_OK);
    // Version 3 is one above the 2 that the expected message names, the smallest step that must be
    // refused. The extra table stands for a schema change.
    ASSERT_EQ(sqlite3_exec(newer, "PRAGMA user_version = 3; CREATE TABLE later (x)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(newer);
  }
  // Read after the raw handle is closed, so the bytes include all that it wrote and nothing
  // changes them later but the init_db under test.
  const std::string before = testing_support::read_file(dir / "tarnu.db");

  const auto opened = init_db(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (dir / "tarnu.db").string() +
                                " was written by a newer version of Tarnu (schema version 3; "
                                "this version knows up to 2), and is left as it is");
  EXPECT_FALSE(is_open());
  EXPECT_EQ(testing_support::read_file(dir / "tarnu.db"), before);
}

// The statement runs in a child process, so its exit with code 101 does not end the test run. The
// text is matched against what the child writes to stderr.
TEST(StoreOpen, UseBeforeOpeningIsFatal) {
  reset_for_tests();
  EXPECT_EXIT((void)get_settings(), testing::ExitedWithCode(101), "Database not initialized");
}

// A store call on a thread that holds the connection already would wait for itself for
// ever; it ends the program instead, with the reason. Another thread still just waits.
class StoreLocking : public StoreTest {
 protected:
  // The child of a death test runs the test anew, with a store of its own, rather than a
  // fork of this process's connection.
  void SetUp() override {
    // Set before the store opens and in force for this test only, since GoogleTest restores its
    // flags after each test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StoreTest::SetUp();
  }
};

TEST_F(StoreLocking, ACallOnTheHoldingThreadEndsTheProgramWithItsReason) {
  // get_rules is given the transaction and passes; get_settings is not, so it would need the
  // connection that this thread already holds, and that call ends the child.
  EXPECT_EXIT(
      {
        const ReadTransaction reads;
        (void)get_rules(reads);
        (void)get_settings();
      },
      testing::ExitedWithCode(101),
      "fatal error: store called on a thread that holds a read transaction; pass the "
      "transaction");

  // The visitor runs only if there is a record to visit. Without this row the child would finish
  // normally and the exit code would not match.
  ASSERT_TRUE(log_action(testing_support::sample_log("/src/a.pdf", "/dst/a.pdf")).has_value());
  EXPECT_EXIT((void)visit_recent_logs(-1, [](ActionLog&&) { (void)get_settings(); }),
              testing::ExitedWithCode(101),
              "fatal error: store called inside a store operation on the same thread; a "
              "visitor must not use the store");
}

TEST_F(StoreLocking, AnotherThreadWaitsForTheReadTransactionToEnd) {
  // An optional lets the test end the transaction at a chosen moment with reset, instead of at the
  // end of the scope.
  std::optional<ReadTransaction> reads(std::in_place);
  ASSERT_TRUE(get_settings(*reads).has_value());
  // The async policy forces a real second thread. A deferred task would run only inside get and
  // wait_for would not report a timeout.
  auto other = std::async(std::launch::async, [] { return get_settings().has_value(); });
  // This has to stay an EXPECT: an ASSERT would return with the transaction still held, and the
  // future's destructor, which runs first, would wait for a thread that cannot go on.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  reads.reset();
  EXPECT_TRUE(other.get());
}

// A file as the first versions wrote it: tables with only their original columns.
TEST(Migration, EarlierSchemaGainsEveryColumnAndKeepsEveryRow) {
  reset_for_tests();
  TempDir dir;
  {
    // The file is built by a raw handle and closed before init_db, so the store meets it as an
    // existing file whose user_version is still SQLite's default of 0.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "tarnu.db").c_str(), &old), SQLITE_OK);
    const char* legacy =
        "CREATE TABLE watched_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
        "UNIQUE, enabled INTEGER NOT NULL DEFAULT 1, mode TEXT NOT NULL DEFAULT 'silent');"
        "CREATE TABLE rules (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, priority "
        "INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, extensions TEXT NOT NULL, "
        "pattern TEXT, destination TEXT NOT NULL, action TEXT NOT NULL DEFAULT 'move', folder_id "
        "INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE action_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
        "source_path TEXT NOT NULL, destination_path TEXT, action TEXT NOT NULL, file_name TEXT "
        "NOT "
        "NULL, file_type TEXT NOT NULL, undone INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, language TEXT NOT NULL "
        "DEFAULT 'en', theme TEXT NOT NULL DEFAULT 'system', telemetry_enabled INTEGER NOT NULL "
        "DEFAULT 0, first_run INTEGER NOT NULL DEFAULT 1);"
        "INSERT INTO watched_folders (path, mode) VALUES ('/home/u/Downloads', 'manual');"
        "INSERT INTO rules (name, priority, extensions, destination) VALUES "
        "('Pics', 1, ' .JPG, png ,jpg,, ', 'Pictures');"
        "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
        "file_type) VALUES ('2024-05-01T10:00:00+00:00', '/d/a.pdf', '/d/Docs/a.pdf', 'move', "
        "'a.pdf', 'Docs');"
        "INSERT INTO settings (language, theme, telemetry_enabled, first_run) VALUES ('pl', "
        "'dark', 1, 0);";
    ASSERT_EQ(sqlite3_exec(old, legacy, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(old);
  }
  auto opened = init_db(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();

  auto folders = get_watched_folders();
  ASSERT_TRUE(folders.has_value());
  // The enabled flag comes from the old column's default of 1, and only_new, which the old table
  // lacks, must read as false.
  EXPECT_EQ(*folders,
            (std::vector<WatchedFolder>{{1, "/home/u/Downloads", true, "manual", false}}));

  auto rules = get_rules();
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  // ' .JPG, png ,jpg,, ' comes back as jpg and png: blanks and the leading dot go, case is folded,
  // the second jpg is dropped, and so are the empty parts.
  EXPECT_EQ(rules->at(0).extensions, (std::vector<std::string>{"jpg", "png"}));
  EXPECT_EQ(rules->at(0).extension_mappings, "jpeg:jpg");
  EXPECT_FALSE(rules->at(0).normalize_extensions);
  EXPECT_FALSE(rules->at(0).notification_message.has_value());
  EXPECT_EQ(rules->at(0).options, RuleOptions{});

  auto logs = get_recent_logs(-1);
  ASSERT_TRUE(logs.has_value()) << logs.error();
  ASSERT_EQ(logs->size(), 1u);
  // A row from before the trigger column existed is marked "legacy". The other added columns read
  // as empty, zero or absent, so old records stay readable.
  EXPECT_EQ(logs->at(0).trigger.text(), "legacy");
  EXPECT_EQ(logs->at(0).file_extension, "");
  EXPECT_EQ(logs->at(0).file_size, 0u);
  EXPECT_FALSE(logs->at(0).run_id.has_value());
  EXPECT_FALSE(logs->at(0).fingerprint.has_value());

  auto settings = get_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Only the values in the old row are set. The columns added by the upgrade must therefore be
  // filled with the same defaults that AppSettings has.
  AppSettings expected;
  expected.id = 1;
  expected.language = "pl";
  expected.theme = "dark";
  expected.telemetry_enabled = true;
  expected.first_run = false;
  EXPECT_EQ(*settings, expected);

  {
    // Counts the rows directly, as get_settings would hide a second one. The block keeps the lock
    // short.
    StoreLock store;
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(store.connection(), "SELECT COUNT(*) FROM settings", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 1);
    sqlite3_finalize(count);
  }
}

// The rules, folders and settings read for one file, as a run reads them.
struct KeptReads {
  // A shared handle to the list, so that two reads can be compared by address and not only by
  // content.
  SharedRules rules;
  std::vector<WatchedFolder> folders;
  AppSettings settings;
};

// One transaction covers the three reads, so they show the same state of the store, and each call
// is given it because this thread holds the connection. It ends on return, leaving the caller free
// to write.
KeptReads read_kept() {
  const ReadTransaction reads;
  return {*get_rules(reads), *get_watched_folders(reads), *get_settings(reads)};
}

// A write of a record and its processed-file rows, as every organized file makes.
void write_record() {
  // A failed ASSERT returns from this function only; the calling test runs on with its failure
  // recorded.
  ASSERT_TRUE(
      log_action(testing_support::sample_log("/in/a.pdf", "/out/a.pdf", std::string(64, 'a')))
          .has_value());
}

class KeptRows : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The cases below count on exactly this start: one rule named "A" and one folder in "manual"
    // mode.
    ASSERT_TRUE(add_rule(testing_support::sample_rule("A")).has_value());
    ASSERT_TRUE(add_watched_folder("/in", "manual").has_value());
  }
};

// A run writes a record for every file: the rows read for the first file serve the next
// ones, as long as nothing else was written.
TEST_F(KeptRows, ReadsOutlastTheWritesOfRecords) {
  const KeptReads before = read_kept();
  write_record();
  write_record();
  const KeptReads after = read_kept();
  EXPECT_EQ(after.rules.get(), before.rules.get());  // the very list, not read again
  EXPECT_EQ(after.folders, before.folders);
  EXPECT_EQ(after.settings, before.settings);
}

// Whatever writes the kept rows between two files of a run, with records written
// around it, counts for the second file: statements, truncating deletes, REPLACE, a
// trigger of the store file on the record's own table, and tables made anew.
TEST_F(KeptRows, EveryWriteOfTheirRowsCountsFromTheNextRead) {
  struct Case {
    const char* name;
    std::string sql;
    std::function<void(const KeptReads&)> check;
  };
  // The cases differ in how SQLite reports them. Its update hook is not called for a DELETE
  // without WHERE that empties the table at once, nor for rows that REPLACE removes, so a cache
  // that trusted the hook alone would keep stale rows.
  const std::vector<Case> cases = {
      {"a rule updated", "UPDATE rules SET name='B'",
       [](const KeptReads& read) { EXPECT_EQ(read.rules->at(0).name, "B"); }},
      {"a rule replaced",
       "INSERT OR REPLACE INTO rules (id, name, extensions, destination) "
       "SELECT id, 'C', 'pdf', 'x' FROM rules",
       [](const KeptReads& read) { EXPECT_EQ(read.rules->at(0).name, "C"); }},
      {"every rule deleted", "DELETE FROM rules",
       [](const KeptReads& read) { EXPECT_TRUE(read.rules->empty()); }},
      {"a folder's mode", "UPDATE watched_folders SET mode='paused'",
       [](const KeptReads& read) { EXPECT_TRUE(read.folders.at(0).mode.is_paused()); }},
      {"every folder deleted", "DELETE FROM watched_folders",
       [](const KeptReads& read) { EXPECT_TRUE(read.folders.empty()); }},
      {"the settings", "UPDATE settings SET language='de'",
       [](const KeptReads& read) { EXPECT_EQ(read.settings.language, "de"); }},
      {"the rules table made anew",
       "ALTER TABLE rules RENAME TO old_rules; CREATE TABLE rules AS SELECT * FROM old_rules; "
       "UPDATE rules SET name='N'",
       [](const KeptReads& read) { EXPECT_EQ(read.rules->at(0).name, "N"); }},
  };
  // The last case leaves a table of its own making behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)read_kept();
    // The read above gives the store rows to keep. Record writes on both sides of the change make
    // sure that the allowance for records does not also cover the change between them.
    write_record();
    exec_sql(c.sql);
    write_record();
    c.check(read_kept());
    // Back to one rule "A" and one folder "manual", the language "en".
    exec_sql(
        "DROP TABLE IF EXISTS old_rules; DELETE FROM rules; DELETE FROM watched_folders; "
        "UPDATE settings SET language='en'");
    // After the last case this runs on a table made by CREATE TABLE AS, which carries over no
    // primary key or defaults, so new cases belong before that one.
    ASSERT_TRUE(add_rule(testing_support::sample_rule("A")).has_value());
    ASSERT_TRUE(add_watched_folder("/in", "manual").has_value());
  }
}

// A trigger that the store file holds when it is opened, set off by a record's write.
TEST_F(KeptRows, RowsWrittenByATriggerOfTheStoreCount) {
  exec_sql(
      "CREATE TRIGGER rename_rules AFTER INSERT ON action_logs "
      "BEGIN UPDATE rules SET name='By trigger'; END");
  // The trigger has to be in the file when the store opens, so the store is closed and opened
  // again after it is created.
  reset_for_tests();
  ASSERT_TRUE(init_db(data_dir_.path()).has_value());
  // Makes the store keep the rule as "A". The record written next touches only action_logs in its
  // own statement, yet the trigger renames the rule, and the following read must notice.
  EXPECT_EQ(read_kept().rules->at(0).name, "A");
  write_record();
  EXPECT_EQ(read_kept().rules->at(0).name, "By trigger");
}

}  // namespace
}  // namespace db
