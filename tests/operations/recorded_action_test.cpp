#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/eventually.h"
#include "support/organize_fixture.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class RecordedActionTest : public testing_support::OrganizeTest {
 protected:
  void SetUp() override {
    OrganizeTest::SetUp();
    rule_ = testing_support::move_rule("Docs", "pdf", "out");
    write_file(source_, "the only copy");
    record_.source_path = source_.string();
    record_.destination_path = target_.string();
    record_.action = "move";
    record_.file_name = "a.pdf";
    record_.file_type = "Docs";
    record_.trigger = "manual";
    record_.fingerprint = *fingerprint(source_);
  }

  // The processed-file rows as "path fingerprint restored" lines, by path.
  std::vector<std::string> processed_rows() {
    return query_column(
        "SELECT path || ' ' || fingerprint || ' ' || restored FROM processed_files ORDER BY path");
  }
  // The records marked in flight, wherever their marks are kept.
  std::vector<int64_t> in_flight() {
    const auto marks = db::get_actions_in_flight().value();
    std::vector<int64_t> ids;
    for (const auto& mark : marks) ids.push_back(mark.log_id);
    return ids;
  }
  // The source as the fingerprint looks at it.
  common::FileLook look(const fs::path& path) { return *common::look_at(path); }
  common::FileLook look() { return look(source_); }

  db::Rule rule_;
  const fs::path source_ = files_ / "in" / "a.pdf";
  const fs::path target_ = files_ / "out" / "a.pdf";
  db::ActionLog record_;
};

TEST_F(RecordedActionTest, AFailedActionTakesItsRecordBackWhole) {
  // Rows the record replaces and removes: undo's row at the source, a stale one at the
  // target.
  exec_sql("INSERT INTO processed_files VALUES ('" + source_.string() + "', 'before', 1)");
  exec_sql("INSERT INTO processed_files VALUES ('" + target_.string() + "', 'stale', 0)");
  const auto rows_before = processed_rows();
  write_file(target_, "someone else's");

  const auto done = execute_recorded(source_, rule_, target_, record_, look());

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (rules::RunError{"File exists (os error 17)", false}));
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(processed_rows(), rows_before);
  EXPECT_EQ(read_file(source_), "the only copy");
  EXPECT_EQ(read_file(target_), "someone else's");
}

// Two processes on one store looked at the same file; the one that takes the moves lock
// second finds it gone or replaced, and writes no record ahead, which a kill before its
// withdrawal would leave standing beside the first one's.
TEST_F(RecordedActionTest, AFileTakenByAnotherProcessMeanwhileGetsNoRecordAhead) {
  struct Case {
    std::string label;
    bool replaced;  // a new file came to the source after the other process moved it
    std::string error;
  };
  const Case cases[] = {
      {"moved away", false, "No such file or directory (os error 2)"},
      {"moved away and replaced", true,
       "Another file took the place of " + source_.string() + " before it was moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(files_ / "out");
    write_file(source_, "the only copy");
    exec_sql("DELETE FROM action_logs; DELETE FROM sqlite_sequence");
    const common::FileLook seen = look();
    // The other process, first under the moves lock.
    ASSERT_TRUE(execute_recorded(source_, rule_, target_, record_, look()).has_value());
    if (c.replaced) write_file(source_, "the user's new file");

    const fs::path clash = files_ / "out" / "a (1).pdf";
    db::ActionLog late = record_;
    late.destination_path = clash.string();
    const auto done = execute_recorded(source_, rule_, clash, late, seen);

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), (rules::RunError{c.error, false}));
    // Ids are never given twice: one id given means no record was written ahead.
    EXPECT_EQ(query_column("SELECT seq FROM sqlite_sequence WHERE name='action_logs'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(logs().size(), 1u);
    EXPECT_FALSE(fs::exists(clash));
    EXPECT_EQ(read_file(target_), "the only copy");
    if (c.replaced) {
      EXPECT_EQ(read_file(source_), "the user's new file");
    }
  }
}

// A moves lock that cannot be taken moves nothing and stops the run, as a record that
// cannot be written does. Its file is made one on which flock fails.
TEST_F(RecordedActionTest, AMovesLockThatCannotBeTakenMovesNothing) {
  const int moves_lock = db::StoreLock().store().moves_lock();
  ASSERT_GE(moves_lock, 0);
  const int unlockable = ::open(data_dir_.path().c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(unlockable, 0);
  ASSERT_EQ(::dup3(unlockable, moves_lock, O_CLOEXEC), moves_lock);
  ::close(unlockable);

  const auto done = execute_recorded(source_, rule_, target_, record_, look());

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            (rules::RunError{
                "The moves lock (tarnu.db-moves) could not be taken: Bad file descriptor (os "
                "error 9)",
                true}));
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(read_file(source_), "the only copy");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(RecordedActionTest, AFinishedActionsMarkGoesWithTheNextWriteOrTheEnd) {
  ASSERT_TRUE(execute_recorded(source_, rule_, target_, record_, look()).has_value());
  EXPECT_EQ(read_file(target_), "the only copy");
  ASSERT_EQ(logs().size(), 1u);

  // Any write takes it along, a settings change as well as the next action.
  auto settings = db::get_settings();
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(db::update_settings(*settings).has_value());
  EXPECT_TRUE(in_flight().empty());

  const fs::path second = files_ / "in" / "b.pdf";
  write_file(second, "second");
  db::ActionLog next = record_;
  next.source_path = second.string();
  next.destination_path = (files_ / "out" / "b.pdf").string();
  next.fingerprint = *fingerprint(second);
  ASSERT_TRUE(
      execute_recorded(second, rule_, files_ / "out" / "b.pdf", next, look(second)).has_value());
  ASSERT_EQ(logs().size(), 2u);
  ASSERT_TRUE(db::forget_ended_actions().has_value());
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(logs().size(), 2u);
}

// With no other write to take it, the mark of a finished action goes by a write of its
// own soon after: a kill later leaves nothing that the next start could take for an
// action that never happened, whatever the user does with the file meanwhile.
TEST_F(RecordedActionTest, AFinishedActionsMarkGoesSoonWithoutAnotherWrite) {
  ASSERT_TRUE(execute_recorded(source_, rule_, target_, record_, look()).has_value());
  EXPECT_TRUE(testing_support::eventually([&] { return in_flight().empty(); }));
  EXPECT_EQ(logs().size(), 1u);
}

// Written while it is moved: the record holds what was actually moved, so undo finds it.
TEST_F(RecordedActionTest, AFileWrittenBeforeItsLinkIsRecordedAsMoved) {
  const common::FileLook fingerprinted = look();
  {
    std::ofstream more(source_, std::ios::app);
    more << " and a last line";
  }
  ASSERT_TRUE(execute_recorded(source_, rule_, target_, record_, fingerprinted).has_value());

  const auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fingerprint, fingerprint(target_).value());
  EXPECT_EQ(processed(target_, false), true);
  EXPECT_EQ(undo_one(*records[0].id), true);
  EXPECT_EQ(read_file(source_), "the only copy and a last line");
}

// A process killed after writing the record: which file the two places hold decides,
// never their content alone.
TEST_F(RecordedActionTest, AStartSettlesWhatAKilledProcessLeftInFlight) {
  // What a copy across file systems leaves once it has its final name: the same bytes
  // and modification time in another file.
  const auto copy_keeping_time = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    struct stat st;
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  };
  enum class Outcome {
    kWithdrawn,  // no record; the file at its source, the target as it was
    kFinished,   // the record stays; the file at the target only
    kBothKept,   // the record stays; the source holds the user's new file, both intact
    kUndone,     // the record stays undone; the file back at its source
  };
  struct Case {
    std::string label;
    std::function<void()> arrange;  // the target folder exists
    Outcome outcome;
    bool trash = false;  // a "delete" record, without a destination
  };
  const fs::path trash = files_ / "trash" / "a.pdf";
  // A copy left by the killed process, which had this process's id (as after a restart).
  const fs::path unfinished_copy =
      files_ / "out" / fmt::format(".tarnu-copy-{}-0.part", ::getpid());
  const Case cases[] = {
      {"killed before the action", [] {}, Outcome::kWithdrawn},
      {"killed during a copy", [&] { write_file(unfinished_copy, "the o"); }, Outcome::kWithdrawn},
      {"killed after the move", [&] { fs::rename(source_, target_); }, Outcome::kFinished},
      {"killed between link and unlink", [&] { fs::create_hard_link(source_, target_); },
       Outcome::kFinished},
      {"killed before the source of a copy went", [&] { copy_keeping_time(source_, target_); },
       Outcome::kFinished},
      {"the target taken by another file", [&] { write_file(target_, "the only copy, too"); },
       Outcome::kWithdrawn},
      {"undone afterwards",
       [&] {
         fs::rename(source_, target_);
         ASSERT_TRUE(undo_one(*logs()[0].id).has_value());
       },
       Outcome::kUndone},
      {"moved, then the same file downloaded again",
       [&] {
         fs::rename(source_, target_);
         write_file(source_, "the only copy");
       },
       Outcome::kBothKept},
      {"moved, then copied back keeping its time",
       [&] {
         fs::rename(source_, target_);
         copy_keeping_time(target_, source_);
       },
       Outcome::kBothKept},
      {"copied across, then copied back keeping its time",
       [&] {
         // The inode number the source had is free again, and may be given to the copy.
         copy_keeping_time(source_, target_);
         fs::remove(source_);
         copy_keeping_time(target_, source_);
       },
       Outcome::kBothKept},
      {"trashed, then the same file downloaded again",
       [&] {
         fs::rename(source_, trash);
         write_file(source_, "the only copy");
       },
       Outcome::kBothKept, true},
      {"killed before the trash", [] {}, Outcome::kWithdrawn, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(files_ / "out");
    fs::remove_all(files_ / "trash");
    fs::create_directories(files_ / "out");
    fs::create_directories(files_ / "trash");
    exec_sql("DELETE FROM action_logs; DELETE FROM processed_files; DELETE FROM actions_in_flight");
    write_file(source_, "the only copy");
    db::ActionLog record = record_;
    if (c.trash) {
      record.action = "delete";
      record.destination_path.reset();
    }
    ASSERT_TRUE(db::log_action_ahead(record, look().identity).has_value());
    c.arrange();
    const bool occupied_before = fs::exists(target_) && c.outcome == Outcome::kWithdrawn;
    const std::string occupant = occupied_before ? read_file(target_) : "";

    ASSERT_EQ(recover_interrupted_actions(), 1u);

    EXPECT_TRUE(in_flight().empty());
    EXPECT_FALSE(fs::exists(unfinished_copy));
    const auto records = logs();
    const fs::path placed = c.trash ? trash : target_;
    switch (c.outcome) {
      case Outcome::kFinished:
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FALSE(fs::exists(source_));
        EXPECT_EQ(read_file(target_), "the only copy");
        EXPECT_EQ(processed(target_, false), true);
        break;
      case Outcome::kBothKept:
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FALSE(records[0].undone);
        EXPECT_EQ(read_file(source_), "the only copy");
        EXPECT_EQ(read_file(placed), "the only copy");
        break;
      case Outcome::kUndone:
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].undone);
        EXPECT_EQ(read_file(source_), "the only copy");
        break;
      case Outcome::kWithdrawn:
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(processed_rows().empty());
        EXPECT_EQ(read_file(source_), "the only copy");
        if (occupied_before) {
          EXPECT_EQ(read_file(target_), occupant);
        }
        break;
    }
  }
}

// Whether the mark is in a row of its own (the source had a processed-file row to give
// back) or in the record, it is left while its process runs and settled once it ended.
TEST_F(RecordedActionTest, AnActionOfAProcessThatStillRunsIsLeftToIt) {
  struct Case {
    std::string label;
    bool row_before;  // the source has a processed-file row: the mark gets a row of its own
    std::string marks_table;
  };
  const Case cases[] = {
      {"marked in its record", false, "flight_batches"},
      {"marked in a row of its own", true, "actions_in_flight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec_sql("DELETE FROM processed_files");
    if (c.row_before) {
      exec_sql("INSERT INTO processed_files VALUES ('" + source_.string() + "', 'before', 1)");
    }
    const auto rows_before = processed_rows();
    ASSERT_TRUE(db::log_action_ahead(record_, look().identity).has_value());
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      ::pause();
      ::_exit(0);
    }
    // Named by its id alone, as an older version wrote a mark: its start time is not known.
    exec_sql(fmt::format("UPDATE {} SET pid={}, process_started=NULL", c.marks_table, other));

    EXPECT_EQ(recover_interrupted_actions(), 0u);
    EXPECT_EQ(logs().size(), 1u);

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(recover_interrupted_actions(), 1u);
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(in_flight().empty());
    EXPECT_EQ(processed_rows(), rows_before);
    EXPECT_EQ(read_file(source_), "the only copy");
  }
}

}  // namespace
}  // namespace operations
