/*
 * Sends single files through process_file_in_run, against a real store and real folders, and
 * checks which of three ends they meet: organized with a record, skipped without an error, or
 * refused with a message. The fixture stores a few rules; a test adds or replaces some, makes a
 * file, runs it and then compares the disk and logs() with what it expects. The lock check test
 * stands outside the fixture, because it needs a process without root's rights, and reports
 * through an exit status instead of assertions.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "rules/rules.h"
#include "support/as_nobody.h"
#include "support/held_file.h"
#include "support/organize_fixture.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

namespace fs = std::filesystem;
using testing_support::move_rule;
using testing_support::write_file;

// Left alone by one of the checks, without an error.
bool skipped(const RunResult<std::optional<Organized>>& outcome) {
  // Two levels are read here: the outer one is empty after an error, the inner one is empty when
  // nothing was organized. An error and an organized file both give false.
  return outcome.has_value() && !outcome->has_value();
}

// The rules differ by extension, so a test picks its rule by the name of its file. The last
// argument of move_rule ranks them, and the lower number wins: a rule at 1 takes a PDF before
// "Docs" at 10 does.
class PipelineTest : public testing_support::OrganizeTest {
 protected:
  void SetUp() override {
    OrganizeTest::SetUp();
    add_rule(move_rule("Docs", "pdf", "Sorted", 10));
    add_rule(move_rule("Programs", "exe", "Programs", 20));
    // Built as a move rule and then switched to "ignore", so it still carries a destination that
    // must not be used.
    db::Rule keep = move_rule("Keep", "keep", "Kept", 30);
    keep.action = "ignore";
    add_rule(keep);
  }

  // A processed-file row for the path as organizing (or undo, when restored) leaves it.
  void record_processed(const fs::path& path, bool restored) {
    // The file must exist by now, since its fingerprint is dereferenced unchecked. The path goes
    // between single quotes in the SQL, so it may not hold one itself.
    exec_sql("INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES ('" +
             path.string() + "','" + *operations::fingerprint(path) + "'," +
             (restored ? "1" : "0") + ")");
  }

  // Gives the time of the records, so a test can compare a timestamp for equality instead of
  // allowing a margin.
  common::ManualClock clock_;
};

TEST_F(PipelineTest, OnlyEligibleFilesAreTouched) {
  // In terms of the result: a value holding an Organized, a value holding nothing, and no value at
  // all.
  enum class Outcome { kOrganized, kSkipped, kError };
  struct Case {
    std::string label;
    std::string trigger;
    std::string mode;  // of the file's folder; empty: not watched
    // Makes the file in the folder (watched under the id) and answers the path to pass.
    std::function<fs::path(const fs::path& folder, int64_t folder_id)> make;
    // Also decides what must be true of the log: one more record for kOrganized, no change for the
    // other two.
    Outcome outcome;
    std::string error = "";
    // Written to the settings for each row, so a row that turns it off does not affect the next.
    bool lock_check = true;
    bool folder_enabled = true;
  };
  // The name is captured by value, because the returned function runs long after this call has
  // ended. It may contain a folder, as "sub/a.pdf" does, and the content depends on it.
  const auto plain = [](const std::string& name) {
    return [name](const fs::path& folder, int64_t) {
      write_file(folder / name, "content of " + name);
      return folder / name;
    };
  };
  // Other programs holding files open for writing, until the test ends.
  std::vector<std::unique_ptr<testing_support::HeldFile>> writers;
  // The writer is stored in the outer vector, not in a local: a local would be destroyed on
  // return, and the file would no longer be held open when it is processed.
  const auto held = [&](const fs::path& folder, int64_t) {
    writers.push_back(std::make_unique<testing_support::HeldFile>(
        folder / "held.pdf", testing_support::pausing_writer("half")));
    return folder / "held.pdf";
  };
  // An empty file beside its ".part" twin looks like a download in progress. Nothing holds either
  // file open, so the skip has to come from the pair itself, and it is expected even with the lock
  // check off.
  const auto placeholder = [](const fs::path& folder, int64_t) {
    write_file(folder / "a.pdf", "");
    write_file(folder / "a.pdf.part", "half");
    return folder / "a.pdf";
  };
  // Trigger and folder mode work together. An automatic file is organized only from an enabled,
  // silent folder that holds it directly; a scheduled one is skipped in manual mode; a manual one
  // passes even in a paused folder, and an archive one needs no watched folder. The manual rows in
  // silent folders then isolate what holds back a single file, whatever its folder allows.
  const Case cases[] = {
      {"automatic in silent", "automatic", "silent", plain("a.pdf"), Outcome::kOrganized},
      {"written by another program", "manual", "silent", held, Outcome::kSkipped},
      {"written by another program, lock check off", "manual", "silent", held, Outcome::kOrganized,
       "", false},
      {"an unfinished download, lock check off", "manual", "silent", placeholder, Outcome::kSkipped,
       "", false},
      {"scheduled in silent", "scheduled", "silent", plain("a.pdf"), Outcome::kOrganized},
      {"automatic in suggest", "automatic", "suggest", plain("a.pdf"), Outcome::kSkipped},
      {"scheduled in manual", "scheduled", "manual", plain("a.pdf"), Outcome::kSkipped},
      {"automatic in disabled", "automatic", "silent", plain("a.pdf"), Outcome::kSkipped, "", true,
       false},
      {"automatic unwatched", "automatic", "", plain("a.pdf"), Outcome::kSkipped},
      {"automatic in a subfolder", "automatic", "silent", plain("sub/a.pdf"), Outcome::kSkipped},
      {"manual in paused", "manual", "paused", plain("a.pdf"), Outcome::kOrganized},
      {"archive unwatched", "archive", "", plain("a.pdf"), Outcome::kOrganized},
      {"only-new baseline", "manual", "silent",
       [](const fs::path& folder, int64_t id) {
         // The file has to be there before only-new is switched on: that makes it an old one,
         // which even a manual run leaves alone.
         write_file(folder / "a.pdf", "old");
         EXPECT_TRUE(db::set_only_new(id, true).has_value());
         return folder / "a.pdf";
       },
       Outcome::kSkipped},
      {"listed in the ignore file", "manual", "silent",
       [](const fs::path& folder, int64_t) {
         write_file(folder / ".tarnuignore", "a.pdf\n");
         write_file(folder / "a.pdf", "x");
         return folder / "a.pdf";
       },
       Outcome::kSkipped},
      {"placed here and unchanged", "manual", "silent",
       [&](const fs::path& folder, int64_t) {
         write_file(folder / "a.pdf", "x");
         // The row holds the fingerprint of the file as it is now, so the file counts as already
         // dealt with.
         record_processed(folder / "a.pdf", false);
         return folder / "a.pdf";
       },
       Outcome::kSkipped},
      {"restored here and unchanged", "manual", "silent",
       [&](const fs::path& folder, int64_t) {
         write_file(folder / "a.pdf", "x");
         // The same state with the restored mark: a file put back by undo is not organized again
         // at once.
         record_processed(folder / "a.pdf", true);
         return folder / "a.pdf";
       },
       Outcome::kSkipped},
      {"placed here, changed since", "manual", "silent",
       [&](const fs::path& folder, int64_t) {
         write_file(folder / "a.pdf", "x");
         record_processed(folder / "a.pdf", false);
         // Overwriting after the row was stored makes its fingerprint stale ("x" against
         // "edited"), so the file is treated as a new one.
         write_file(folder / "a.pdf", "edited");
         return folder / "a.pdf";
       },
       Outcome::kOrganized},
      {"ignore rule", "manual", "silent", plain("a.keep"), Outcome::kSkipped},
      {"suspicious name", "manual", "silent", plain("invoice.pdf.exe"), Outcome::kSkipped},
      {"no rule", "manual", "silent", plain("a.xyz"), Outcome::kError, "No matching rule"},
      {"symbolic link", "manual", "silent",
       [](const fs::path& folder, int64_t) {
         // The link leads to an existing PDF that the Docs rule would match, so the error is due
         // to the link and not to a dangling target.
         write_file(folder / "sub" / "real.pdf", "x");
         fs::create_symlink(folder / "sub" / "real.pdf", folder / "link.pdf");
         return folder / "link.pdf";
       },
       Outcome::kError, "Cannot read file metadata"},
      {"hidden name", "manual", "silent", plain(".a.pdf"), Outcome::kError,
       "Cannot read file metadata"},
      {"missing, lock check off", "manual", "silent",
       [](const fs::path& folder, int64_t) { return folder / "gone.pdf"; }, Outcome::kError,
       "Cannot read file metadata", false},
      // A named pipe is never opened for writing: that open would wait for a reader
      // while every other file operation waits for this one.
      {"named pipe, lock check on", "manual", "silent",
       [](const fs::path& folder, int64_t) {
         EXPECT_EQ(::mkfifo((folder / "pipe.pdf").c_str(), 0666), 0);
         return folder / "pipe.pdf";
       },
       Outcome::kSkipped},
      {"named pipe, lock check off", "manual", "silent",
       [](const fs::path& folder, int64_t) {
         // With the lock check out of the way the pipe gets as far as the metadata, which refuses
         // it with an error instead of a skip.
         EXPECT_EQ(::mkfifo((folder / "pipe.pdf").c_str(), 0666), 0);
         return folder / "pipe.pdf";
       },
       Outcome::kError, "Cannot read file metadata", false},
  };

  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder per row, numbered from 1, keeps ignore files, baselines and processed rows of one
    // case away from the others, although the store is shared.
    const fs::path folder = files_ / std::to_string(++number);
    fs::create_directories(folder);
    // Id 0 stands in where nothing is watched; the rows without a mode do not use it.
    const int64_t id = c.mode.empty() ? 0 : watch(folder, c.mode);
    if (!c.folder_enabled) {
      exec_sql("UPDATE watched_folders SET enabled=0 WHERE id=" + std::to_string(id));
    }
    set_lock_check(c.lock_check);
    // The file is made last, because a row may need the folder's id and the folder must be watched
    // by then.
    const fs::path path = c.make(folder, id);
    // Reading a named pipe would wait for a writer.
    const bool regular = fs::is_regular_file(fs::symlink_status(path));
    // Read before the run, since an organized file is gone from this path afterwards. A link, a
    // pipe and a missing file are not regular here, as symlink_status does not follow links, and
    // get an empty text.
    const std::string content = regular ? testing_support::read_file(path) : "";
    // Records pile up over the rows, so only the difference from this count says anything.
    const size_t logged_before = logs().size();

    const auto outcome =
        process_file_in_run(path, "run-1", db::RunTrigger::from_text(c.trigger), clock_);

    switch (c.outcome) {
      case Outcome::kOrganized: {
        // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
        // that stopped it.
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
        ASSERT_TRUE(outcome->has_value());
        // Sorted is looked for beside the file, under the row's own folder, also where that folder
        // is not watched.
        const fs::path target = folder / "Sorted" / path.filename();
        EXPECT_EQ((*outcome)->rule.name, "Docs");
        EXPECT_EQ((*outcome)->destination, common::path_text(target));
        EXPECT_EQ(testing_support::read_file(target), content);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(logs().size(), logged_before + 1);
        break;
      }
      case Outcome::kSkipped:
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
        EXPECT_FALSE(outcome->has_value());
        EXPECT_EQ(logs().size(), logged_before);
        // Comparing the content of a pipe would block, so its row checks the result and the log
        // alone.
        if (regular) {
          EXPECT_EQ(testing_support::read_file(path), content);
        }
        break;
      case Outcome::kError:
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().text, c.error);
        EXPECT_EQ(logs().size(), logged_before);
        break;
    }
  }
}

TEST_F(PipelineTest, OrganizedFileLeavesACompleteRecord) {
  // The upper-case extension is deliberate input: the rule for "pdf" must match it, the name must
  // keep its case, and the recorded extension must be lower case.
  const fs::path source = files_ / "Report.PDF";
  write_file(source, "quarterly figures");
  // Taken before the run, because the source no longer exists after it.
  const std::string expected_fingerprint = *operations::fingerprint(source);

  const auto outcome = process_file_in_run(source, "run-7", "manual", clock_);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  ASSERT_TRUE(outcome->has_value());
  const fs::path target = files_ / "Sorted" / "Report.PDF";
  const auto all = logs();
  ASSERT_EQ(all.size(), 1u);
  const db::ActionLog& log = all[0];
  EXPECT_EQ(log.source_path, source.string());
  EXPECT_EQ(log.destination_path, target.string());
  EXPECT_EQ(log.action.text(), "move");
  EXPECT_EQ(log.file_name, "Report.PDF");
  // The type recorded is the name of the rule that matched, not something read from the file.
  EXPECT_EQ(log.file_type, "Docs");
  EXPECT_FALSE(log.undone);
  EXPECT_EQ(log.run_id, "run-7");
  EXPECT_EQ(log.trigger.text(), "manual");
  EXPECT_EQ(log.file_extension, "pdf");
  // "quarterly figures" is 9 + 1 + 7 = 17 bytes.
  EXPECT_EQ(log.file_size, 17u);
  EXPECT_EQ(log.fingerprint, expected_fingerprint);
  EXPECT_EQ(log.timestamp, clock_.utc_now());
  // The moved file is known at its new place, so a watcher of that folder leaves it.
  EXPECT_EQ(operations::processed(target, false), true);
  // At its new place the file still ends in PDF and would match Docs again; the row written for
  // the target is what stops a second move.
  EXPECT_TRUE(skipped(process_file_in_run(target, "run-8", "manual", clock_)));
}

TEST_F(PipelineTest, TheDateOfTheDestinationIsTheRecordsTime) {
  add_rule(move_rule("Scans", "scan", "Scans/{year}-{month}-{day}", 5));
  // One hour before midnight UTC: a date taken in a zone east of UTC would be 5 July, and one
  // taken from the system clock or the file's own time would not be in this folder either. Month
  // and day are padded, so 7 and 4 become "07" and "04".
  clock_.set_utc(std::chrono::sys_days{std::chrono::year{2031} / 7 / 4} + std::chrono::hours{23});
  const fs::path source = files_ / "page.scan";
  write_file(source, "page");

  const auto outcome = process_file_in_run(source, "run-1", "manual", clock_);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_TRUE(fs::exists(files_ / "Scans/2031-07-04/page.scan"));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].timestamp, clock_.utc_now());
}

TEST_F(PipelineTest, DeleteRuleTrashesWithoutDestination) {
  // The destination stays empty, which must not count as an error for a delete rule.
  db::Rule old = move_rule("Old", "old", "", 5);
  old.action = "delete";
  add_rule(old);
  const fs::path source = files_ / "stale.old";
  write_file(source, "x");

  const auto outcome = process_file_in_run(source, "run-1", "manual", clock_);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  ASSERT_TRUE(outcome->has_value());
  // No destination is reported, neither here nor in the record, though the file does still exist
  // in the trash.
  EXPECT_EQ((*outcome)->destination, std::nullopt);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(trashed_names(), std::vector<std::string>{"stale.old"});
  const auto all = logs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].action.text(), "delete");
  EXPECT_EQ(all[0].destination_path, std::nullopt);
}

// Both files carry the same run id, so a list of rules kept for the length of a run would send the
// second file to the old place and fail here.
TEST_F(PipelineTest, ARuleChangedBetweenTwoFilesOfARunCountsForTheSecond) {
  struct Case {
    std::string label;
    std::function<void(int64_t docs_id)> change;
    std::string second_lands_in;  // below the files folder
  };
  const Case cases[] = {
      {"edited",
       [](int64_t docs_id) {
         db::Rule docs = move_rule("Docs", "pdf", "Papers", 10);
         // The new rule gets the stored one's id, so that the update replaces Docs instead of
         // addressing another rule.
         docs.id = docs_id;
         // Inside a lambda ASSERT returns from the lambda only; the loop goes on and fails again
         // at the place of the second file.
         ASSERT_TRUE(db::update_rule(docs));
       },
       "Papers"},
      {"added before it", [&](int64_t) { add_rule(move_rule("First", "pdf", "First", 1)); },
       "First"},
      {"deleted",
       [&](int64_t docs_id) {
         // Ranked at 50, Fallback would lose to Docs at 10; it gets the file only because Docs is
         // deleted next.
         add_rule(move_rule("Fallback", "pdf", "Fallback", 50));
         ASSERT_TRUE(db::delete_rule(docs_id));
       },
       "Fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the fixture's rules and those of the row before, so Docs is the only one when the
    // first file is processed.
    exec_sql("DELETE FROM rules");
    const int64_t docs_id = add_rule(move_rule("Docs", "pdf", "Sorted", 10));
    // The label keeps the rows' files apart, since they share one folder and one Sorted.
    const fs::path first = files_ / (c.label + "-1.pdf");
    const fs::path second = files_ / (c.label + "-2.pdf");
    write_file(first, c.label + " one");
    write_file(second, c.label + " two");

    ASSERT_TRUE(process_file_in_run(first, "run-1", "manual", clock_).has_value());
    c.change(docs_id);
    ASSERT_TRUE(process_file_in_run(second, "run-1", "manual", clock_).has_value());

    EXPECT_TRUE(fs::exists(files_ / "Sorted" / first.filename()));
    EXPECT_TRUE(fs::exists(files_ / c.second_lands_in / second.filename()));
  }
}

// Rules stored before their texts were checked, or by another program: the system would
// end a path or a name at its NUL, so the file would land under another name than its
// record says.
TEST_F(PipelineTest, AStoredRuleWhosePathOrNameHoldsANulMovesNothing) {
  using namespace std::string_literals;
  struct Case {
    std::string label;
    std::function<void(db::Rule&)> edit;
    std::string error;
  };
  // The s suffix keeps the NUL: "a\0b"s has three characters, while the same literal without it
  // would turn into a string that ends after "a".
  const Case cases[] = {
      {"destination", [](db::Rule& r) { r.destination = "a\0b"s; }, "validation.destination"},
      {"rename template",
       [](db::Rule& r) {
         r.action = "rename";
         r.options.rename_template = "{stem}\0.{extension}"s;
       },
       "validation.template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec_sql("DELETE FROM rules");
    db::Rule rule = move_rule("Cut", "zq", "unused", 1);
    c.edit(rule);
    // The rule is stored with its NUL, so the refusal has to come when the file is processed.
    add_rule(rule);
    const fs::path source = files_ / "t.zq";
    write_file(source, "t");

    const auto outcome = process_file_in_run(source, "run-1", "manual", clock_);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, c.error);
    EXPECT_EQ(testing_support::read_file(source), "t");
    // Where the two cut texts would lead: the destination would end at "a", and the template at
    // "{stem}", which for "t.zq" is "t". Neither may appear.
    EXPECT_FALSE(fs::exists(files_ / "a"));
    EXPECT_FALSE(fs::exists(files_ / "t"));
    EXPECT_TRUE(logs().empty());
  }
}

TEST_F(PipelineTest, FileWhoseRecordCannotBeWrittenIsLeftInPlace) {
  // The trigger makes each insert into action_logs fail, and its text has to come back at the end
  // of the error message.
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON action_logs BEGIN SELECT RAISE(ABORT, 'disk on "
      "strike'); END");
  const fs::path source = files_ / "a.pdf";
  write_file(source, "x");

  const auto outcome = process_file_in_run(source, "run-1", "manual", clock_);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "History could not be saved: disk on strike");
  // The error concerns the whole run, not just this file: the flag tells the caller to stop.
  EXPECT_TRUE(outcome.error().stops_run);
  // Only the final state counts here: the file is under its old name with its content, and nothing
  // is left at the target.
  EXPECT_EQ(testing_support::read_file(source), "x");
  EXPECT_FALSE(fs::exists(files_ / "Sorted" / "a.pdf"));
}

// Root may write any file: the user's view of a read-only file needs a child process
// that has given up root, with a store of its own.
TEST(PipelineLockCheck, FileTheUserCannotWriteIsSkippedWhileTheCheckIsOn) {
  testing_support::TempDir dir;
  // Done before the child starts, because the child creates its store and its files in this folder
  // without root's rights.
  ASSERT_TRUE(testing_support::give_to_ordinary_user(dir.path().c_str()));
  const common::ManualClock clock;
  // Results travel as exit codes, since an assertion failing in the child would not be counted in
  // the parent. The codes are spelled out in the message at the end.
  const int status = testing_support::exit_status_as_nobody([&]() -> int {
    if (!db::init_db(dir.path())) return 10;
    if (!db::add_rule(move_rule("Docs", "pdf", "Sorted"))) return 11;
    // Mode 0444 takes write permission from the owner too, but only for the file. Its folder stays
    // writable, which is why "off.pdf" can still be moved once the check is off.
    const auto read_only = [&](const std::string& name) {
      write_file(dir / name, "x");
      ::chmod((dir / name).c_str(), 0444);
      return dir / name;
    };

    if (!skipped(process_file_in_run(read_only("on.pdf"), "r", "manual", clock))) return 1;
    auto settings = db::get_settings();
    if (!settings) return 12;
    // The settings are read, changed in one field and written back whole, so the others keep their
    // values.
    settings->lock_check_enabled = false;
    if (!db::update_settings(*settings)) return 12;
    const auto off = process_file_in_run(read_only("off.pdf"), "r", "manual", clock);
    // Tells apart an error, a skip and a file that did not arrive; all three end as code 2.
    if (!off || !*off || !fs::exists(dir / "Sorted" / "off.pdf")) return 2;
    // Settings that cannot be read keep the check on.
    {
      // The inner block releases the store before the next file is processed, which needs the
      // store itself.
      db::StoreLock store;
      if (sqlite3_exec(store.connection(), "DROP TABLE settings", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        return 13;
      }
    }
    if (!skipped(process_file_in_run(read_only("unknown.pdf"), "r", "manual", clock))) return 3;
    // The skipped files must also still be on disk, not merely be reported as skipped.
    return fs::exists(dir / "on.pdf") && fs::exists(dir / "unknown.pdf") ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1: skipped with the check on failed, 2: not organized with the check "
                          "off, 3: not skipped with unreadable settings, 4: a skipped file moved, "
                          "10-13: set-up, 99: cannot drop root";
}

}  // namespace
}  // namespace rules
