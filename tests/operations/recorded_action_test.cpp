#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"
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
  std::vector<std::string> in_flight() {
    return query_column("SELECT log_id FROM actions_in_flight ORDER BY log_id");
  }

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

  const auto done = execute_recorded(source_, rule_, target_, record_);

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (rules::RunError{"File exists (os error 17)", false}));
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(in_flight().empty());
  EXPECT_EQ(processed_rows(), rows_before);
  EXPECT_EQ(read_file(source_), "the only copy");
  EXPECT_EQ(read_file(target_), "someone else's");
}

TEST_F(RecordedActionTest, EachRecordIsInFlightUntilTheNextAction) {
  ASSERT_TRUE(execute_recorded(source_, rule_, target_, record_).has_value());
  EXPECT_EQ(read_file(target_), "the only copy");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(in_flight(), std::vector<std::string>{std::to_string(*logs()[0].id)});

  const fs::path second = files_ / "in" / "b.pdf";
  write_file(second, "second");
  db::ActionLog next = record_;
  next.source_path = second.string();
  next.destination_path = (files_ / "out" / "b.pdf").string();
  next.fingerprint = *fingerprint(second);
  ASSERT_TRUE(execute_recorded(second, rule_, files_ / "out" / "b.pdf", next).has_value());
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(in_flight(), std::vector<std::string>{std::to_string(*logs()[1].id)});
}

// A process killed after writing the record: what the next start finds decides.
TEST_F(RecordedActionTest, AStartSettlesWhatAKilledProcessLeftInFlight) {
  const auto copy_across = [&] {
    // What a copy across file systems leaves once it has its final name.
    fs::copy_file(source_, target_);
    struct stat st;
    ASSERT_EQ(::stat(source_.c_str(), &st), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target_.c_str(), times, 0), 0);
  };
  struct Case {
    std::string label;
    std::function<void()> arrange;  // the target folder exists
    bool happened;                  // the record stays, the file is at the target only
  };
  const Case cases[] = {
      {"killed before the action", [] {}, false},
      {"killed during a copy",
       [&] { write_file(files_ / "out" / ".tarnu-copy-1-0.part", "the o"); }, false},
      {"killed after the move", [&] { fs::rename(source_, target_); }, true},
      {"killed between link and unlink", [&] { fs::create_hard_link(source_, target_); }, true},
      {"killed before the source of a copy went", copy_across, true},
      {"the target taken by another file", [&] { write_file(target_, "the only copy, too"); },
       false},
      {"undone afterwards",
       [&] {
         fs::rename(source_, target_);
         ASSERT_TRUE(undo_one(*logs()[0].id).has_value());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(files_ / "out");
    fs::create_directories(files_ / "out");
    exec_sql("DELETE FROM action_logs; DELETE FROM processed_files; DELETE FROM actions_in_flight");
    write_file(source_, "the only copy");
    ASSERT_TRUE(db::log_action_ahead(record_).has_value());
    c.arrange();
    const bool occupied_before = fs::exists(target_) && !c.happened;
    const std::string occupant = occupied_before ? read_file(target_) : "";

    ASSERT_EQ(recover_interrupted_actions(), 1u);

    EXPECT_TRUE(in_flight().empty());
    EXPECT_FALSE(fs::exists(files_ / "out" / ".tarnu-copy-1-0.part"));
    const auto records = logs();
    if (c.happened) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_FALSE(fs::exists(source_));
      EXPECT_EQ(read_file(target_), "the only copy");
      EXPECT_EQ(processed(target_, false), true);
    } else if (c.label == "undone afterwards") {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].undone);
      EXPECT_EQ(read_file(source_), "the only copy");
    } else {
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(processed_rows().empty());
      EXPECT_EQ(read_file(source_), "the only copy");
      if (occupied_before) {
        EXPECT_EQ(read_file(target_), occupant);
      }
    }
  }
}

TEST_F(RecordedActionTest, AnActionOfAProcessThatStillRunsIsLeftToIt) {
  ASSERT_TRUE(db::log_action_ahead(record_).has_value());
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  exec_sql("UPDATE actions_in_flight SET pid=" + std::to_string(other));

  EXPECT_EQ(recover_interrupted_actions(), 0u);
  EXPECT_EQ(logs().size(), 1u);

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(recover_interrupted_actions(), 1u);
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(read_file(source_), "the only copy");
}

}  // namespace
}  // namespace operations
